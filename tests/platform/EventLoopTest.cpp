/*
 * Exercises an event loop that runs posted work, timers and descriptor callbacks on one thread. In
 * most tests the creating thread owns the loop and drives it with drain(), runFor() or runUntil();
 * LoopThread instead gives it to a second thread that stays in run() until stop(). Other threads
 * reach the loop through post, postAfter, repeat, invoke and timer cancellation. Several tests
 * capture a shared_ptr in a callback and read its use count to see when the loop lets go of that
 * callback.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/MonotonicClock.h"
#include "platform/Thread.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using testing::kPatience;

// A loop run by its own thread until the end of the test.
struct LoopThread {
    // Declared before the thread because members are built in order and destroyed in reverse: the
    // loop exists before the lambda calls run() and outlives the Thread object.
    EventLoop loop{EventLoop::Affinity::runningThread};
    Thread thread{"test.loop", [this] { loop.run(); }};
    ~LoopThread() { loop.stop(); }
};

// An end set to -1 counts as already closed. A test that closes one itself must store -1, or the
// destructor would close that number a second time, when it may belong to another descriptor.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    int readEnd() const { return fds[0]; }
    int writeEnd() const { return fds[1]; }
};

// "c" is posted while "a" runs, when "b" is already queued, so it goes last. It still runs in the
// same drain(), which goes on until no ready work is left.
TEST(EventLoop, PostedWorkRunsInPostingOrderIncludingWorkItPosts) {
    EventLoop loop;
    std::vector<std::string> order;
    loop.post([&] {
        order.push_back("a");
        loop.post([&] { order.push_back("c"); });
    });
    loop.post([&] { order.push_back("b"); });
    loop.drain();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(EventLoop, TimersFireInDeadlineOrderUnderRunFor) {
    EventLoop loop;
    std::vector<int> order;
    // Deadlines are taken when each timer is posted; a wide spacing keeps a descheduled test
    // thread on a loaded machine from reordering them.
    loop.postAfter(0.4, [&] { order.push_back(4); });
    loop.postAfter(0.1, [&] { order.push_back(1); });
    loop.postAfter(0.3, [&] { order.push_back(3); });
    loop.postAfter(0.2, [&] { order.push_back(2); });
    // Every deadline lies before the end of the span, so all must have fired when it returns.
    loop.runFor(0.6);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(EventLoop, TimersWithEqualDelaysFireInCreationOrder) {
    EventLoop loop;
    std::vector<int> order;
    for (int i = 0; i < 50; ++i) loop.postAfter(0.3, [&order, i] { order.push_back(i); });
    // Created last but due first, so order follows the deadline, and creation order decides only
    // among the equal delays.
    loop.postAfter(0.05, [&] { order.push_back(-1); });
    ASSERT_TRUE(loop.runUntil([&] { return order.size() == 51; }, kPatience));
    ASSERT_EQ(order.front(), -1);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i) + 1], i);
}

// A delay of zero or less makes a timer ready at once, and it takes its place in line with posted
// work. The -5 timer has the earliest nominal deadline yet does not overtake the two entries
// before it.
TEST(EventLoop, ReadyWorkRunsInTheOrderItBecameReady) {
    EventLoop loop;
    std::vector<std::string> order;
    loop.postAfter(0, [&] { order.push_back("timer 1"); });
    loop.post([&] { order.push_back("post"); });
    loop.postAfter(-5, [&] { order.push_back("timer 2"); });
    loop.drain();
    EXPECT_EQ(order, (std::vector<std::string>{"timer 1", "post", "timer 2"}));
}

TEST(EventLoop, CancelledTimerNeverFiresAndReleasesItsCallback) {
    EventLoop loop;
    auto token = std::make_shared<int>(0);
    bool fired = false;
    TimerHandle handle = loop.postAfter(0.001, [&fired, token] { fired = true; });
    EXPECT_TRUE(handle.isPending());
    // One reference is the test's own and one sits in the stored callback. cancel() must bring the
    // count to 1 right away, not when the deadline passes, so that captured objects are not kept
    // alive by a dead timer.
    EXPECT_EQ(token.use_count(), 2);
    EXPECT_TRUE(handle.cancel());
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(handle.isPending());
    EXPECT_FALSE(handle.cancel());
    loop.runFor(0.02);
    EXPECT_FALSE(fired);
}

TEST(EventLoop, TimerCancelledFromAnotherThreadNeverFires) {
    EventLoop loop;
    bool fired = false;
    TimerHandle handle = loop.postAfter(0.005, [&] { fired = true; });
    bool cancelled = false;
    // The loop is not run until after join(), so the cancellation surely comes before the callback
    // could fire. The join also makes the plain bool safe to read here.
    Thread("test.cancel", [&] { cancelled = handle.cancel(); }).join();
    EXPECT_TRUE(cancelled);
    loop.runFor(0.03);
    EXPECT_FALSE(fired);
}

// Once a one-shot timer has run, cancel() returns false, since there was nothing left to prevent.
TEST(EventLoop, FiredTimerIsNoLongerPending) {
    EventLoop loop;
    int fired = 0;
    TimerHandle handle = loop.postAfter(0, [&] { ++fired; });
    loop.drain();
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(handle.isPending());
    EXPECT_FALSE(handle.cancel());
}

TEST(EventLoop, DrainLeavesTimersThatAreNotDue) {
    EventLoop loop;
    bool fired = false;
    // drain() runs what is ready and returns; it must not sit out the 30 seconds.
    TimerHandle handle = loop.postAfter(30, [&] { fired = true; });
    loop.drain();
    EXPECT_FALSE(fired);
    EXPECT_TRUE(handle.isPending());
}

TEST(EventLoop, RepeatingTimerFiresUntilCancelled) {
    EventLoop loop;
    int count = 0;
    TimerHandle handle = loop.repeat(0.001, [&] { ++count; });
    // Testing for equality relies on the predicate being checked between callbacks. If several
    // firings ran before a check, count could jump past 5 and the wait would time out.
    ASSERT_TRUE(loop.runUntil([&] { return count == 5; }, kPatience));
    EXPECT_EQ(count, 5);
    // Unlike a one-shot timer, a repeating one stays pending after it fires, until it is
    // cancelled.
    EXPECT_TRUE(handle.isPending());
    EXPECT_TRUE(handle.cancel());
    loop.runFor(0.02);
    EXPECT_EQ(count, 5);
}

TEST(EventLoop, RepeatingTimerCancelledFromItsOwnCallbackStops) {
    EventLoop loop;
    int count = 0;
    // Declared ahead of the assignment so the callback can capture it by reference. The loop does
    // not run until repeat() has returned, so the callback finds the handle filled in.
    TimerHandle handle;
    handle = loop.repeat(0.001, [&] {
        if (++count == 3) handle.cancel();
    });
    ASSERT_TRUE(loop.runUntil([&] { return count == 3; }, kPatience));
    loop.runFor(0.02);
    EXPECT_EQ(count, 3);
}

TEST(EventLoop, RepeatingTimerCreatedOnAnotherThreadFiresOnTheLoop) {
    EventLoop loop;
    std::atomic<int> count{0};
    std::atomic<bool> onLoopThread{true};
    TimerHandle handle;
    Thread("test.creator", [&] {
        handle = loop.repeat(0.001, [&] {
            // The timer belongs to the loop, not to the thread that asked for it, so its callback
            // must run on the thread driving runUntil().
            if (!loop.isCurrent()) onLoopThread = false;
            ++count;
        });
    }).join();
    ASSERT_TRUE(loop.runUntil([&] { return count >= 3; }, kPatience));
    EXPECT_TRUE(onLoopThread);
    handle.cancel();
}

TEST(EventLoop, TimerAddedFromAnotherThreadWakesAWaitingLoop) {
    EventLoop loop;
    bool fired = false;
    // The posted callback blocks in join() until the other thread has added its timer. The timer
    // therefore arrives while the loop is already running, and the loop must take it into account
    // when it next works out how long to wait.
    loop.post([&] { Thread("test.timer", [&] { loop.postAfter(0.001, [&] { fired = true; }); }).join(); });
    EXPECT_TRUE(loop.runUntil([&] { return fired; }, kPatience));
}

TEST(EventLoop, SelfRepostingWorkDoesNotStarveTimersOrDescriptors) {
    EventLoop loop;
    Pipe pipe;
    bool timerFired = false;
    bool readable = false;
    // Until both flags are set, this work queues itself again on each run, so the queue never
    // empties. A loop that finished all posted work before looking at timers and descriptors would
    // never reach either.
    std::function<void()> spin = [&] {
        if (!(timerFired && readable)) loop.post(spin);
    };
    loop.post(spin);
    loop.postAfter(0.002, [&] { timerFired = true; });
    FdSource source = loop.addReadSource(pipe.readEnd(), [&] {
        char c;
        ASSERT_EQ(read(pipe.readEnd(), &c, 1), 1);
        readable = true;
    });
    ASSERT_EQ(write(pipe.writeEnd(), "x", 1), 1);
    EXPECT_TRUE(loop.runUntil([&] { return timerFired && readable; }, kPatience));
    source.remove();
}

TEST(EventLoop, InvokeRunsInlineOnTheLoopsOwnThread) {
    EventLoop loop;
    // The creating thread is the loop's own, running or not.
    EXPECT_TRUE(loop.isCurrent());
    // On the loop's own thread invoke() must call the function directly. Queuing it and waiting
    // would deadlock, because the waiting thread is the one that would have to run it.
    EXPECT_EQ(loop.invoke([] { return 7; }), 7);

    std::vector<std::string> order;
    loop.post([&] {
        order.push_back("before");
        // Runs inside the current callback, ahead of "next", which is already in the queue.
        loop.invoke([&] { order.push_back("invoked"); });
        order.push_back("after");
    });
    loop.post([&] { order.push_back("next"); });
    loop.drain();
    EXPECT_EQ(order, (std::vector<std::string>{"before", "invoked", "after", "next"}));
}

TEST(EventLoop, InvokeFromAnotherThreadReturnsTheResult) {
    LoopThread runner;
    EXPECT_FALSE(runner.loop.isCurrent());
    EXPECT_EQ(runner.loop.invoke([] { return std::string("from the loop"); }), "from the loop");
    EXPECT_TRUE(runner.loop.invoke([&] { return runner.loop.isCurrent(); }));
    EXPECT_EQ(runner.loop.invoke([] { return Thread::currentName(); }), "test.loop");

    int target = 1;
    // The explicit int& return type is needed, since a plain lambda would return a copy. Matching
    // addresses show that the reference crosses threads intact.
    int& ref = runner.loop.invoke([&]() -> int& { return target; });
    EXPECT_EQ(&ref, &target);

    // unique_ptr cannot be copied, so the result has to be moved all the way back to the caller.
    auto owned = runner.loop.invoke([] { return std::make_unique<int>(5); });
    EXPECT_EQ(*owned, 5);

    int sideEffect = 0;
    runner.loop.invoke([&] { sideEffect = 3; });
    EXPECT_EQ(sideEffect, 3);
}

TEST(EventLoop, InvokePropagatesExceptionsAcrossThreads) {
    struct Custom : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    LoopThread runner;
    try {
        // The lambda only throws, so its result type is spelled out; otherwise it would be void.
        // Catching Custom, not its base, shows that the exception keeps its exact type on the way
        // from the loop thread.
        runner.loop.invoke([]() -> int { throw Custom("boom"); });
        FAIL() << "no exception";
    } catch (const Custom& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    // The loop survives and keeps serving.
    EXPECT_EQ(runner.loop.invoke([] { return 1; }), 1);
}

TEST(EventLoop, InvokeAndPostAreRefusedAfterStop) {
    LoopThread runner;
    runner.loop.stop();
    // Waits until run() has returned, so the checks below see a loop that has fully ended. The
    // LoopThread destructor calls stop() once more, so stopping twice has to be allowed.
    runner.thread.join();
    EXPECT_TRUE(runner.loop.isStopped());
    try {
        runner.loop.invoke([] { return 1; });
        FAIL() << "no exception";
    } catch (const EventLoopError& e) {
        EXPECT_EQ(e.kind(), EventLoopError::Kind::stopped);
        EXPECT_EQ(e.describe(), "stopped");
    }
    auto token = std::make_shared<int>(0);
    // A refused post must not hold on to the callback, hence the count of 1 afterwards. A refused
    // postAfter still returns a handle, one that is not pending.
    EXPECT_FALSE(runner.loop.post([token] {}));
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(runner.loop.postAfter(0, [] {}).isPending());
}

// The direct call on the loop's own thread must not bypass the stopped check.
TEST(EventLoop, InvokeOnItsOwnStoppedLoopThrows) {
    EventLoop loop;
    loop.stop();
    EXPECT_THROW(loop.invoke([] {}), EventLoopError);
}

TEST(EventLoop, InvokeWaitingWhenTheLoopStopsThrows) {
    // Nobody runs this loop, so the invocation waits in its queue until stop() drops it.
    EventLoop loop(EventLoop::Affinity::runningThread);
    std::atomic<bool> threw{false};
    std::atomic<bool> ran{false};
    Thread caller("test.caller", [&] {
        try {
            loop.invoke([&] { ran = true; });
        } catch (const EventLoopError&) {
            threw = true;
        }
    });
    // A second loop serves here as a plain timer: it stops the first one after 5 ms while the
    // caller thread is starting or already waiting.
    EventLoop waiter;
    // Whether the invocation was queued before or after stop(), it must fail, never hang.
    waiter.postAfter(0.005, [&] { loop.stop(); });
    waiter.runFor(0.01);
    caller.join();
    EXPECT_TRUE(threw);
    EXPECT_FALSE(ran);
}

TEST(EventLoop, DescriptorSourceFiresWhenAPipeBecomesReadable) {
    EventLoop loop;
    Pipe pipe;
    std::string received;
    FdSource source = loop.addReadSource(pipe.readEnd(), [&] {
        char buffer[16];
        const ssize_t n = read(pipe.readEnd(), buffer, sizeof buffer);
        if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    });
    // The pipe is still empty, so a callback in this span would be a false report of readiness.
    loop.runFor(0.005);
    EXPECT_EQ(received, "");

    Thread("test.writer", [&] { ASSERT_EQ(write(pipe.writeEnd(), "hello", 5), 5); }).join();
    ASSERT_TRUE(loop.runUntil([&] { return received == "hello"; }, kPatience));

    source.remove();
    // These bytes stay unread in the pipe. With the watch gone, received must not grow.
    ASSERT_EQ(write(pipe.writeEnd(), "more", 4), 4);
    loop.runFor(0.01);
    EXPECT_EQ(received, "hello");
}

TEST(EventLoop, DescriptorSourceReportsHangUp) {
    EventLoop loop;
    Pipe pipe;
    bool sawEnd = false;
    FdSource source = loop.addReadSource(pipe.readEnd(), [&] {
        char c;
        if (read(pipe.readEnd(), &c, 1) == 0) sawEnd = true;
    });
    // Closing the last write end makes the read end report readiness with no data, and read() then
    // returns 0. The loop has to pass this on like ordinary input, or a reader would never learn
    // that its peer has gone.
    close(pipe.fds[1]);
    pipe.fds[1] = -1;
    EXPECT_TRUE(loop.runUntil([&] { return sawEnd; }, kPatience));
    source.remove();
}

TEST(EventLoop, DescriptorSourceRemovedByItsOwnCallbackStops) {
    EventLoop loop;
    Pipe pipe;
    int calls = 0;
    FdSource source;
    source = loop.addReadSource(pipe.readEnd(), [&] {
        ++calls;
        source.remove();  // the byte stays unread: level-triggered, it would fire again
    });
    ASSERT_EQ(write(pipe.writeEnd(), "x", 1), 1);
    ASSERT_TRUE(loop.runUntil([&] { return calls == 1; }, kPatience));
    loop.runFor(0.01);
    EXPECT_EQ(calls, 1);
}

TEST(EventLoop, WatchingADescriptorTwiceOrABadOneFails) {
    EventLoop loop;
    Pipe pipe;
    // One descriptor takes one watch at a time. The second attempt throws with kind system and
    // leaves the first watch in place to be removed below.
    FdSource source = loop.addReadSource(pipe.readEnd(), [] {});
    try {
        (void)loop.addReadSource(pipe.readEnd(), [] {});
        FAIL() << "no exception";
    } catch (const EventLoopError& e) {
        EXPECT_EQ(e.kind(), EventLoopError::Kind::system);
    }
    EXPECT_THROW((void)loop.addReadSource(-1, [] {}), EventLoopError);
    source.remove();
    // Once removed, the descriptor can be watched again.
    FdSource again = loop.addReadSource(pipe.readEnd(), [] {});
    again.remove();
}

TEST(EventLoop, StaleRemovalLeavesANewerWatchOfTheSameNumberAlone) {
    EventLoop loop;
    int first[2];
    ASSERT_EQ(pipe(first), 0);
    FdSource stale = loop.addReadSource(first[0], [] {});
    const int number = first[0];
    // Closed while stale still refers to it, so that the number can come back under a handle that
    // is out of date.
    close(first[0]);
    close(first[1]);

    Pipe second;  // descriptors take the lowest free number: the closed one comes back
    // Without the reused number the test would prove nothing. If the old read end was 7, the new
    // one is 7 as well, and stale.remove() must tell the two watches apart by more than the
    // number.
    ASSERT_EQ(second.readEnd(), number);
    bool fired = false;
    FdSource fresh = loop.addReadSource(second.readEnd(), [&] {
        char c;
        ASSERT_EQ(read(second.readEnd(), &c, 1), 1);
        fired = true;
    });
    stale.remove();
    ASSERT_EQ(write(second.writeEnd(), "x", 1), 1);
    EXPECT_TRUE(loop.runUntil([&] { return fired; }, kPatience));
    fresh.remove();
}

TEST(EventLoop, RunUntilReportsWhetherThePredicateHeld) {
    EventLoop loop;
    // With a time limit of zero this can succeed only if the predicate is checked before the
    // limit.
    EXPECT_TRUE(loop.runUntil([] { return true; }, 0));
    EXPECT_FALSE(loop.runUntil([] { return false; }, 0.01));

    int stage = 0;
    loop.post([&] { stage = 1; });
    loop.post([&] { stage = 2; });
    // Returns as soon as the predicate holds, before the remaining work.
    EXPECT_TRUE(loop.runUntil([&] { return stage == 1; }, kPatience));
    EXPECT_EQ(stage, 1);
    loop.drain();
    EXPECT_EQ(stage, 2);
}

TEST(EventLoop, RunUntilNoticesConditionsSetByOtherThreads) {
    EventLoop loop;
    std::atomic<bool> done{false};
    // The thread sets the flag without posting anything, so no work arrives to wake the loop. It
    // has to look at the predicate again on its own while idle.
    Thread setter("test.setter", [&] { done = true; });
    EXPECT_TRUE(loop.runUntil([&] { return done.load(); }, kPatience));
}

TEST(EventLoop, RunCallsNestInsideCallbacks) {
    EventLoop loop;
    std::vector<std::string> order;
    loop.post([&] {
        order.push_back("outer start");
        bool inner = false;
        loop.postAfter(0.001, [&] {
            order.push_back("inner timer");
            inner = true;
        });
        // Runs the loop from inside one of its callbacks. The inner run serves the timer while the
        // outer callback is still unfinished, which is why "inner timer" comes between the outer
        // entries.
        EXPECT_TRUE(loop.runUntil([&] { return inner; }, kPatience));
        order.push_back("outer end");
    });
    loop.drain();
    EXPECT_EQ(order, (std::vector<std::string>{"outer start", "inner timer", "outer end"}));
}

TEST(EventLoop, StopEndsRunAndDropsQueuedWork) {
    LoopThread runner;
    auto token = std::make_shared<int>(0);
    std::atomic<bool> laterRan{false};
    runner.loop.post([&] { runner.loop.stop(); });
    // This call races with the stop() posted just before. Whether the timer is queued and then
    // dropped or refused outright, its callback must be released, so the count checked below is 1
    // either way.
    runner.loop.postAfter(30, [token] {});
    runner.thread.join();  // run() returned
    EXPECT_TRUE(runner.loop.isStopped());
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(runner.loop.post([&] { laterRan = true; }));
    EXPECT_FALSE(laterRan);
}

TEST(EventLoop, StopFromAnotherThreadEndsNestedRuns) {
    EventLoop loop;
    bool innerReturned = false;
    loop.post([&] {
        // The loop is stopped while its outer callback is still running. Both the nested runFor()
        // and the outer one must then return early; sitting out either 30 second span would break
        // the 20 second limit.
        Thread("test.stopper", [&] { loop.stop(); }).join();
        loop.runFor(30);
        innerReturned = true;
    });
    const double start = MonotonicClock::seconds();
    loop.runFor(30);
    EXPECT_TRUE(innerReturned);
    EXPECT_LT(MonotonicClock::seconds() - start, 20);
}

TEST(EventLoop, ExceptionFromWorkPropagatesAndTheLoopGoesOn) {
    EventLoop loop;
    bool secondRan = false;
    loop.post([] { throw std::runtime_error("bad work"); });
    loop.post([&] { secondRan = true; });
    // The exception leaves drain() before the second item runs. That item stays queued, and the
    // next drain() picks it up.
    EXPECT_THROW(loop.drain(), std::runtime_error);
    EXPECT_FALSE(secondRan);
    loop.drain();
    EXPECT_TRUE(secondRan);
}

TEST(EventLoop, DestroyingTheLoopReleasesPendingWorkAndDisarmsHandles) {
    auto token = std::make_shared<int>(0);
    TimerHandle handle;
    {
        EventLoop loop;
        loop.post([token] {});
        handle = loop.postAfter(10, [token] {});
        // Three references: the test's own, the posted work and the timer. The handle outlives the
        // loop, so after destruction its methods must answer false without relying on the loop.
        EXPECT_EQ(token.use_count(), 3);
    }
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(handle.isPending());
    EXPECT_FALSE(handle.cancel());
}

TEST(EventLoop, ManyThreadsPostingLoseNothing) {
    EventLoop loop;
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    // Neither total nor seen needs a lock, because the callbacks that change them all run on the
    // thread driving the loop.
    int total = 0;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<Thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back("test.poster", [&, t] {
            for (int i = 0; i < kEach; ++i)
                loop.post([&, t, i] {
                    seen[static_cast<std::size_t>(t)].push_back(i);
                    ++total;
                });
        });
    }
    ASSERT_TRUE(loop.runUntil([&] { return total == kThreads * kEach; }, kPatience));
    for (auto& perThread : seen) {
        ASSERT_EQ(perThread.size(), static_cast<std::size_t>(kEach));
        // Order is promised per posting thread: items from one thread arrive as 0, 1, 2 and so on,
        // while the interleaving between threads is left open.
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(perThread[static_cast<std::size_t>(i)], i);
    }
}

TEST(EventLoop, ErrorDescribesSystemFailures) {
    EventLoopError error(EventLoopError::Kind::system, "epoll_ctl: Bad file descriptor");
    // The detail text follows the kind in quotes and parentheses, while a stopped error is
    // described by the bare word.
    EXPECT_EQ(error.describe(), "system(\"epoll_ctl: Bad file descriptor\")");
}

}  // namespace
}  // namespace qarn
