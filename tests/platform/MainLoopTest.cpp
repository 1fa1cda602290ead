/*
 * Covers the process-wide MainLoop: which thread is main, how post() queues work while invoke()
 * waits for a result, and what resetForTesting() throws away. Posted work runs when a test turns
 * the loop with drain() or runUntil(). Since all tests share one loop, the fixture resets it
 * before and after each of them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/MainLoop.h"
#include "platform/Thread.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using testing::kPatience;

class MainLoopTest : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::resetForTesting(); }
    void TearDown() override { MainLoop::resetForTesting(); }
};

TEST_F(MainLoopTest, KnowsTheMainThread) {
    EXPECT_TRUE(MainLoop::isMainThread());
    EXPECT_TRUE(MainLoop::shared().isCurrent());
    // Both start as true, so the checks fail if the worker never writes them.
    bool workerIsMain = true;
    bool workerIsCurrent = true;
    Thread("test.worker", [&] {
        workerIsMain = MainLoop::isMainThread();
        workerIsCurrent = MainLoop::shared().isCurrent();
    }).join();
    EXPECT_FALSE(workerIsMain);
    EXPECT_FALSE(workerIsCurrent);
}

TEST_F(MainLoopTest, InvokeFromAWorkerRunsOnTheMainThread) {
    std::atomic<int> result{0};
    std::atomic<bool> ranOnMain{false};
    Thread worker("test.worker", [&] {
        result = MainLoop::invoke([&] {
            ranOnMain = MainLoop::isMainThread();
            return 42;
        });
    });
    // The worker waits inside invoke() until this thread turns the loop, so a join() placed before
    // runUntil() would never return.
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return result.load() == 42; }, kPatience));
    worker.join();
    EXPECT_TRUE(ranOnMain);
}

TEST_F(MainLoopTest, InvokeOnTheMainThreadRunsInlineWithoutRunningTheLoop) {
    bool queuedRan = false;
    MainLoop::post([&] { queuedRan = true; });
    // invoke() must not get its answer by running the queue, or the closure posted before it would
    // run here too.
    EXPECT_EQ(MainLoop::invoke([] { return std::string("inline"); }), "inline");
    EXPECT_FALSE(queuedRan);
    MainLoop::shared().drain();
    EXPECT_TRUE(queuedRan);
}

TEST_F(MainLoopTest, ResetDropsPendingWorkAndLeavesAWorkingLoop) {
    // Both queued closures hold a copy of the token, so a count back at 1 shows that the reset
    // destroyed them.
    auto token = std::make_shared<int>(0);
    EventLoop& before = MainLoop::shared();
    MainLoop::post([token] {});
    TimerHandle timer = MainLoop::shared().postAfter(30, [token] {});
    MainLoop::shared().stop();
    MainLoop::resetForTesting();

    EXPECT_EQ(&MainLoop::shared(), &before);  // references held elsewhere stay valid
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(timer.isPending());
    EXPECT_FALSE(MainLoop::shared().isStopped());
    bool ran = false;
    EXPECT_TRUE(MainLoop::post([&] { ran = true; }));
    MainLoop::shared().drain();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(MainLoop::shared().isCurrent());
}

// A worker that outlives a test goes on posting while the next test resets the loop.
TEST_F(MainLoopTest, AResetWhileAnotherThreadPostsLeavesAWorkingLoop) {
    std::atomic<bool> done{false};
    std::atomic<int> posts{0};
    Thread poster("poster", [&] {
        while (!done.load()) {
            MainLoop::post([] {});
            posts.fetch_add(1);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
    // Goes on until there have been 2000 resets and 2000 posts, so the two threads overlap; the
    // deadline ends it if the poster stalls.
    for (int resets = 0; (resets < 2000 || posts.load() < 2000) && std::chrono::steady_clock::now() < deadline;
         ++resets)
        MainLoop::resetForTesting();
    done = true;
    poster.join();
    EXPECT_GE(posts.load(), 2000);
    MainLoop::resetForTesting();
    bool ran = false;
    EXPECT_TRUE(MainLoop::post([&] { ran = true; }));
    MainLoop::shared().drain();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qarn
