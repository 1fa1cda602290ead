/*
 * Tests coroutine tasks that run on the main loop. A Task does nothing until it is awaited or
 * handed to spawnOnMain, which returns a handle for waiting, cancelling and reading an escaped
 * exception. The test thread acts as the main thread and moves tasks forward by draining or
 * running the shared loop. The coroutines append to a trace owned by the test, so the order of
 * entries shows when each step ran.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/Task.h"
#include "platform/Thread.h"
#include "support/ManualClock.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using testing::kPatience;

class TaskTest : public ::testing::Test {
protected:
    // The main loop is shared by the whole process, so it is reset on both sides to keep queued
    // work from reaching another test.
    void SetUp() override { MainLoop::resetForTesting(); }
    void TearDown() override { MainLoop::resetForTesting(); }

    // Runs the loop while waiting, since tasks resume there; false means patience ran out.
    static bool runUntilDone(const TaskHandle& handle) {
        return MainLoop::shared().runUntil([&] { return handle.isDone(); }, kPatience);
    }
};

Task<int> answer(std::vector<std::string>* trace, int value) {
    trace->push_back("answer");
    co_return value;
}

Task<int> failing() {
    throw std::runtime_error("broken");
    // Never reached, but co_return makes this a coroutine, so the exception is stored and rethrown
    // at the co_await instead of leaving the call itself.
    co_return 0;
}

Task<void> outer(std::vector<std::string>* trace, int* result) {
    trace->push_back("outer");
    *result = co_await answer(trace, 41) + 1;
    try {
        co_await failing();
    } catch (const std::runtime_error& error) {
        trace->push_back(std::string("caught ") + error.what());
    }
}

TEST_F(TaskTest, IsLazyStartsOnTheLoopAndCarriesValuesAndExceptions) {
    std::vector<std::string> trace;
    int result = 0;
    Task<void> task = outer(&trace, &result);
    EXPECT_TRUE(trace.empty());  // lazy
    MainLoop::post([&] { trace.push_back("queued before"); });
    // The task is queued behind the closure posted above, which is why "queued before" comes first
    // in the trace.
    TaskHandle handle = spawnOnMain(std::move(task), CancellationToken());
    EXPECT_TRUE(trace.empty());  // posted, not run inline
    ASSERT_TRUE(runUntilDone(handle));
    EXPECT_EQ(trace, (std::vector<std::string>{"queued before", "outer", "answer", "caught broken"}));
    EXPECT_EQ(result, 42);
    EXPECT_FALSE(handle.error());
}

Task<void> throwsOut() {
    // The await makes this a coroutine, so the later throw ends up in the handle rather than in
    // the caller.
    co_await sleepFor(0);
    throw std::logic_error("escaped");
}

TEST_F(TaskTest, AnEscapingExceptionIsKeptInTheHandle) {
    TaskHandle handle = spawnOnMain(throwsOut(), CancellationToken());
    ASSERT_TRUE(runUntilDone(handle));
    ASSERT_TRUE(handle.error());
    EXPECT_THROW(std::rethrow_exception(handle.error()), std::logic_error);
}

// A cancelled sleep returns normally instead of throwing, so the code after it has to ask the
// token which way it ended.
Task<void> sleeper(double seconds, CancellationToken token, std::vector<std::string>* trace) {
    trace->push_back("before");
    co_await sleepFor(seconds, token);
    trace->push_back(token.isCancelled() ? "cancelled" : "slept");
}

TEST_F(TaskTest, SleepsOnTheTaskClockAndACancelledSleepEndsEarly) {
    testing::ManualClock clock;
    // Makes sleeps follow the manual clock, so time passes only through advance().
    clock.driveTaskClock();
    struct Case {
        const char* name;
        bool cancel;
        const char* last;
    };
    for (const Case& c : {Case{"runs out", false, "slept"}, Case{"cancelled", true, "cancelled"}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> trace;
        CancellationToken token;
        TaskHandle handle = spawnOnMain(sleeper(1.0, token, &trace), token);
        // Lets the task reach its sleep before the clock moves; otherwise the one second would be
        // counted from a later start. At 0.5 it must still be waiting, and then either the cancel
        // or the second 0.5 ends it.
        MainLoop::shared().drain();
        clock.advance(0.5);
        MainLoop::shared().drain();
        EXPECT_EQ(trace, std::vector<std::string>{"before"});
        if (c.cancel) handle.cancel();
        else clock.advance(0.5);
        ASSERT_TRUE(runUntilDone(handle));
        EXPECT_EQ(trace.back(), c.last);
    }
}

TEST_F(TaskTest, AWaitAlreadyCancelledStillResumesThroughTheLoop) {
    std::vector<std::string> trace;
    CancellationToken token;
    token.cancel();
    TaskHandle handle = spawnOnMain(sleeper(1000, token, &trace), token);
    // A single drain must finish the task, although the sleep asks for 1000 seconds and no clock
    // is advanced.
    MainLoop::shared().drain();
    EXPECT_TRUE(handle.isDone());
    EXPECT_EQ(trace, (std::vector<std::string>{"before", "cancelled"}));
}

Task<void> workerRound(std::vector<std::string>* trace, std::atomic<bool>* workerWasMain) {
    const int value = co_await onWorker([workerWasMain] {
        *workerWasMain = MainLoop::isMainThread();
        return 7;
    });
    trace->push_back("value " + std::to_string(value) + (MainLoop::isMainThread() ? " on main" : " off main"));
    try {
        // An exception thrown on the worker must cross back and surface at the co_await, where it
        // can be caught as usual.
        co_await onWorker([] { throw std::runtime_error("worker failed"); });
    } catch (const std::runtime_error& error) {
        trace->push_back(error.what());
    }
}

TEST_F(TaskTest, OnWorkerRunsOffTheMainThreadAndResumesOnIt) {
    std::vector<std::string> trace;
    // Starts true, so a worker that never ran would fail the check.
    std::atomic<bool> workerWasMain{true};
    TaskHandle handle = spawnOnMain(workerRound(&trace, &workerWasMain), CancellationToken());
    ASSERT_TRUE(runUntilDone(handle));
    EXPECT_FALSE(workerWasMain.load());
    EXPECT_EQ(trace, (std::vector<std::string>{"value 7 on main", "worker failed"}));
}

// The result is passed by value, yet a set on the test's own copy must wake this coroutine, so
// copies have to share one state.
Task<void> awaitResult(AsyncResult<std::string> result, std::vector<std::string>* trace) {
    const std::string text = co_await result;
    trace->push_back(text + (MainLoop::isMainThread() ? " on main" : " off main"));
}

TEST_F(TaskTest, AnAsyncResultSetOnAnotherThreadResumesAfterWorkQueuedBeforeIt) {
    std::vector<std::string> trace;
    AsyncResult<std::string> result;
    TaskHandle handle = spawnOnMain(awaitResult(result, &trace), CancellationToken());
    // Parks the coroutine on the unset result first, so that the later set is what resumes it.
    MainLoop::shared().drain();
    EXPECT_TRUE(trace.empty());
    Thread("test.setter", [&] {
        MainLoop::post([&] { trace.push_back("posted first"); });
        EXPECT_TRUE(result.set("ready"));
        // Only the first set counts; a second returns false and leaves the value as "ready".
        EXPECT_FALSE(result.set("again"));
    }).join();
    // The join makes this read free of races, and the loop has not run since the set, so any entry
    // would mean an inline resume.
    EXPECT_TRUE(trace.empty());  // nothing resumed inline on the setting thread
    ASSERT_TRUE(runUntilDone(handle));
    EXPECT_EQ(trace, (std::vector<std::string>{"posted first", "ready on main"}));
}

Task<void> awaitVoid(AsyncResult<> result, bool* failed) {
    try {
        co_await result;
    } catch (const std::runtime_error&) {
        *failed = true;
    }
}

TEST_F(TaskTest, AnAsyncResultSettledBeforeTheAwaitOrWithAnErrorResumes) {
    AsyncResult<> settled;
    // Settled before the coroutine starts, so the await finds a ready result and must not wait for
    // a further signal.
    settled.set();
    bool failed = false;
    TaskHandle first = spawnOnMain(awaitVoid(settled, &failed), CancellationToken());
    ASSERT_TRUE(runUntilDone(first));
    EXPECT_FALSE(failed);

    AsyncResult<> failing;
    TaskHandle second = spawnOnMain(awaitVoid(failing, &failed), CancellationToken());
    // Here the coroutine is already waiting when the failure arrives, so the error has to travel
    // through the resume.
    MainLoop::shared().drain();
    failing.fail(std::make_exception_ptr(std::runtime_error("no")));
    ASSERT_TRUE(runUntilDone(second));
    EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace qarn
