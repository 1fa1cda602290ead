#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/FunctionRef.h"
#include "platform/Thread.h"

namespace qarn {

// The worker threads with which an offline render renders the sources of one block at once. Each
// round hands every slot index to exactly one call of the round's work, on whichever worker claims
// it first, and returns once every worker has reported; the caller sums the slots afterwards in its
// own order, so a parallel mix equals a serial one.
//
// Workers are named "mixdown-parallel-0", -1, … and render with flush-to-zero on. Between rounds a
// worker spins briefly before it sleeps, so back-to-back blocks do not pay a wake-up each. A round
// ends when its slots are done, whichever threads did them: on a busy machine a worker that is not
// scheduled in time simply takes no part.
class ParallelRenderPool {
public:
    // Called with (slot index, frame count).
    using Work = FunctionRef<void(std::int64_t slot, std::int64_t frames)>;

    // At least 2 workers, 1 slot and blocks of 1 frame. Throws ThreadError when a worker cannot
    // start (the ones started are stopped first).
    ParallelRenderPool(std::int64_t workerCount, std::int64_t trackCapacity, std::int64_t blockCapacity);
    // Shuts the pool down.
    ~ParallelRenderPool();
    ParallelRenderPool(const ParallelRenderPool&) = delete;
    ParallelRenderPool& operator=(const ParallelRenderPool&) = delete;

    std::int64_t trackCapacity() const noexcept { return trackCapacity_; }
    std::int64_t workerCount() const noexcept { return workerCount_; }
    std::int64_t blockCapacity() const noexcept { return blockCapacity_; }
    bool isShutDown() const noexcept { return stopped_.load(std::memory_order_acquire); }

    // Slot `slot`'s pair of blockCapacity floats, written only by the work for that slot.
    float* scratchL(std::int64_t slot) noexcept { return slotBuffer(scratchL_, slot); }
    float* scratchR(std::int64_t slot) noexcept { return slotBuffer(scratchR_, slot); }

    // One round: `work` runs once for each slot index on the workers (and on the calling thread when
    // it is a marked render thread, whose floating-point state matches theirs), in no fixed order and
    // possibly at once; returns when all have finished. One owner thread calls it, with `frames`
    // at most blockCapacity; after shutdown it returns at once without running anything. `ownerFirst`,
    // when given, runs on the calling thread once the round is open, before it claims any slot:
    // work of the caller's own that overlaps the round.
    void fanOut(std::int64_t frames, Work work, FunctionRef<void()> ownerFirst = {});

    // Stops every worker and returns when all have left; a second call does nothing.
    void shutdown();

private:
    // Each on its own cache line: the workers' claims, the owner's round start and the reports.
    struct alignas(64) Counter {
        std::atomic<std::int64_t> value{0};
    };
    struct alignas(64) Signal {
        std::atomic<std::uint32_t> value{0};
    };

    float* slotBuffer(std::vector<float>& buffers, std::int64_t slot) noexcept {
        return buffers.data() + static_cast<std::size_t>(slot) * static_cast<std::size_t>(blockCapacity_);
    }
    void workerBody();
    void runClaims();

    std::int64_t trackCapacity_ = 1;
    std::int64_t workerCount_ = 2;
    std::int64_t blockCapacity_ = 1;
    std::vector<float> scratchL_, scratchR_;

    // Odd while no round is open: a round opens by moving it to even and closes by moving it on
    // to odd once every slot is done. The workers' wake-up; also advanced at shutdown.
    Signal round_;
    Signal done_;    // slots finished in the current round
    Counter claim_;  // the next slot index to hand out
    // Workers inside an open round. The owner writes the next round only when none is, so a worker
    // that wakes late never sees a half-written round, and a round never waits for a worker that
    // did not get a processor in time.
    Counter active_;
    std::int64_t roundFrames_ = 0;
    Work roundWork_;
    std::atomic<bool> stopped_{false};
    std::vector<Thread> workers_;
};

}  // namespace qarn
