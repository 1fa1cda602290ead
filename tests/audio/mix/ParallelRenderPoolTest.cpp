#include "audio/mix/ParallelRenderPool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/RenderThread.h"
#include "platform/Thread.h"

namespace qarn {
namespace {

TEST(ParallelRenderPoolTest, EveryRoundHandsEachSlotToExactlyOneCallAndReturnsWhenAllHaveFinished) {
    ParallelRenderPool pool(3, 10, 64);
    EXPECT_EQ(pool.workerCount(), 3);
    EXPECT_EQ(pool.trackCapacity(), 10);
    for (int round = 0; round < 200; ++round) {
        std::array<std::atomic<int>, 10> calls{};
        std::array<std::atomic<bool>, 10> finished{};
        std::atomic<bool> badFrames{false};
        const std::int64_t frames = 1 + round % 64;
        pool.fanOut(frames, [&](std::int64_t slot, std::int64_t count) {
            if (count != frames) badFrames = true;
            calls[static_cast<std::size_t>(slot)].fetch_add(1);
            // Some real work, so rounds overlap calls on several workers.
            float* left = pool.scratchL(slot);
            for (std::int64_t i = 0; i < count; ++i) left[i] = static_cast<float>(slot * 1000 + i + round);
            finished[static_cast<std::size_t>(slot)] = true;
        });
        for (std::size_t slot = 0; slot < 10; ++slot) {
            ASSERT_EQ(calls[slot].load(), 1) << "round " << round << " slot " << slot;
            ASSERT_TRUE(finished[slot].load());
            // What the work wrote is visible to the owner once the round is back.
            ASSERT_EQ(pool.scratchL(static_cast<std::int64_t>(slot))[frames - 1],
                      static_cast<float>(slot * 1000 + static_cast<std::size_t>(frames) - 1 + round));
        }
        ASSERT_FALSE(badFrames.load());
    }
}

TEST(ParallelRenderPoolTest, WorkersAreNamedInCreationOrderAndRenderWithDenormalsFlushed) {
    constexpr int kWorkers = 4;
    ParallelRenderPool pool(kWorkers, kWorkers, 1);
    std::mutex lock;
    std::set<std::string> names;
    std::atomic<int> arrived{0};
    std::atomic<int> flushing{0};
    // Each call waits for all the others, so no worker can take two slots: every worker shows itself.
    pool.fanOut(1, [&](std::int64_t, std::int64_t) {
        {
            std::lock_guard guard(lock);
            names.insert(Thread::currentName());
        }
        if (RenderThread::isCurrent() && RenderThread::flushesDenormals()) ++flushing;
        ++arrived;
        while (arrived.load() < kWorkers) {}
    });
    EXPECT_EQ(names, (std::set<std::string>{"mixdown-parallel-0", "mixdown-parallel-1", "mixdown-parallel-2",
                                            "mixdown-parallel-3"}));
    EXPECT_EQ(flushing.load(), kWorkers);
}

TEST(ParallelRenderPoolTest, LimitsAreRaisedAndShutdownIsIdempotent) {
    ParallelRenderPool pool(0, 0, 0);
    EXPECT_EQ(pool.workerCount(), 2);
    EXPECT_EQ(pool.trackCapacity(), 1);
    EXPECT_EQ(pool.blockCapacity(), 1);
    std::atomic<int> calls{0};
    pool.fanOut(1, [&](std::int64_t slot, std::int64_t) {
        EXPECT_EQ(slot, 0);
        ++calls;
    });
    EXPECT_EQ(calls.load(), 1);
    pool.shutdown();
    EXPECT_TRUE(pool.isShutDown());
    pool.shutdown();
    pool.fanOut(1, [&](std::int64_t, std::int64_t) { ++calls; });  // no worker answers any more
    EXPECT_EQ(calls.load(), 1);
}

TEST(ParallelRenderPoolTest, ARoundWhoseWorkIgnoresSpareSlotsStillCompletes) {
    ParallelRenderPool pool(8, 16, 8);
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> used{0};
        pool.fanOut(8, [&](std::int64_t slot, std::int64_t) {
            if (slot < 3) ++used;
        });
        ASSERT_EQ(used.load(), 3);
    }
}

// The owner's own work runs on the owner's thread while the round is open: a slot can finish
// before it does, and the round still returns only once both are done.
TEST(ParallelRenderPoolTest, TheOwnersWorkOverlapsTheRound) {
    ParallelRenderPool pool(2, 4, 8);
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> done{0};
        bool ownerRan = false;
        bool sawSlotDone = false;
        const auto owner = std::this_thread::get_id();
        pool.fanOut(
            8, [&](std::int64_t, std::int64_t) { ++done; },
            [&] {
                EXPECT_EQ(std::this_thread::get_id(), owner);
                // Not a render thread, so the owner claims no slot: the workers do them all.
                while (done.load() == 0) {}
                sawSlotDone = true;
                ownerRan = true;
            });
        ASSERT_TRUE(ownerRan);
        ASSERT_TRUE(sawSlotDone);
        ASSERT_EQ(done.load(), 4);
    }
}

}  // namespace
}  // namespace qarn
