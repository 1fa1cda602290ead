/*
 * Serves short runs of decoded samples out of file blocks held in memory. A time range becomes a
 * frame span, the span becomes a run of block indexes, and a window is copied together only when
 * each of those blocks is resident. Blocks arrive by two routes, read on the calling thread or
 * queued on the serial queue, and both end in the same locked store. Either route needs the file's
 * rate and length first, since without them a time range cannot be mapped to blocks. One mutex
 * guards the shared state, and file reads run outside it.
 */
#include "audio/sources/AudioSampleWindowCache.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "audio/sources/ByteBudgetStore.h"
#include "foundation/AudioFileFace.h"
#include "foundation/Logger.h"
#include "platform/MainLoop.h"
#include "platform/SerialQueue.h"

namespace qarn {

namespace {

using SampleBlock = std::vector<std::vector<float>>;

// Block `index` of an asset starts at frame index × 65,536, so frame 70,000 lies in block 1.
struct BlockKey {
    std::string asset;
    std::int64_t index = 0;
    bool operator==(const BlockKey&) const = default;
};

struct BlockKeyHash {
    std::size_t operator()(const BlockKey& key) const noexcept {
        return std::hash<std::string>{}(key.asset) * 31 + std::hash<std::int64_t>{}(key.index);
    }
};

struct FileFacts {
    double sampleRate = 0;
    std::int64_t frames = 0;
};

struct WindowCacheState {
    std::mutex lock;
    std::unordered_map<std::string, FileFacts> meta;
    // Blocks leave in the order they were stored: lookups do not refresh it.
    ByteBudgetStore<BlockKey, std::shared_ptr<const SampleBlock>, BlockKeyHash> blocks{
        AudioSampleWindowCache::byteBudget};
    // Keys whose load is queued or running. A key leaves after its read, even a failed one, so a
    // later request can queue it again.
    std::unordered_set<BlockKey, BlockKeyHash> pending;
};

WindowCacheState& windowState() {
    static WindowCacheState state;
    return state;
}

// Runs every background load, one at a time in scheduling order. Never destroyed: a load may still
// be queued when the process ends.
SerialQueue& windowQueue() {
    static auto* queue = new SerialQueue("qarn.waveform.sampleWindow");
    return *queue;
}

struct FrameSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;  // exclusive
    std::int64_t firstBlock() const { return start / AudioSampleWindowCache::blockFrames; }
    // The end is exclusive, hence the - 1: a span ending at 65,536 stops in block 0 instead of
    // asking for block 1. Meaningful for a non-empty span only.
    std::int64_t lastBlock() const { return (end - 1) / AudioSampleWindowCache::blockFrames; }
};

// Frames fromSec × sr up to and including toSec × sr (truncated), clamped to the file.
std::optional<FrameSpan> frameSpan(const FileFacts& facts, double fromSec, double toSec) {
    // The negated comparisons also turn away times and rates that are not a number, which a plain
    // `fromSec >= toSec` test would let through.
    if (!(fromSec < toSec) || !(facts.sampleRate > 0) || facts.frames <= 0) return std::nullopt;
    const auto frames = static_cast<double>(facts.frames);
    const double first = std::trunc(fromSec * facts.sampleRate);
    // The + 1 puts the frame at toSec inside the exclusive end: 0.5 s to 1 s at 48,000 Hz gives
    // 24,000 up to 48,001, which is 24,001 frames.
    const double past = std::trunc(toSec * facts.sampleRate) + 1;
    FrameSpan span;
    // Clamped while still a double, because converting a value beyond the 64-bit range to an
    // integer is undefined.
    span.start = first >= frames ? facts.frames : first > 0 ? static_cast<std::int64_t>(first) : 0;
    span.end = past >= frames ? facts.frames : past > 0 ? static_cast<std::int64_t>(past) : 0;
    // A range wholly past the end of the file has both ends clamped to the same frame and is
    // dropped here.
    if (span.start >= span.end) return std::nullopt;
    return span;
}

std::optional<FileFacts> knownFacts(const std::string& assetKey) {
    auto& state = windowState();
    std::lock_guard guard(state.lock);
    const auto found = state.meta.find(assetKey);
    if (found == state.meta.end()) return std::nullopt;
    return found->second;
}

// Reads the file's facts and keeps them, unless the file cannot be read or holds no frame, or one
// block of it would pass the budget: those leave the cache untouched, with one log line.
std::optional<FileFacts> learnFacts(const std::string& assetKey, const std::filesystem::path& url) {
    const auto metadata = AudioFileFace::readMetadata(url);
    if (!metadata || metadata->frameCount < 1) {
        Logger::warn("[AudioSampleWindowCache] " + url.string() + ": the file cannot be read or holds no frame");
        return std::nullopt;
    }
    auto& state = windowState();
    std::int64_t budget;
    {
        // The budget is copied in a scope of its own, so that the check and the log line below do
        // not hold up other users of the lock.
        std::lock_guard guard(state.lock);
        budget = state.blocks.byteBudget();
    }
    if (auto refusal = AudioFileFace::decodeRefusal(*metadata, AudioSampleWindowCache::blockFrames, budget)) {
        Logger::warn("[AudioSampleWindowCache] " + url.string() + ": " + *refusal);
        return std::nullopt;
    }
    const FileFacts facts{metadata->sampleRate, metadata->frameCount};
    std::lock_guard guard(state.lock);
    state.meta[assetKey] = facts;
    return facts;
}

// One block at the file's own rate and channel count; nothing when no frame could be read.
std::shared_ptr<const SampleBlock> readBlock(const std::filesystem::path& url, const FileFacts& facts,
                                             std::int64_t index) {
    const std::int64_t start = index * AudioSampleWindowCache::blockFrames;
    // The last block may be short: in a file of 100,000 frames, block 1 starts at 65,536 and holds
    // 34,464.
    const std::int64_t count = std::min(AudioSampleWindowCache::blockFrames, facts.frames - start);
    if (count <= 0) return nullptr;
    auto buffer = AudioFileFace::readWindow(url, start, count, facts.sampleRate);
    if (!buffer || buffer->channels.empty()) return nullptr;
    return std::make_shared<const SampleBlock>(std::move(buffer->channels));
}

// Counts sample data only, at 4 bytes each. A full stereo block is 524,288 bytes, so the default
// budget holds 96 of them.
std::int64_t blockBytes(const SampleBlock& block) {
    std::int64_t bytes = 0;
    for (const auto& channel : block) bytes += 4 * static_cast<std::int64_t>(channel.size());
    return bytes;
}

// Under the lock. A block stored again (a synchronous load racing a queued one) replaces the
// first and is counted once.
void storeBlockLocked(WindowCacheState& state, const BlockKey& key, std::shared_ptr<const SampleBlock> block) {
    // Measured before the move on the next line gives the block away.
    const std::int64_t bytes = blockBytes(*block);
    state.blocks.store(key, std::move(block), bytes);
}

std::optional<AudioSampleWindowCache::Window> assemble(const std::string& assetKey, const FileFacts& facts,
                                                       const FrameSpan& span) {
    // Holding shared pointers keeps the blocks alive if they are evicted meanwhile, so the samples
    // can be copied after the lock is released.
    std::vector<std::shared_ptr<const SampleBlock>> parts;
    {
        auto& state = windowState();
        std::lock_guard guard(state.lock);
        for (std::int64_t i = span.firstBlock(); i <= span.lastBlock(); ++i) {
            const auto* block = state.blocks.find(BlockKey{assetKey, i}, false);
            // One absent block fails the whole window; a partial one is not returned.
            if (!block) return std::nullopt;
            parts.push_back(*block);
        }
    }
    const std::size_t channelCount = parts.front()->size();
    // Position of the first wanted frame inside the first block: a span starting at frame 70,000
    // skips 4,464 samples of block 1.
    const auto offset = static_cast<std::size_t>(span.start % AudioSampleWindowCache::blockFrames);
    const auto wanted = static_cast<std::size_t>(span.end - span.start);
    AudioSampleWindowCache::Window window;
    window.channels.resize(channelCount);
    for (std::size_t c = 0; c < channelCount; ++c) {
        std::size_t skip = offset;
        auto& out = window.channels[c];
        out.reserve(wanted);
        for (const auto& part : parts) {
            // Blocks with fewer channels than the first one cannot be joined to it.
            if (c >= part->size()) return std::nullopt;
            const auto& samples = (*part)[c];
            // A block shorter than the skip uses up part of it and adds nothing; after the first
            // copy, later blocks are taken from their beginning.
            if (skip >= samples.size()) {
                skip -= samples.size();
                continue;
            }
            const std::size_t take = std::min(samples.size() - skip, wanted - out.size());
            out.insert(out.end(), samples.begin() + std::ptrdiff_t(skip),
                       samples.begin() + std::ptrdiff_t(skip + take));
            skip = 0;
            if (out.size() == wanted) break;
        }
    }
    // A block cut short by a truncated file leaves its channels equally short: keep them equal.
    const std::size_t length = window.channels.front().size();
    for (auto& channel : window.channels) channel.resize(length, 0.0f);
    if (length == 0) return std::nullopt;
    // Taken from the truncated frame, not from the requested time: 0.50001 s at 48,000 Hz starts
    // at frame 24,000, so the window reports 0.5 s.
    window.startSec = static_cast<double>(span.start) / facts.sampleRate;
    window.sampleRate = facts.sampleRate;
    return window;
}

void scheduleBlocks(const std::string& assetKey, const std::filesystem::path& url, const FileFacts& facts,
                    double fromSec, double toSec, const std::function<void()>& onReady) {
    const auto span = frameSpan(facts, fromSec, toSec);
    if (!span) return;
    auto& state = windowState();
    for (std::int64_t i = span->firstBlock(); i <= span->lastBlock(); ++i) {
        BlockKey key{assetKey, i};
        {
            std::lock_guard guard(state.lock);
            // Looking up and marking under one hold of the lock keeps two callers from queueing
            // the same block. The caller that finds it already pending gets no callback for it.
            if (state.blocks.contains(key) || !state.pending.insert(key).second) continue;
        }
        windowQueue().post([key, url, facts, onReady] {
            auto block = readBlock(url, facts, key.index);
            auto& shared = windowState();
            {
                std::lock_guard guard(shared.lock);
                // The mark is removed and the block stored under the same hold; between two holds,
                // another request would see the block as neither pending nor resident and queue it
                // again.
                shared.pending.erase(key);
                if (block) storeBlockLocked(shared, key, std::move(block));
            }
            // Posted after the lock is released, and after a failed read too.
            if (onReady) MainLoop::post(onReady);
        });
    }
}

}  // namespace

// Takes the lock once for the facts and again for the blocks. A block evicted in between gives an
// empty result, not a broken window.
std::optional<AudioSampleWindowCache::Window> AudioSampleWindowCache::peek(const std::string& assetKey, double fromSec,
                                                                           double toSec) {
    const auto facts = knownFacts(assetKey);
    if (!facts) return std::nullopt;
    const auto span = frameSpan(*facts, fromSec, toSec);
    if (!span) return std::nullopt;
    return assemble(assetKey, *facts, *span);
}

std::optional<AudioSampleWindowCache::Window> AudioSampleWindowCache::loadSync(const std::string& assetKey,
                                                                               const std::filesystem::path& url,
                                                                               double fromSec, double toSec,
                                                                               std::int64_t maxBlocks) {
    if (auto window = peek(assetKey, fromSec, toSec)) return window;
    // Tested before the facts are learnt, so that an empty range does not open the file.
    if (!(fromSec < toSec)) return std::nullopt;
    auto facts = knownFacts(assetKey);
    if (!facts) facts = learnFacts(assetKey, url);
    if (!facts) return std::nullopt;
    const auto span = frameSpan(*facts, fromSec, toSec);
    // The range holds last - first + 1 blocks, so blocks 2 to 4 pass with a limit of 3 and fail
    // with 2. Resident blocks count towards the limit too.
    if (!span || span->lastBlock() - span->firstBlock() >= maxBlocks) return std::nullopt;

    auto& state = windowState();
    for (std::int64_t i = span->firstBlock(); i <= span->lastBlock(); ++i) {
        const BlockKey key{assetKey, i};
        {
            std::lock_guard guard(state.lock);
            // Only resident blocks are skipped. One that is pending on the queue is read here as
            // well, since this call cannot wait for it.
            if (state.blocks.contains(key)) continue;
        }
        auto block = readBlock(url, *facts, i);
        if (!block) {
            Logger::warn("[AudioSampleWindowCache] " + url.string() + ": block " + std::to_string(i) +
                         " cannot be read");
            return std::nullopt;
        }
        std::lock_guard guard(state.lock);
        storeBlockLocked(state, key, std::move(block));
    }
    // Can still come back empty: when the range exceeds the budget, storing its later blocks
    // evicts the earlier ones.
    return peek(assetKey, fromSec, toSec);
}

void AudioSampleWindowCache::ensure(const std::string& assetKey, const std::filesystem::path& url, double fromSec,
                                    double toSec, std::function<void()> onReady) {
    if (!(fromSec < toSec)) return;
    if (const auto facts = knownFacts(assetKey)) {
        scheduleBlocks(assetKey, url, *facts, fromSec, toSec, onReady);
        return;
    }
    // Reading the facts is file access too, so it moves to the queue, which then schedules the
    // blocks behind it. If the facts are refused, `onReady` is not called.
    windowQueue().post([assetKey, url, fromSec, toSec, onReady = std::move(onReady)] {
        if (const auto facts = learnFacts(assetKey, url))
            scheduleBlocks(assetKey, url, *facts, fromSec, toSec, onReady);
    });
}

std::int64_t AudioSampleWindowCache::residentBytes() {
    auto& state = windowState();
    std::lock_guard guard(state.lock);
    return state.blocks.totalBytes();
}

std::int64_t AudioSampleWindowCache::residentBlockCount() {
    auto& state = windowState();
    std::lock_guard guard(state.lock);
    return static_cast<std::int64_t>(state.blocks.count());
}

void AudioSampleWindowCache::resetForTesting(std::int64_t budget) {
    auto& state = windowState();
    std::lock_guard guard(state.lock);
    state.meta.clear();
    state.pending.clear();
    // The store takes its budget only at construction, so it is replaced rather than cleared.
    state.blocks = ByteBudgetStore<BlockKey, std::shared_ptr<const SampleBlock>, BlockKeyHash>(budget);
}

}  // namespace qarn
