/*
 * Drives a debounce scheduler with a test clock and a refresh gate with recorded calls, so starts
 * have an exact time or order. The scheduler turns a burst of requests into one run after an idle
 * wait, and requests made during a run into one follow-up. The gate cancels work when playback
 * starts or the view is hidden, and replays a held-back refresh afterwards by calling resume and
 * then refresh.
 */
#include <gtest/gtest.h>

#include "editors/spectrogram/AnalysisDebounceScheduler.h"
#include "editors/spectrogram/AnalysisRefreshGate.h"
#include "platform/MainLoop.h"
#include "support/MainLoopClockTest.h"

namespace qarn {
namespace {

struct Ran {
    int job;
    double at;
    bool operator==(const Ran&) const = default;
};

// The time is passed in, so it is the moment the job function was called, not the moment the
// coroutine body ran.
Task<void> record(std::vector<Ran>* runs, int job, double at) {
    runs->push_back({job, at});
    co_return;
}

// Runs until the test lets it finish.
Task<void> held(std::vector<Ran>* runs, int job, double at, AsyncResult<void> release) {
    // Logged before the wait, so a test can see the start of a run that has not ended.
    runs->push_back({job, at});
    co_await release;
}

class AnalysisSchedulingTest : public testing::MainLoopClockTest {
protected:
    AnalysisDebounceScheduler::Job job(int n) {
        return [this, n](CancellationToken) { return record(&runs, n, clock.now()); };
    }

    std::vector<Ran> runs;
    // The wait is in nanoseconds, here 2 s. Declared last, this pointer is destroyed before the
    // runs vector that the jobs write to.
    std::shared_ptr<AnalysisDebounceScheduler> scheduler = AnalysisDebounceScheduler::make(2'000'000'000);
};

TEST_F(AnalysisSchedulingTest, TheIdleWaitCountsFromTheFirstUnservedRequestAndRunsTheNewestJob) {
    // Requests come at 0, 0.5, 1 and 1.5 s. The later ones do not restart the wait, so job 3
    // starts at 0 + 2 = 2 s.
    for (int i = 0; i < 4; ++i) {
        at(0.5 * i);
        scheduler->schedule(job(i));
    }
    at(1.99);
    EXPECT_TRUE(runs.empty());
    at(2.0);
    EXPECT_EQ(runs, (std::vector<Ran>{{3, 2.0}}));
    at(10);
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_TRUE(scheduler->task()) << "the finished task stays until the next schedule or cancel";

    scheduler->schedule([] { return false; }, job(9));
    at(11.9);
    EXPECT_EQ(runs.size(), 1u) << "a refused request is not even remembered";
}

TEST_F(AnalysisSchedulingTest, RequestsDuringARunFoldIntoOneFollowUpAfterIt) {
    AsyncResult<void> release;
    int starts = 0;
    scheduler->schedule([&starts] { return ++starts > 0; },
                        [this, release](CancellationToken) { return held(&runs, 1, clock.now(), release); });
    at(2);
    ASSERT_EQ(runs, (std::vector<Ran>{{1, 2.0}}));
    for (int i = 0; i < 3; ++i) scheduler->schedule(job(7));
    at(3);
    release.set();
    // Ends the run while the clock still reads 3, which makes the follow-up due at 3 + 2 = 5 s.
    MainLoop::shared().drain();
    at(4.99);
    EXPECT_EQ(runs.size(), 1u);
    at(5);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1], (Ran{1, 5.0})) << "the follow-up reruns the first job, 2 s after it ended";
    EXPECT_EQ(starts, 2) << "the predicate is asked again for the follow-up";
}

TEST_F(AnalysisSchedulingTest, CancellingForgetsTheWaitingJobAndTheFollowUp) {
    scheduler->schedule(job(1));
    at(1);
    scheduler->cancelInFlight();
    EXPECT_FALSE(scheduler->task());
    at(5);
    EXPECT_TRUE(runs.empty());

    AsyncResult<void> release;
    scheduler->schedule([this, release](CancellationToken) { return held(&runs, 2, clock.now(), release); });
    at(7);
    ASSERT_EQ(runs.size(), 1u);
    // This request asks for a follow-up, which the cancel must drop too. The held job ignores its
    // token and ends when released.
    scheduler->schedule(job(3));
    scheduler->cancelInFlight();
    release.set();
    at(20);
    EXPECT_EQ(runs.size(), 1u) << "no follow-up after a cancelled run";

    // Released before its task starts: the job never runs.
    std::shared_ptr<AnalysisDebounceScheduler> gone = AnalysisDebounceScheduler::make(0);
    gone->schedule(job(4));
    gone.reset();
    at(21);
    EXPECT_EQ(runs.size(), 1u);
}

struct GateProbe {
    bool inFlight = false;
    std::vector<std::string> calls;
    // The callbacks capture this, so a probe must not be copied or moved, and the gate comes after
    // the members they use.
    AnalysisRefreshGate gate{[this] { return inFlight; }, [this] { calls.push_back("cancel"); },
                             [this] { calls.push_back("refresh"); }, [this] { calls.push_back("resume"); }};
};

TEST(AnalysisRefreshGateTest, PlaybackAndVisibilityHoldBackAndReplayOneRefresh) {
    {
        GateProbe p;
        EXPECT_TRUE(p.gate.visible());
        EXPECT_FALSE(p.gate.pendingWhilePlaying() || p.gate.pendingWhileHidden());
        // The mark is taken from inFlight when playback starts, so clearing inFlight afterwards
        // does not lose it. A repeated start cancels again; a repeated stop does nothing.
        p.inFlight = true;
        p.gate.notePlaybackStateChanged(true);
        p.gate.notePlaybackStateChanged(true);
        p.inFlight = false;
        p.gate.notePlaybackStateChanged(false);
        p.gate.notePlaybackStateChanged(false);
        EXPECT_EQ(p.calls, (std::vector<std::string>{"cancel", "cancel", "resume", "refresh"}));
    }
    {
        GateProbe p;
        p.gate.notePlaybackStateChanged(true);
        p.gate.notePlaybackStateChanged(false);
        EXPECT_EQ(p.calls, (std::vector<std::string>{"cancel"})) << "nothing was held back";
        p.calls.clear();
        p.gate.setPendingWhilePlaying();
        p.gate.notePlaybackStateChanged(true);
        p.gate.notePlaybackStateChanged(false);
        EXPECT_EQ(p.calls, (std::vector<std::string>{"cancel", "resume", "refresh"})) << "an earlier mark survives";
    }
    {
        GateProbe p;
        // Unlike a playback start, which keeps an earlier mark, hiding sets the mark from inFlight
        // alone. The second hide is no change and cancels nothing.
        p.gate.setPendingWhileHidden();
        p.gate.noteVisibilityChanged(false);
        p.gate.noteVisibilityChanged(false);
        p.gate.noteVisibilityChanged(true);
        EXPECT_EQ(p.calls, (std::vector<std::string>{"cancel"})) << "hiding with nothing running overwrote the mark";
        p.calls.clear();
        p.inFlight = true;
        p.gate.noteVisibilityChanged(false);
        p.gate.noteVisibilityChanged(true);
        p.gate.noteVisibilityChanged(true);
        EXPECT_EQ(p.calls, (std::vector<std::string>{"cancel", "resume", "refresh"}));
    }
}

}  // namespace
}  // namespace qarn
