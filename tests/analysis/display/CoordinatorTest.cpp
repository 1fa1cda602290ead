/*
 * Tests how callers asking for the same or different analyses share, replace or cancel a running
 * render. A scripted renderer records each job and then blocks until the test releases it or its
 * token is cancelled, which keeps a render in flight while further callers arrive. Callers are
 * coroutines spawned on the main loop, and their results land in a shared record that the test
 * polls while it runs that loop. The usual order is to start a caller, wait for its job, wait
 * until other callers have joined, release, and then wait for the results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "analysis/SpectrogramFingerprint.h"
#include "analysis/TimeFrequencyMatrixCache.h"
#include "analysis/display/DisplayAnalysisCoordinator.h"
#include "platform/MainLoop.h"
#include "platform/NetworkError.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"

namespace qarn {
namespace {

using Coordinator = DisplayAnalysisCoordinator;
using testing::kPatience;

// Renders two scripted tracks, but only once the test lets it; a cancelled render throws as the
// offline renderer's does.
struct HeldRenderer {
    // Guards released, jobs and cancelled, which the test and the render both touch.
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    std::vector<Coordinator::RenderJob> jobs;
    int cancelled = 0;

    // The returned function keeps a pointer to this object, so the object must outlive any render
    // started through it.
    Coordinator::RenderFunction function() {
        return [this](const Coordinator::RenderJob& job, const Coordinator::TrackSink& sink,
                      const CancellationToken& token) {
            // The callback takes the lock before it notifies, so a cancellation cannot slip in
            // between the check of the condition and the start of the wait and be lost. It is
            // registered before the render takes that same lock.
            CancellationToken::Registration wake = token.onCancel([this] {
                std::lock_guard guard(lock);
                changed.notify_all();
            });
            {
                // This scope ends before any samples are made, so the sinks are called without the
                // lock held.
                std::unique_lock guard(lock);
                jobs.push_back(job);
                changed.notify_all();
                changed.wait(guard, [&] { return released || token.isCancelled(); });
                // Release wins over cancellation: once released, a render runs to its end even if
                // its token is cancelled too.
                if (!released) {
                    ++cancelled;
                    throw CancelledError();
                }
            }
            constexpr std::int64_t frames = 48000;
            std::vector<float> a(frames), b(frames), mixL(frames), mixR(frames);
            for (std::int64_t i = 0; i < frames; ++i) {
                a[std::size_t(i)] = 0.3f * float(std::sin(2 * M_PI * 220 * double(i) / 48000));
                b[std::size_t(i)] = 0.2f * float(std::sin(2 * M_PI * 1800 * double(i) / 48000));
                mixL[std::size_t(i)] = mixR[std::size_t(i)] = a[std::size_t(i)] + b[std::size_t(i)];
            }
            // Delivers one second in blocks of 1024 frames: 46 full blocks and a last one of 896.
            // A track gets samples only if the request names it, and the mix only if the job has a
            // sink for it.
            for (std::int64_t start = 0; start < frames; start += 1024) {
                const std::int64_t n = std::min<std::int64_t>(1024, frames - start);
                if (job.request.midiData.contains("A")) sink("A", a.data() + start, a.data() + start, n);
                if (job.request.midiData.contains("B")) sink("B", b.data() + start, b.data() + start, n);
                if (job.mixSink) job.mixSink(mixL.data() + start, mixR.data() + start, n);
            }
            return MixdownResult{
                PCMSampleBuffer({mixL, mixR}, 48000), 1, 0, 0, -70, -70, 0, 1, {0.5f}, {}, std::nullopt};
        };
    }
    // Stays in force: renders that start later pass straight through without blocking.
    void release() {
        std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    }
    std::size_t jobCount() {
        std::lock_guard guard(lock);
        return jobs.size();
    }
};

// The variant changes the notes and so the fingerprint. Variant 1 gives A {1} and B {2}, variant 7
// gives {7} and {8}, so neither request can reuse a track of the other.
MixdownRequest requestWith(std::uint8_t variant) {
    MixdownRequest request;
    request.sampleRate = 48000;
    request.tailSec = 0;
    request.midiData["A"] = {variant};
    request.midiData["B"] = {std::uint8_t(variant + 1)};
    return request;
}

}  // namespace

// Outside the unnamed namespace: a coroutine's frame holding a type from it draws a linkage warning.
namespace coordinator_test {

template <class T> struct Finished {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    // Rethrows the stored exception to learn its type, so another failure is not taken for a
    // cancellation. It is also false while the task is still running.
    bool cancelled() const {
        if (!error) return false;
        try {
            std::rethrow_exception(error);
        } catch (const CancelledError&) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

// Catches whatever the task throws, so that a failure is recorded instead of leaving the
// coroutine. The record is held by shared pointer and lives as long as the coroutine needs it.
template <class T> Task<void> into(Task<T> task, std::shared_ptr<Finished<T>> out) {
    try {
        out->value.emplace(co_await std::move(task));
    } catch (...) {
        out->error = std::current_exception();
    }
    // Set last on both paths, so whoever sees done also finds the value or the error.
    out->done = true;
}

template <class T> std::shared_ptr<Finished<T>> start(Task<T> task) {
    // The token passed to the spawn below is a fresh one that nobody cancels. A cancellation seen
    // in the record therefore comes from the coordinator or from a token given to it.
    auto out = std::make_shared<Finished<T>>();
    (void)spawnOnMain(into<T>(std::move(task), out), CancellationToken());
    return out;
}

}  // namespace coordinator_test

namespace {

using coordinator_test::Finished;
using coordinator_test::start;

class CoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loop, the cache and the coordinator are shared by the whole process, so what one
        // test leaves behind would change the render counts of the next.
        MainLoop::resetForTesting();
        TimeFrequencyMatrixCache::shared().clearMemory();
        coordinator().resetForTesting();
        coordinator().setRenderer(held.function());
    }
    void TearDown() override {
        // Comes first so that a render still blocked here can finish before the coordinator is
        // reset and this object goes away.
        held.release();
        coordinator().resetForTesting();
        TimeFrequencyMatrixCache::shared().clearMemory();
        MainLoop::resetForTesting();
    }
    static Coordinator& coordinator() { return Coordinator::shared(); }
    static std::string fingerprintOf(const MixdownRequest& request) {
        return SpectrogramFingerprint::audioFingerprint(request);
    }
    // Runs the main loop while it waits, because the callers' coroutines need it to make progress.
    // The count covers the whole test, including cancelled jobs.
    bool waitForJobs(std::size_t count) {
        return MainLoop::shared().runUntil([&] { return held.jobCount() >= count; }, kPatience);
    }
    // A caller joins only after its cache look-up, which runs on a thread of its own.
    static bool waitForCallers(const std::string& fingerprint, std::int64_t count) {
        return MainLoop::shared().runUntil([&] { return coordinator().interestCountForTesting(fingerprint) == count; },
                                           kPatience);
    }
    template <class T> static bool waitFor(const std::shared_ptr<Finished<T>>& f) {
        return MainLoop::shared().runUntil([&] { return f->done; }, kPatience);
    }

    HeldRenderer held;
};

TEST_F(CoordinatorTest, CallersOfOneFingerprintShareOneRenderAndOnlyTheStarterSeesProgress) {
    const MixdownRequest request = requestWith(1);
    const std::string fp = fingerprintOf(request);
    std::atomic<int> firstProgress = 0, secondProgress = 0;
    auto first = start(
        coordinator().mixMatrixDelivery(request, fp, [&](const TimeFrequencyMatrix&, IndexRange) { ++firstProgress; }));
    ASSERT_TRUE(waitForJobs(1));
    auto second = start(coordinator().mixMatrixDelivery(
        request, fp, [&](const TimeFrequencyMatrix&, IndexRange) { ++secondProgress; }));
    // Without this wait the second caller might arrive after the flight had ended and be served
    // from the cache, and sharing would not be tested.
    ASSERT_TRUE(waitForCallers(fp, 2));
    EXPECT_EQ(coordinator().flightCountForTesting(), 1u);
    held.release();
    ASSERT_TRUE(waitFor(first));
    ASSERT_TRUE(waitFor(second));
    ASSERT_TRUE(first->value && second->value);
    EXPECT_EQ(first->value->matrix, second->value->matrix);
    // Windows of 2048 frames at steps of 1024 fit 45 times into 48000 frames: (48000 - 2048) /
    // 1024 is 44.875, so 44 steps after the first window.
    EXPECT_EQ(first->value->matrix.frameCount(), 45);
    EXPECT_EQ(held.jobCount(), 1u);
    EXPECT_GT(firstProgress.load(), 0);
    EXPECT_EQ(secondProgress.load(), 0);
    ASSERT_TRUE(coordinator().lastOutcome());
    EXPECT_EQ(coordinator().lastOutcome()->perTrack.size(), 2u);
    EXPECT_EQ(coordinator().flightCountForTesting(), 0u);

    // Everything cached now: the next caller renders nothing.
    auto again = start(coordinator().mixMatrix(request, fp));
    ASSERT_TRUE(waitFor(again));
    EXPECT_EQ(held.jobCount(), 1u);
}

TEST_F(CoordinatorTest, ANewFingerprintCancelsTheOlderFlight) {
    testing::ScopedEnv debug("QARN_DEBUG", "1");
    testing::LogCapture log;
    const MixdownRequest a = requestWith(1), b = requestWith(7);
    auto older = start(coordinator().mixMatrixDelivery(a, fingerprintOf(a)));
    ASSERT_TRUE(waitForJobs(1));
    auto newer = start(coordinator().mixMatrixDelivery(b, fingerprintOf(b)));
    // Nothing has been released yet, so the older caller can finish only through cancellation.
    ASSERT_TRUE(waitFor(older));
    EXPECT_TRUE(older->cancelled());
    EXPECT_TRUE(log.contains("在途渲染被新指纹取代，中止（旧 " + fingerprintOf(a).substr(0, 12) + "…）"));
    ASSERT_TRUE(waitForJobs(2));
    held.release();
    ASSERT_TRUE(waitFor(newer));
    EXPECT_TRUE(newer->value);
}

TEST_F(CoordinatorTest, AMixCallerReplacesATracksOnlyFlightAndTrackCallersJoinAMixFlight) {
    const MixdownRequest request = requestWith(3);
    const std::string fp = fingerprintOf(request);
    auto tracks = start(coordinator().trackMatrices(request));
    ASSERT_TRUE(waitForJobs(1));
    // Same request, but the running flight has no mix to offer, so it is replaced instead of
    // joined.
    auto mix = start(coordinator().mixMatrixDelivery(request, fp));
    ASSERT_TRUE(waitFor(tracks));
    EXPECT_TRUE(tracks->cancelled()) << "the tracks-only flight was replaced";
    ASSERT_TRUE(waitForJobs(2));
    auto joining = start(coordinator().trackMatrices(request));
    // The track caller passed no fingerprint, yet it is counted under fp as the second one waiting
    // there.
    ASSERT_TRUE(waitForCallers(fp, 2));
    held.release();
    ASSERT_TRUE(waitFor(mix));
    ASSERT_TRUE(waitFor(joining));
    ASSERT_TRUE(joining->value);
    EXPECT_EQ(joining->value->size(), 2u);
    EXPECT_EQ(held.jobCount(), 2u) << "the track caller joined the mix flight";
}

TEST_F(CoordinatorTest, TheLastWaiterLeavingCancelsTheFlightButOneOfTwoDoesNot) {
    const MixdownRequest request = requestWith(5);
    const std::string fp = fingerprintOf(request);
    {
        CancellationToken caller;
        auto only = start(coordinator().mixMatrixDelivery(request, fp, {}, caller));
        ASSERT_TRUE(waitForJobs(1));
        caller.cancel();
        ASSERT_TRUE(waitFor(only));
        EXPECT_TRUE(only->cancelled());
        // The inner block also ends this guard; waitForJobs below takes the same lock and would
        // otherwise block forever.
        std::lock_guard guard(held.lock);
        EXPECT_EQ(held.cancelled, 1);
    }
    CancellationToken leaving;
    auto first = start(coordinator().mixMatrixDelivery(request, fp, {}, leaving));
    // Two, because the cancelled render above was the first job.
    ASSERT_TRUE(waitForJobs(2));
    auto second = start(coordinator().mixMatrixDelivery(request, fp));
    ASSERT_TRUE(waitForCallers(fp, 2));
    leaving.cancel();
    // invalidate during the flight leaves it running; it stores its results when it finishes.
    Coordinator::invalidate(request, fp);
    held.release();
    ASSERT_TRUE(waitFor(first));
    ASSERT_TRUE(waitFor(second));
    EXPECT_TRUE(first->value) << "a cancelled waiter still receives the outcome of a flight kept alive";
    EXPECT_TRUE(second->value);
    // The entry is there although invalidate ran during the flight, because the results were
    // stored after it.
    EXPECT_TRUE(TimeFrequencyMatrixCache::shared().matrix("mix", fp));
}

TEST_F(CoordinatorTest, WithASnapshotAndNoMixViewTracksRenderAloneAndAnEmptyRequestRendersNothing) {
    const MixdownRequest request = requestWith(9);
    // Released in advance, so the renders in this test do not block.
    held.release();
    auto full = start(coordinator().mixMatrix(request, fingerprintOf(request)));
    ASSERT_TRUE(waitFor(full));
    ASSERT_TRUE(full->value);

    MixdownRequest edited = request;
    // B changes from {10} to {42} while A keeps {9}, so A's matrix from the full render still
    // applies.
    edited.midiData["B"] = {42};
    auto tracks = start(coordinator().trackMatrices(edited));
    ASSERT_TRUE(waitFor(tracks));
    ASSERT_TRUE(tracks->value);
    EXPECT_EQ(tracks->value->size(), 2u);
    ASSERT_EQ(held.jobCount(), 2u) << "only B, which the cache lacks, rendered again";
    EXPECT_EQ(held.jobs[1].request.midiData.size(), 1u);
    EXPECT_TRUE(held.jobs[1].request.midiData.contains("B"));

    MixdownRequest empty;
    auto none = start(coordinator().trackMatrices(empty));
    ASSERT_TRUE(waitFor(none));
    // An empty request succeeds with an empty result; it is not an error.
    ASSERT_TRUE(none->value);
    EXPECT_TRUE(none->value->empty());
    EXPECT_EQ(held.jobCount(), 2u);
}

TEST_F(CoordinatorTest, MixConsumerSlotsCountOncePerRegistration) {
    // The count is shared by the process, so the slot's effect is measured against its starting
    // value.
    const std::int64_t before = Coordinator::mixConsumerCount();
    Coordinator::MixConsumerSlot slot;
    slot.update(true);
    // The slot remembers that it is registered, so repeating the same state adds nothing.
    slot.update(true);
    EXPECT_EQ(Coordinator::mixConsumerCount(), before + 1);
    slot.update(false);
    EXPECT_EQ(Coordinator::mixConsumerCount(), before);
    slot.update(true);
    slot.teardown();
    EXPECT_EQ(Coordinator::mixConsumerCount(), before);
    EXPECT_TRUE(slot.registered) << "teardown leaves the slot as it is";
    // More removals than registrations: the count stops at zero instead of going negative.
    for (int i = 0; i < 3; ++i) Coordinator::removeMixConsumer();
    EXPECT_EQ(Coordinator::mixConsumerCount(), 0);
}

}  // namespace
}  // namespace qarn
