#include "audio/mix/ParallelRenderPool.h"

#include <algorithm>
#include <string>

#include "audio/mix/SpinThenWait.h"
#include "platform/RenderThread.h"

namespace qarn {

ParallelRenderPool::ParallelRenderPool(std::int64_t workerCount, std::int64_t trackCapacity, std::int64_t blockCapacity)
    : trackCapacity_(std::max<std::int64_t>(trackCapacity, 1)), workerCount_(std::max<std::int64_t>(workerCount, 2)),
      blockCapacity_(std::max<std::int64_t>(blockCapacity, 1)),
      scratchL_(static_cast<std::size_t>(trackCapacity_ * blockCapacity_), 0.0f),
      scratchR_(static_cast<std::size_t>(trackCapacity_ * blockCapacity_), 0.0f) {
    round_.value.store(1);
    workers_.reserve(static_cast<std::size_t>(workerCount_));
    try {
        for (std::int64_t i = 0; i < workerCount_; ++i)
            workers_.emplace_back("mixdown-parallel-" + std::to_string(i), [this] { workerBody(); });
    } catch (...) {
        shutdown();
        throw;
    }
}

ParallelRenderPool::~ParallelRenderPool() { shutdown(); }

void ParallelRenderPool::workerBody() {
    RenderThread::enter();
    std::uint32_t seen = 1;  // the closed state at construction
    for (;;) {
        seen = spin_then_wait::awaitChange(round_.value, seen);
        if (stopped_.load(std::memory_order_acquire)) break;
        if (seen % 2 == 1) continue;
        // Entering, then checking the round is still open, pairs with the owner closing it and
        // then waiting for no worker to be inside (both sequentially consistent).
        active_.value.fetch_add(1);
        if (round_.value.load() == seen) runClaims();
        active_.value.fetch_sub(1);
    }
    RenderThread::leave();
}

void ParallelRenderPool::runClaims() {
    const Work work = roundWork_;
    const std::int64_t frames = roundFrames_;
    for (;;) {
        const std::int64_t slot = claim_.value.fetch_add(1, std::memory_order_relaxed);
        if (slot >= trackCapacity_) return;
        if (work) work(slot, frames);
        if (done_.value.fetch_add(1, std::memory_order_acq_rel) + 1 == static_cast<std::uint32_t>(trackCapacity_))
            done_.value.notify_one();
    }
}

void ParallelRenderPool::fanOut(std::int64_t frames, Work work, FunctionRef<void()> ownerFirst) {
    if (stopped_.load(std::memory_order_acquire)) return;
    // A worker still inside the last round reads its work: wait until it has left.
    while (active_.value.load() != 0) spin_then_wait::pause();
    roundFrames_ = frames;
    roundWork_ = work;
    claim_.value.store(0, std::memory_order_relaxed);
    done_.value.store(0, std::memory_order_relaxed);
    // Opens the round: publishes its work, frames and counters to every worker that sees it.
    round_.value.fetch_add(1);
    round_.value.notify_all();
    if (ownerFirst) ownerFirst();
    // An owner that renders with the workers' floating-point state claims slots too: the same
    // arithmetic, and no wait while the workers wake.
    if (RenderThread::isCurrent()) runClaims();
    const auto slots = static_cast<std::uint32_t>(trackCapacity_);
    std::uint32_t done = done_.value.load(std::memory_order_acquire);
    while (done != slots) done = spin_then_wait::awaitChange(done_.value, done);
    round_.value.fetch_add(1);
}

void ParallelRenderPool::shutdown() {
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
    round_.value.fetch_add(2, std::memory_order_release);
    round_.value.notify_all();
    for (Thread& worker : workers_)
        if (worker.joinable()) worker.join();
}

}  // namespace qarn
