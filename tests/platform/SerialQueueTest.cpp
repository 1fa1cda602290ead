/*
 * Exercises a queue that runs posted closures one at a time on its own named thread. Tests post
 * work, then use invoke to wait for a result, which also acts as a barrier behind earlier posts.
 * Where a test must wait without invoking, a separate EventLoop on the test thread polls an atomic
 * flag. The remaining cases cover shutdown: from outside, from the queue's own work, and after its
 * loop has stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/SerialQueue.h"
#include "platform/Thread.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using testing::kPatience;

TEST(SerialQueue, RunsWorkInPostingOrderOnItsNamedThread) {
    SerialQueue queue("qarn.waveform-cache");
    EXPECT_EQ(queue.label(), "qarn.waveform-cache");
    std::vector<int> order;  // touched only on the queue
    for (int i = 0; i < 500; ++i) queue.post([&order, i] { order.push_back(i); });
    // The vector is copied on the queue after the 500 posts, so the test thread never reads it
    // while it is being filled.
    const auto seen = queue.invoke([&] { return order; });
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);

    EXPECT_EQ(queue.invoke([] { return Thread::currentName(); }), "qarn.waveform-cache");
    // Linux limits thread names to 15 characters, so the system name is cut while the queue's own
    // name stays whole.
    EXPECT_EQ(queue.invoke([] { return Thread::currentOSName(); }), "qarn.waveform-c");
}

TEST(SerialQueue, KnowsItsOwnThread) {
    SerialQueue queue("test.queue");
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.invoke([&] { return queue.isCurrent(); }));
    // Invoking the queue from itself runs inline instead of deadlocking.
    EXPECT_EQ(queue.invoke([&] { return queue.invoke([] { return 9; }); }), 9);
}

TEST(SerialQueue, DelayedWorkRunsOnTheQueueAndCanBeCancelled) {
    SerialQueue queue("test.queue");
    EventLoop main;
    std::atomic<bool> fired{false};
    std::atomic<bool> cancelledFired{false};
    // Far enough out that a descheduled test thread still cancels it before it is due.
    TimerHandle cancelled = queue.postAfter(5.0, [&] { cancelledFired = true; });
    queue.postAfter(0.002, [&] { fired = queue.isCurrent(); });
    // True means the timer was cancelled before it fired.
    EXPECT_TRUE(cancelled.cancel());
    EXPECT_TRUE(main.runUntil([&] { return fired.load(); }, kPatience));
    EXPECT_FALSE(cancelledFired);
}

TEST(SerialQueue, DestructionRunsWorkPostedBeforeItAndDropsDelayedWork) {
    int count = 0;
    // The delayed closure holds a second reference; a count back at 1 proves the closure was
    // destroyed, not just left unrun.
    auto token = std::make_shared<int>(0);
    {
        SerialQueue queue("test.queue");
        queue.post([&] {
            // Posted from the queue itself while the destructor may already be waiting.
            for (int i = 0; i < 100; ++i) queue.post([&] { ++count; });
        });
        queue.postAfter(30, [token] {});
    }
    // A plain int is enough because it is read only after the destructor has returned, by which
    // time the nested posts must have run.
    EXPECT_EQ(count, 100);
    EXPECT_EQ(token.use_count(), 1);
}

TEST(SerialQueue, ExceptionInWorkDoesNotStopTheQueue) {
    SerialQueue queue("test.queue");
    queue.post([] { throw std::runtime_error("escaped on purpose"); });
    EXPECT_EQ(queue.invoke([] { return 5; }), 5);
}

TEST(SerialQueue, InvokeAfterTheLoopStoppedThrows) {
    SerialQueue queue("test.queue");
    queue.loop().stop();
    // invoke has to return a result, so it reports a stopped loop by throwing, while post just
    // returns false.
    EXPECT_THROW(queue.invoke([] {}), EventLoopError);
    EXPECT_FALSE(queue.post([] {}));
}

TEST(SerialQueue, QueueDestroyedByItsOwnWorkShutsDownSafely) {
    auto queue = std::make_unique<SerialQueue>("test.queue");
    EventLoop main;
    std::atomic<bool> done{false};
    queue->post([&] {
        // The destructor runs on the queue's own thread here, so it cannot wait for that thread to
        // end. The closure must also outlive the queue object, as it still writes done afterwards.
        queue.reset();
        done = true;
    });
    EXPECT_TRUE(main.runUntil([&] { return done.load(); }, kPatience));
}

TEST(SerialQueue, CustomStackSize) {
    SerialQueue queue("test.stack", 1 << 20);
    const std::size_t size = queue.invoke([] {
        pthread_attr_t attr;
        std::size_t stack = 0;
        // If the attributes cannot be read, the size stays 0 and the expectation fails.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
        return stack;
    });
    EXPECT_GE(size, std::size_t{1} << 20);
}

}  // namespace
}  // namespace qarn
