/*
 * Exercises a fixed-size thread pool: plain jobs, delayed jobs, destruction, exceptions and the
 * shared instance. Jobs report through atomics while the test thread runs its own event loop until
 * the expected value appears or kPatience runs out. The small pools of one thread are chosen where
 * the result depends on jobs sharing a worker.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/EventLoop.h"
#include "platform/Thread.h"
#include "platform/WorkerPool.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using testing::kPatience;

TEST(WorkerPool, RunsEverySubmittedJobOnItsNamedThreads) {
    WorkerPool pool(3, "test.pool");
    EXPECT_EQ(pool.threadCount(), 3u);
    EventLoop main;
    std::atomic<int> done{0};
    std::mutex mu;
    std::set<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(pool.submit([&] {
            {
                std::lock_guard lock(mu);
                names.insert(Thread::currentName());
            }
            // Counted last, so once 1000 is reached no job still has to touch the set of names.
            ++done;
        }));
    }
    ASSERT_TRUE(main.runUntil([&] { return done.load() == 1000; }, kPatience));
    std::lock_guard lock(mu);
    // Only the prefix is checked: a thread that got no job leaves no name, so the number of names
    // is not fixed.
    for (const auto& name : names) EXPECT_EQ(name.rfind("test.pool.", 0), 0u) << name;
}

TEST(WorkerPool, JobsRunConcurrently) {
    constexpr int kThreads = 4;
    WorkerPool pool(kThreads, "test.pool");
    EventLoop main;
    std::atomic<int> arrived{0};
    std::atomic<int> finished{0};
    // Each job waits until all have started: only possible if all run at the same time.
    for (int i = 0; i < kThreads; ++i) {
        pool.submit([&] {
            ++arrived;
            while (arrived.load() < kThreads) Thread::currentName();  // spin, no sleep
            ++finished;
        });
    }
    EXPECT_TRUE(main.runUntil([&] { return finished.load() == kThreads; }, kPatience));
}

TEST(WorkerPool, DelayedJobsRunUnlessCancelled) {
    EventLoop main;
    std::atomic<bool> ran{false};
    std::atomic<bool> cancelledRan{false};
    {
        WorkerPool pool(2, "test.pool");
        TimerHandle cancelled = pool.submitAfter(0.001, [&] { cancelledRan = true; });
        pool.submitAfter(0.002, [&] { ran = true; });
        EXPECT_TRUE(cancelled.cancel());
        EXPECT_TRUE(main.runUntil([&] { return ran.load(); }, kPatience));
    }
    // Read after the pool is destroyed, when no worker is left that could still set the flag.
    EXPECT_FALSE(cancelledRan);
}

TEST(WorkerPool, DestructionFinishesSubmittedJobsAndDropsDelayedOnes) {
    std::atomic<int> done{0};
    auto token = std::make_shared<int>(0);
    {
        // With a single worker, many of the 200 jobs can still be queued when the block ends, so
        // the destructor has to run them.
        WorkerPool pool(1, "test.pool");
        for (int i = 0; i < 200; ++i) pool.submit([&] { ++done; });
        // The closure holds a second reference to the token. A count of 1 afterwards shows that
        // the dropped job was destroyed, not just never run.
        pool.submitAfter(30, [token] {});
    }
    EXPECT_EQ(done.load(), 200);
    EXPECT_EQ(token.use_count(), 1);
}

TEST(WorkerPool, ExceptionInAJobLeavesTheWorkerServing) {
    // One worker means both jobs need the same thread; the second runs only if the exception did
    // not end it.
    WorkerPool pool(1, "test.pool");
    EventLoop main;
    std::atomic<bool> after{false};
    pool.submit([] { throw std::runtime_error("escaped on purpose"); });
    pool.submit([&] { after = true; });
    EXPECT_TRUE(main.runUntil([&] { return after.load(); }, kPatience));
}

TEST(WorkerPool, SharedPoolIsOneProcessInstance) {
    WorkerPool& shared = WorkerPool::shared();
    EXPECT_EQ(&shared, &WorkerPool::shared());
    // The size must stay within 2 to 8 on whatever machine runs the test.
    EXPECT_GE(shared.threadCount(), 2u);
    EXPECT_LE(shared.threadCount(), 8u);
    EventLoop main;
    std::atomic<bool> ran{false};
    shared.submit([&] { ran = true; });
    EXPECT_TRUE(main.runUntil([&] { return ran.load(); }, kPatience));
}

}  // namespace
}  // namespace qarn
