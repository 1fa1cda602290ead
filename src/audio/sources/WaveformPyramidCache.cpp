/*
 * Keeps finished waveform pyramids in one process-wide table and makes sure a missing one is built
 * by a single background job. A caller first looks the key up, then claims it; the claim sits in a
 * pending set until the build ends, whether it came through the worker pool or the prewarm queue.
 * One mutex guards both table and pending set, and it is not held while a file is decoded, so
 * lookups need not wait for a build. Stored pyramids are shared and immutable.
 */
#include "audio/sources/WaveformPyramidCache.h"

#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "audio/sources/ByteBudgetStore.h"
#include "foundation/Logger.h"
#include "model/document/AudioClip.h"
#include "platform/MainLoop.h"
#include "platform/SerialQueue.h"
#include "platform/WorkerPool.h"
#include "storage/AssetResolver.h"

namespace qarn {

namespace {

struct PyramidKeyHash {
    std::size_t operator()(const WaveformPyramidCache::Key& key) const noexcept {
        return std::hash<std::string>{}(key.asset);
    }
};

struct PyramidCacheState {
    // Guards both members below; a claim has to look at the two together.
    std::mutex lock;
    ByteBudgetStore<WaveformPyramidCache::Key, std::shared_ptr<const WaveformPyramid>, PyramidKeyHash> table{
        WaveformPyramidCache::byteBudget};
    // Keys whose build was accepted and has not finished, by either path.
    std::unordered_set<WaveformPyramidCache::Key, PyramidKeyHash> pending;
};

PyramidCacheState& pyramidState() {
    // A function-local static is created on first use, and the language makes that safe when
    // several threads arrive at once.
    static PyramidCacheState state;
    return state;
}

// Prewarm builds run here, one at a time in the order the clips were listed. Never destroyed: a
// build may still be queued when the process ends.
SerialQueue& prewarmQueue() {
    static auto* queue = new SerialQueue("qarn.waveform.pyramid.prewarm");
    return *queue;
}

// Claims the key for one build; false when it is cached or already being built.
bool claimBuild(const WaveformPyramidCache::Key& key) {
    auto& state = pyramidState();
    std::lock_guard guard(state.lock);
    // The key is inserted only if the table lacks it, and `second` is false if it was already
    // pending. Both tests run under one lock, so of two simultaneous callers just one gets true.
    return !state.table.contains(key) && state.pending.insert(key).second;
}

void releaseClaim(const WaveformPyramidCache::Key& key) {
    auto& state = pyramidState();
    std::lock_guard guard(state.lock);
    state.pending.erase(key);
}

// Needs a key already claimed by the caller and gives the claim up on success and failure alike,
// so a failed file can be requested again.
void buildAndStore(const WaveformPyramidCache::Key& key, const std::filesystem::path& url,
                   const std::function<void()>& onReady) {
    std::string refusal;
    auto pyramid = WaveformPyramidBuilder::build(url, true, &refusal);
    releaseClaim(key);
    if (!pyramid) {
        Logger::warn("[WaveformPyramidCache] no pyramid of " + url.string() + ": " + refusal);
        return;
    }
    WaveformPyramidCache::put(std::move(*pyramid), key);
    // Posted after the store, so a view woken by it can already look the pyramid up.
    if (onReady) MainLoop::post(onReady);
}

}  // namespace

WaveformPyramidCache::Key WaveformPyramidCache::key(const AudioClip& clip) {
    return Key{clip.asset().storageDescription()};
}

std::shared_ptr<const WaveformPyramid> WaveformPyramidCache::get(const Key& key) {
    auto& state = pyramidState();
    std::lock_guard guard(state.lock);
    const auto* found = state.table.find(key, true);
    // Copies the shared pointer while the lock is held, so the caller's pyramid stays alive even
    // if the table drops it a moment later.
    return found ? *found : nullptr;
}

std::shared_ptr<const WaveformPyramid> WaveformPyramidCache::pyramid(const std::string& assetKey) {
    return get(Key{assetKey});
}

std::shared_ptr<const WaveformPyramid> WaveformPyramidCache::pyramid(const AudioClip& clip) { return get(key(clip)); }

void WaveformPyramidCache::put(WaveformPyramid pyramid, const Key& key) {
    // Measured before the move below, which empties the lists being counted.
    const std::int64_t bytes = pyramid.byteCount();
    auto shared = std::make_shared<const WaveformPyramid>(std::move(pyramid));
    auto& state = pyramidState();
    std::lock_guard guard(state.lock);
    state.table.store(key, std::move(shared), bytes);
}

void WaveformPyramidCache::put(WaveformPyramid pyramid, const std::string& assetKey) {
    put(std::move(pyramid), Key{assetKey});
}

void WaveformPyramidCache::request(const std::string& assetKey, const std::filesystem::path& url,
                                   std::function<void()> onReady) {
    const Key key{assetKey};
    // When the pyramid is cached or already being built, this returns without keeping or calling
    // `onReady`.
    if (get(key) || !claimBuild(key)) return;
    WorkerPool::shared().submit([key, url, onReady = std::move(onReady)] { buildAndStore(key, url, onReady); });
}

void WaveformPyramidCache::prewarm(const std::vector<AudioClip>& clips,
                                   const std::optional<std::filesystem::path>& projectRoot,
                                   std::function<void()> onReady) {
    std::unordered_set<std::string> seen;
    for (const AudioClip& clip : clips) {
        const Key key = WaveformPyramidCache::key(clip);
        // The summary test comes first, so a clip without one does not mark its asset as seen, and
        // a later clip of the same asset that has one is still prewarmed.
        if (clip.waveformMax.empty() || !seen.insert(key.asset).second) continue;
        if (get(key) || !claimBuild(key)) continue;
        const auto resolved = AssetResolver::resolve(clip.asset(), projectRoot);
        if (!resolved.isOK()) {
            // No build will follow, so the claim must be returned here; otherwise the key would
            // stay pending and later requests for it would be turned away.
            releaseClaim(key);
            continue;
        }
        prewarmQueue().post([key, url = resolved.url, onReady] { buildAndStore(key, url, onReady); });
    }
}

std::int64_t WaveformPyramidCache::residentBytes() {
    auto& state = pyramidState();
    std::lock_guard guard(state.lock);
    return state.table.totalBytes();
}

std::int64_t WaveformPyramidCache::count() {
    auto& state = pyramidState();
    std::lock_guard guard(state.lock);
    return static_cast<std::int64_t>(state.table.count());
}

void WaveformPyramidCache::resetForTesting(std::int64_t budget) {
    auto& state = pyramidState();
    std::lock_guard guard(state.lock);
    state.pending.clear();
    state.table = ByteBudgetStore<Key, std::shared_ptr<const WaveformPyramid>, PyramidKeyHash>(budget);
}

}  // namespace qarn
