/*
 * Decodes sample files into padded, interleaved float buffers and shares them between callers
 * through weak references. An acquire call first takes what is still held, then claims the
 * remaining paths under the mutex, decodes them outside it with help from worker threads, and
 * finally waits for each result. A slot's decoding flag and waiter count keep it in the map until
 * every interested call has collected its sample.
 */
#include "sfz/SamplePool.h"

#include <condition_variable>

#include "platform/SoundFile.h"
#include "platform/WorkerPool.h"

namespace qarn::sfz {

namespace fs = std::filesystem;

std::shared_ptr<const SampleData> SampleData::decode(const fs::path& path) {
    try {
        const auto file = SoundFile::open(path);
        if (!file) return nullptr;
        // A length that is not positive counts as unknown, so up to maxFrames are requested and
        // the real length is taken from the planes read.
        const std::int64_t wanted = std::min(file->frames() > 0 ? file->frames() : maxFrames, maxFrames);
        auto planes = file->readPlanes(wanted);
        if (!planes || planes->empty()) return nullptr;
        auto sample = std::make_shared<SampleData>();
        sample->path = path.string();
        sample->channels = planes->size() >= 2 ? 2 : 1;
        sample->frames = static_cast<std::int64_t>((*planes)[0].size());
        sample->sampleRate = file->sampleRate();
        // A loop that ends past the decoded frames, as in a file cut at maxFrames, is dropped
        // whole.
        if (const auto loop = file->instrumentLoop(); loop && loop->end <= sample->frames) {
            sample->loopStart = loop->start;
            sample->loopEnd = loop->end;
        }
        const auto frames = static_cast<std::size_t>(sample->frames);
        const auto channels = static_cast<std::size_t>(sample->channels);
        // Zero filling also makes the padding: the copy below writes just the first `frames`
        // frames.
        sample->data.assign((frames + static_cast<std::size_t>(padFrames)) * channels, 0.0f);
        for (std::size_t c = 0; c < channels; ++c) {
            const float* source = (*planes)[c].data();
            float* target = sample->data.data() + c;
            // Each plane is freed right after its copy, so the second channel is interleaved with
            // less memory in use.
            for (std::size_t i = 0; i < frames; ++i) target[i * channels] = source[i];
            (*planes)[c] = {};
        }
        return sample;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// One path's place in the pool: the sample while someone holds it, or the decode under way.
struct SamplePool::Slot {
    std::weak_ptr<const SampleData> held;
    bool decoding = false;
    std::shared_ptr<const SampleData> decoded;  // kept only until the waiters have it
    std::size_t waiters = 0;
    std::condition_variable done;
};

SamplePool& SamplePool::shared() {
    // The pool is never destroyed, so worker threads may still use it while the process exits.
    static SamplePool* pool = new SamplePool();
    return *pool;
}

std::size_t SamplePool::residentCount() {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    // Slots with an expired sample stay in the map until the next acquire, so they must be left
    // out here.
    for (const auto& [path, slot] : slots_) count += slot->held.expired() ? 0 : 1;
    return count;
}

namespace {

// The decodes one acquire call starts, claimed one at a time by whichever thread comes first.
struct PoolDecodeBatch {
    std::vector<std::string> paths;
    std::atomic<std::size_t> next{0};
};

}  // namespace

std::vector<std::shared_ptr<const SampleData>> SamplePool::acquire(const std::vector<fs::path>& paths) {
    std::vector<std::shared_ptr<const SampleData>> result(paths.size());
    std::vector<std::string> keys(paths.size());
    auto batch = std::make_shared<PoolDecodeBatch>();
    {
        std::unique_lock lock(mutex_);
        // Forget paths nobody holds or decodes any more.
        for (auto it = slots_.begin(); it != slots_.end();) {
            const auto& slot = *it->second;
            // A failed decode also leaves an expired slot, so a later acquire tries that file
            // again.
            it = (!slot.decoding && slot.waiters == 0 && slot.held.expired()) ? slots_.erase(it) : std::next(it);
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            keys[i] = paths[i].lexically_normal().string();
            auto& slot = slots_[keys[i]];
            if (!slot) slot = std::make_shared<Slot>();
            if (auto held = slot->held.lock()) {
                result[i] = std::move(held);
                continue;
            }
            // Counted now, so the decoded sample is kept for this call however soon others drop it.
            ++slot->waiters;
            // A path listed twice, or already being decoded by another call, adds a waiter but no
            // second decode.
            if (!slot->decoding) {
                slot->decoding = true;
                batch->paths.push_back(keys[i]);
            }
        }
    }

    // The batch is shared, so a helper that starts late, even after acquire has returned, finds no
    // index left and exits.
    const auto work = [this, batch] {
        for (;;) {
            const std::size_t at = batch->next.fetch_add(1);
            if (at >= batch->paths.size()) return;
            const std::string& key = batch->paths[at];
            auto sample = SampleData::decode(key);
            decodes_.fetch_add(1);
            std::lock_guard lock(mutex_);
            auto& slot = slots_[key];
            slot->held = sample;
            slot->decoded = std::move(sample);
            slot->decoding = false;
            slot->done.notify_all();
        }
    };
    if (batch->paths.size() > 1) {
        auto& workers = WorkerPool::shared();
        const std::size_t helpers = std::min(workers.threadCount(), batch->paths.size() - 1);
        for (std::size_t i = 0; i < helpers; ++i) workers.submit(work);
    }
    // The caller claims work too, so unclaimed paths get decoded even when no worker is free.
    work();

    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (result[i]) continue;
        auto slot = slots_[keys[i]];
        slot->done.wait(lock, [&] { return !slot->decoding; });
        --slot->waiters;
        result[i] = slot->held.lock();
        if (!result[i]) result[i] = slot->decoded;
        // The last waiter drops the strong reference, leaving the sample's life to its users.
        if (slot->waiters == 0) slot->decoded.reset();
    }
    return result;
}

}  // namespace qarn::sfz
