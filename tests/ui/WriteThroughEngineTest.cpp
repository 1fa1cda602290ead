/*
 * Exercises an engine that saves an owner's value in the background after a quiet interval. A
 * scheduled change leads to a snapshot, a duplicate check, a write off the main thread and then a
 * commit or a failure report, while a flush runs the caller's own write at once and outdates older
 * ones. The fixture plays the owner through the hooks, moves time with a manual clock and can hold
 * a write open. Background writes finish in real time, so tests wait for them while turning the
 * main loop.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/MainLoop.h"
#include "support/ManualClock.h"
#include "support/Patience.h"
#include "ui/WriteThroughEngine.h"

namespace qarn {
namespace {

using Engine = WriteThroughEngine<int>;

// The owner's side: a live value, a "file" written off the main thread, and the value recorded as
// persisted. A write can be held open until the test lets it go.
class WriteThroughEngineTest : public ::testing::Test {
protected:
    // Task delays follow the manual clock from here on, so an interval ends when at() moves the
    // time.
    void SetUp() override {
        MainLoop::resetForTesting();
        clock.driveTaskClock();
    }
    // The order matters: a held write must be released before the wait below, which would
    // otherwise never end, and the hooks use this fixture, so the engine goes before its members
    // do.
    void TearDown() override {
        release();
        {
            // No write may still be inside this fixture's hooks.
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return !writing; });
        }
        engine.reset();
        MainLoop::resetForTesting();
    }

    // The write hook alone takes the mutex. The other hooks touch plain fields that the tests read
    // without a lock, so they have to run on the test's own thread as it turns the main loop.
    std::shared_ptr<Engine> make(std::uint64_t debounceNanos) {
        Engine::Hooks hooks;
        // The counter shows how often the engine asked for the value, including times when nothing
        // was written.
        hooks.snapshot = [this]() -> std::optional<int> {
            ++snapshots;
            return live;
        };
        // Compares with the value last recorded by a commit or by a flush body; before the first
        // one nothing is a duplicate.
        hooks.isDuplicate = [this](const int& value) { return recorded && *recorded == value; };
        hooks.write = [this](const int& value) {
            // The wait gives the mutex up while the write is held, which lets release() and
            // awaitWriteEntered() take it.
            std::unique_lock lock(mutex);
            writing = true;
            entered = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
            written.push_back(value);
            file = value;
            // Cleared and announced before the throw, so TearDown does not wait forever after a
            // failed write. The value is recorded by then as well, so failed attempts count in
            // writes().
            writing = false;
            changed.notify_all();
            if (failWrites) throw std::runtime_error("disk full");
        };
        hooks.commit = [this](const int& value) {
            commits.push_back(value);
            recorded = value;
        };
        hooks.onFailure = [this](const std::string& text) { failures.push_back(text); };
        engine = Engine::make(std::move(hooks), debounceNanos);
        return engine;
    }

    // Work started before the clock moves starts at the earlier time.
    void at(double seconds) {
        MainLoop::shared().drain();
        clock.set(seconds);
        // Runs what the new time has made due.
        MainLoop::shared().drain();
    }
    // Turning the loop while waiting lets the result of a write be handled on this thread. A
    // failed ASSERT here leaves this helper, not the test that called it.
    void settle() {
        ASSERT_TRUE(MainLoop::shared().runUntil([this] { return !engine->saveTask(); }, qarn::testing::kPatience));
    }
    // Has to come before the schedule whose write is to be held; a write that has passed the wait
    // is not stopped.
    void hold() {
        std::lock_guard lock(mutex);
        released = false;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // The entered flag is never cleared, so this tells of the first write in a test, not of later
    // ones.
    void awaitWriteEntered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    // Copied under the lock, as a background write may be appending.
    std::vector<int> writes() {
        std::lock_guard lock(mutex);
        return written;
    }
    int fileValue() {
        std::lock_guard lock(mutex);
        return file;
    }

    testing::ManualClock clock;
    std::shared_ptr<Engine> engine;
    // Tests that do not set a value of their own therefore expect 1 to be written.
    std::optional<int> live = 1;
    std::optional<int> recorded;
    int snapshots = 0;
    std::vector<int> commits;
    std::vector<std::string> failures;

    std::mutex mutex;
    std::condition_variable changed;
    bool released = true;
    bool entered = false;
    bool writing = false;
    bool failWrites = false;
    std::vector<int> written;
    int file = 0;
};

TEST_F(WriteThroughEngineTest, TenChangesInOneIntervalAreWrittenOnceAfterTheLastOne) {
    make(1'000'000'000);
    // Changes come at 0, 0.1 and so on up to 0.9 s, and each one restarts the interval of 1 s.
    for (int i = 0; i < 10; ++i) {
        at(0.1 * i);
        live = i + 1;
        engine->schedule();
    }
    EXPECT_TRUE(engine->pendingWrite());
    // 1.899 s, just short of 1.9. An interval counted from the first change would have ended at
    // 1.0 and taken a snapshot by now.
    at(0.9 + 0.999);
    EXPECT_EQ(snapshots, 0);
    EXPECT_TRUE(engine->debounceTask());
    at(1.9);
    settle();
    EXPECT_EQ(snapshots, 1);
    // The snapshot is taken when the interval ends, so the one write carries the last value.
    EXPECT_EQ(writes(), std::vector<int>{10});
    EXPECT_EQ(commits, std::vector<int>{10});
    EXPECT_FALSE(engine->pendingWrite());
    EXPECT_FALSE(engine->debounceTask());
}

TEST_F(WriteThroughEngineTest, WithoutAnIntervalTheWriteStartsAtOnceAndAChangeDuringItFollowsIt) {
    make(0);
    // Held before scheduling, since without an interval the write starts straight away.
    hold();
    engine->schedule();
    EXPECT_TRUE(engine->saveTask());
    awaitWriteEntered();
    live = 2;
    engine->schedule();  // refused while the first write runs; the change stays pending
    EXPECT_TRUE(engine->pendingWrite());
    EXPECT_EQ(snapshots, 1);
    release();
    // Waits for both commits first: settle() alone asks just whether a save task exists at that
    // moment.
    ASSERT_TRUE(MainLoop::shared().runUntil([this] { return commits.size() == 2; }, qarn::testing::kPatience));
    settle();
    EXPECT_EQ(writes(), (std::vector<int>{1, 2}));
    EXPECT_EQ(commits, (std::vector<int>{1, 2}));
    EXPECT_FALSE(engine->pendingWrite());
}

TEST_F(WriteThroughEngineTest, ADuplicateOrMissingSnapshotWritesNothing) {
    make(0);
    recorded = 1;
    engine->schedule();
    EXPECT_FALSE(engine->saveTask());
    // A duplicate settles the change, while the missing snapshot below leaves it pending, so that
    // a later tick can still write it.
    EXPECT_FALSE(engine->pendingWrite());

    live.reset();
    engine->schedule();
    EXPECT_FALSE(engine->saveTask());
    EXPECT_TRUE(engine->pendingWrite());

    live = 3;
    engine->stalenessTick();
    settle();
    EXPECT_EQ(writes(), std::vector<int>{3});
    EXPECT_EQ(commits, std::vector<int>{3});
}

TEST_F(WriteThroughEngineTest, StalenessTickForcesAPendingChangeOutAndOtherwiseDoesNothing) {
    make(1'000'000'000);
    engine->stalenessTick();
    EXPECT_EQ(snapshots, 0);

    engine->schedule();
    at(0.5);
    // Comes halfway through the interval and replaces the debounce task with a write.
    engine->stalenessTick();
    EXPECT_FALSE(engine->debounceTask());
    settle();
    EXPECT_EQ(commits, std::vector<int>{1});
    engine->stalenessTick();  // nothing pending any more
    // Passes 1.0 s, where the cut-off interval would have ended; the snapshot count shows that it
    // no longer fires.
    at(5);
    EXPECT_EQ(snapshots, 1);
}

TEST_F(WriteThroughEngineTest, AFailedWriteIsReportedOnceAndNotRetried) {
    make(0);
    failWrites = true;
    engine->schedule();
    engine->awaitIdle(10);
    EXPECT_EQ(failures, std::vector<std::string>{"disk full"});
    EXPECT_TRUE(commits.empty());
    // The failure clears the pending mark, so neither the passing of time nor a tick has anything
    // to write again.
    EXPECT_FALSE(engine->pendingWrite());
    at(60);
    EXPECT_EQ(writes().size(), 1u);
    engine->awaitIdle(0);  // nothing runs: returns at once
}

TEST_F(WriteThroughEngineTest, AFlushCutsTheIntervalShortAndNoBackgroundWriteFollows) {
    make(1'000'000'000);
    engine->schedule();
    at(0.5);
    // The body does the owner's write and recording itself, and the snapshot and write hooks stay
    // unused. No background write is running, so it may set the file value without the lock.
    engine->flushNow([this] {
        file = *live;
        recorded = *live;
    });
    EXPECT_FALSE(engine->debounceTask());
    EXPECT_FALSE(engine->pendingWrite());
    EXPECT_EQ(engine->writeGeneration(), 1);
    at(5);
    EXPECT_EQ(snapshots, 0);
    EXPECT_TRUE(writes().empty());
}

TEST_F(WriteThroughEngineTest, AFailingFlushReachesTheCallerAndLeavesTheChangePending) {
    make(1'000'000'000);
    engine->schedule();
    EXPECT_THROW(engine->flushNow([] { throw std::runtime_error("read-only"); }), std::runtime_error);
    EXPECT_TRUE(engine->pendingWrite());
    // The generation rises even though the body threw, so it counts flushes begun, not flushes
    // that succeeded.
    EXPECT_EQ(engine->writeGeneration(), 1);
    // The change the flush did not save goes out through the normal write path.
    engine->stalenessTick();
    settle();
    EXPECT_EQ(commits, std::vector<int>{1});
}

// A write already past its generation check when a flush begins: the flush waits for it, the file
// ends with the flushed value, and the older write is not recorded as persisted.
TEST_F(WriteThroughEngineTest, AFlushDuringAWriteWinsAndTheOlderWriteIsNotCommitted) {
    make(0);
    hold();
    engine->schedule();
    awaitWriteEntered();
    live = 2;
    // The flush blocks this thread until the held write has finished, so a second thread must
    // release it. It waits for the generation to leave 0, which shows that the flush has begun; an
    // earlier release could let the write finish first and miss the overlap.
    std::thread releaser([this] {
        while (engine->writeGeneration() == 0) std::this_thread::yield();
        release();
    });
    // Starts as true, so the check also fails if the body never runs.
    bool bodyOverlappedWrite = true;
    engine->flushNow([this, &bodyOverlappedWrite] {
        std::lock_guard lock(mutex);
        bodyOverlappedWrite = writing;
        file = *live;
        recorded = *live;
    });
    releaser.join();
    EXPECT_FALSE(bodyOverlappedWrite);
    settle();
    EXPECT_EQ(fileValue(), 2);
    // The older write did reach the file, but its generation was outdated by the flush, so 1 is
    // not recorded over 2.
    EXPECT_TRUE(commits.empty());
    EXPECT_EQ(recorded, 2);
    EXPECT_EQ(writes(), std::vector<int>{1});  // the recheck after it finds the flushed value
    EXPECT_FALSE(engine->pendingWrite());
}

TEST_F(WriteThroughEngineTest, AwaitIdleFailsWithItsOwnErrorWhileWorkRuns) {
    make(1'000'000'000);
    // An idle engine returns even with no time allowed, so the error below comes from the
    // scheduled work.
    engine->awaitIdle(0);
    engine->schedule();
    try {
        engine->awaitIdle(0);
        FAIL() << "no time-out";
    } catch (const WriteThroughWaitError& error) {
        EXPECT_STREQ(error.domain(), "WriteThroughWait");
        EXPECT_EQ(error.code(), 1);
        EXPECT_STREQ(error.what(), "写直达等待超时（防抖/在途写未收敛）");
    }
    EXPECT_TRUE(engine->debounceTask());  // the wait goes on
    // The interval began at 0 and ends here; the timed-out wait neither cancelled nor restarted
    // it.
    at(1);
    settle();
    engine->awaitIdle(0);
    EXPECT_EQ(commits, std::vector<int>{1});
}

}  // namespace
}  // namespace qarn
