#pragma once
// Independent pieces of set-up work (building processors, decoding clips) done by the shared
// worker pool's threads and the calling thread together, so the work finishes even while the
// pool is busy elsewhere. Each item writes only its own place, so the results come back in item
// order whichever thread built them. Never for work that processes an effect chain: the pool's
// threads must stay free for control calls.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/WorkerPool.h"

namespace qarn {

// Calls `build(i)` once for every i below `count`; rethrows the first failure after all have ended.
template <class T> std::vector<T> buildConcurrently(std::size_t count, const std::function<T(std::size_t)>& build) {
    struct Work {
        std::vector<T> built;
        std::atomic<std::size_t> nextIndex{0};
        std::mutex lock;
        std::condition_variable allDone;
        std::size_t finished = 0;
        std::exception_ptr failure;
    };
    auto work = std::make_shared<Work>();
    work->built.resize(count);
    const auto drain = [work, count, &build] {
        for (std::size_t index = work->nextIndex++; index < count; index = work->nextIndex++) {
            T item{};
            std::exception_ptr failure;
            try {
                item = build(index);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard guard(work->lock);
            work->built[index] = std::move(item);
            if (failure && !work->failure) work->failure = failure;
            if (++work->finished == count) work->allDone.notify_all();
        }
    };
    // A helper that starts after the last item was taken finds nothing and leaves at once: it
    // touches the caller's references only for an item it took, and the caller waits for those.
    for (std::size_t helper = 1; helper < count; ++helper) WorkerPool::shared().submit(drain);
    drain();
    std::unique_lock guard(work->lock);
    work->allDone.wait(guard, [&] { return work->finished == count; });
    if (work->failure) std::rethrow_exception(work->failure);
    return std::move(work->built);
}

}  // namespace qarn
