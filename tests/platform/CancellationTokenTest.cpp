/*
 * Tests a cancellation flag that copies of a token share, with callbacks, child tokens and an
 * interruptible sleep. Cancelling sets the flag and runs the registered callbacks once, in order;
 * a Registration keeps its callback alive and withdraws it when removed or destroyed. Cancellation
 * passes from parent to child and not the other way. The threaded tests use atomic flags to force
 * the order of events they need.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/CancellationToken.h"
#include "platform/MonotonicClock.h"
#include "platform/Thread.h"

namespace qarn {
namespace {

TEST(CancellationToken, CopiesShareOneFlag) {
    CancellationToken token;
    CancellationToken copy = token;
    EXPECT_FALSE(copy.isCancelled());
    token.cancel();
    EXPECT_TRUE(copy.isCancelled());
    // Equality means sharing the same flag, not being in the same state.
    EXPECT_TRUE(copy == token);
    EXPECT_FALSE(copy == CancellationToken());
}

TEST(CancellationToken, CallbacksRunOnceInRegistrationOrder) {
    CancellationToken token;
    std::vector<int> calls;
    // The returned registration must be kept in a variable, because destroying it would withdraw
    // the callback before cancel().
    auto first = token.onCancel([&] { calls.push_back(1); });
    auto second = token.onCancel([&] { calls.push_back(2); });
    token.cancel();
    token.cancel();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(CancellationToken, CallbackRegisteredAfterCancelRunsAtOnceAndOnce) {
    CancellationToken token;
    token.cancel();
    int calls = 0;
    // With the token already cancelled, the callback runs inside onCancel(), before the
    // registration is returned. Removing it afterwards has no effect.
    auto registration = token.onCancel([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    token.cancel();
    registration.remove();
    EXPECT_EQ(calls, 1);
}

TEST(CancellationToken, ConcurrentCancelsRunEachCallbackExactlyOnce) {
    for (int round = 0; round < 20; ++round) {
        CancellationToken token;
        std::atomic<int> calls{0};
        std::vector<CancellationToken::Registration> registrations;
        // Registrations are moved as the vector grows, and the callbacks must stay registered
        // through that.
        for (int i = 0; i < 10; ++i) registrations.push_back(token.onCancel([&] { ++calls; }));
        // The threads spin on this gate so that their cancel() calls overlap as closely as
        // possible; without it the first might finish before the last starts.
        std::atomic<bool> go{false};
        std::vector<Thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back("test.cancel", [&] {
                while (!go.load()) Thread::currentName();
                token.cancel();
            });
        }
        go = true;
        // A thread that loses the race may return while callbacks still run in another, so the
        // count is read after all six have been joined.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(calls.load(), 10);
    }
}

TEST(CancellationToken, RemovedOrDestroyedRegistrationsDoNotRun) {
    CancellationToken token;
    int removed = 0;
    int destroyed = 0;
    int kept = 0;
    auto removedRegistration = token.onCancel([&] { ++removed; });
    {
        // The inner scope destroys this registration before cancel(), which withdraws the callback
        // just as remove() does.
        auto scoped = token.onCancel([&] { ++destroyed; });
    }
    auto keptRegistration = token.onCancel([&] { ++kept; });
    removedRegistration.remove();
    token.cancel();
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(kept, 1);
}

TEST(CancellationToken, ACallbackMayRemoveALaterOneOrItself) {
    CancellationToken token;
    int later = 0;
    // Both variables are declared ahead of the callback because it refers to them. They are filled
    // in before cancel() runs it.
    CancellationToken::Registration laterRegistration;
    CancellationToken::Registration self;
    self = token.onCancel([&] {
        // cancel() is already under way here, so it must look up the remaining callbacks as it
        // goes; a list copied at the start would still run the later one.
        laterRegistration.remove();
        self.remove();  // removing itself while running must not deadlock
    });
    laterRegistration = token.onCancel([&] { ++later; });
    token.cancel();
    EXPECT_EQ(later, 0);
}

TEST(CancellationToken, RemovalWaitsForACallbackRunningElsewhere) {
    CancellationToken token;
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    // The registration is declared after the three flags and so is destroyed before them, which
    // means the callback can't outlive what it refers to.
    auto registration = token.onCancel([&] {
        running = true;
        while (!release.load()) Thread::currentName();
        finished = true;
    });
    Thread canceller("test.cancel", [&] { token.cancel(); });
    while (!running.load()) Thread::currentName();
    // The release comes from a third thread because this one is about to block in remove(). The
    // callback can't finish until release is set, so setting it after remove() would hang.
    Thread releaser("test.release", [&] { release = true; });
    registration.remove();
    // After removal the callback is over, never half-way.
    EXPECT_TRUE(finished);
}

TEST(CancellationToken, CallbackErrorsDoNotSkipOthers) {
    CancellationToken token;
    int after = 0;
    auto failing = token.onCancel([] { throw std::runtime_error("callback failed"); });
    auto other = token.onCancel([&] { ++after; });
    // The first callback throws, yet the second still runs and the flag stays set. The exception
    // reaches the caller of cancel() after that.
    EXPECT_THROW(token.cancel(), std::runtime_error);
    EXPECT_EQ(after, 1);
    EXPECT_TRUE(token.isCancelled());
}

TEST(CancellationToken, ChildrenFollowTheirParentOnly) {
    CancellationToken parent;
    CancellationToken child = parent.child();
    CancellationToken grandchild = child.child();
    CancellationToken sibling = parent.child();

    int childCallbacks = 0;
    auto registration = grandchild.onCancel([&] { ++childCallbacks; });

    // Cancelling one child must not travel up to the parent or across to its other children.
    sibling.cancel();
    EXPECT_FALSE(parent.isCancelled());
    EXPECT_FALSE(child.isCancelled());

    parent.cancel();
    EXPECT_TRUE(child.isCancelled());
    EXPECT_TRUE(grandchild.isCancelled());
    EXPECT_EQ(childCallbacks, 1);

    // A child made after the cancellation starts out cancelled.
    EXPECT_TRUE(parent.child().isCancelled());
}

TEST(CancellationToken, ManyShortLivedChildrenLeaveTheParentWorking) {
    CancellationToken parent;
    // Each child is dropped at once, so the parent must cope with a thousand dead ones and still
    // reach the one that is kept.
    for (int i = 0; i < 1000; ++i) (void)parent.child();
    CancellationToken kept = parent.child();
    parent.cancel();
    EXPECT_TRUE(kept.isCancelled());
}

TEST(CancellationToken, SleepRunsItsCourseUnlessCancelled) {
    CancellationToken token;
    EXPECT_TRUE(token.sleep(0.001));
    // Zero and negative spans count as completed sleeps. After cancellation even a zero span
    // reports false, because the flag takes precedence over the time.
    EXPECT_TRUE(token.sleep(0));
    EXPECT_TRUE(token.sleep(-1));
    token.cancel();
    EXPECT_FALSE(token.sleep(60));
    EXPECT_FALSE(token.sleep(0));
}

TEST(CancellationToken, SleepReturnsEarlyWhenCancelledFromAnotherThread) {
    for (double seconds : {60.0, 1e12}) {  // a huge span waits for cancellation alone
        CancellationToken token;
        std::atomic<bool> sleeping{false};
        // A plain bool is enough here: it is read after join(), which orders the sleeper's write
        // before the read.
        bool completed = true;
        const double start = MonotonicClock::seconds();
        Thread sleeper("test.sleeper", [&] {
            // The flag is set just before sleep() begins, so cancel() may arrive slightly earlier
            // than the wait. The result must be false either way.
            sleeping = true;
            completed = token.sleep(seconds);
        });
        while (!sleeping.load()) Thread::currentName();
        token.cancel();
        sleeper.join();
        EXPECT_FALSE(completed);
        // The limit is half of the shorter span, generous enough for a slow machine while still
        // proving that the sleep was cut short.
        EXPECT_LT(MonotonicClock::seconds() - start, 30);
    }
}

}  // namespace
}  // namespace qarn
