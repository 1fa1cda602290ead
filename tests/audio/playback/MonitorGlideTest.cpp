/*
 * Exercises the two halves of the live glide on fake sources: the key state that decides whether a
 * key plays plainly, bends the sounding voice or retriggers, and the ramp that sends a bend as
 * timed pitch-bend steps. The state tests feed in key presses and releases and read the start
 * value, end value and time that come back. No ramp runs in them, so they write the voice's bend
 * into the locked state by hand where a later decision depends on it. The ramp tests use no key
 * state, and those that look for steps from the ramp's queue wait for them with a time bound.
 */
#include "audio/playback/MonitorGlide.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/playback/PlaybackFakes.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using GlideConfig = SoloTrackGlide::Config;

// Only the range and the policy must be given. In these tests perSemitone counts only when
// adaptive is set: 3 semitones at 20 ms each give 60 ms, while the fixed-time case spans 12
// semitones at 12 ms each and still gets its timeMs of 120.
GlideConfig glideWith(double range, GlideSamplePolicy policy, GlideRegionTable table = {}, bool adaptive = false,
                      double perSemitone = 12, double timeMs = 80) {
    return GlideConfig(timeMs, range, policy, adaptive, perSemitone, GlideCurve::linear, std::move(table));
}

// Keys below splitAt get region 0 and the rest region 1. A split at 128 puts the whole key range
// into one region; a split at 64 separates 60 from 67.
GlideRegionTable regionsSplitAt(int splitAt) {
    std::vector<std::optional<int64_t>> ids(128);
    for (int k = 0; k < 128; ++k) ids[static_cast<std::size_t>(k)] = k < splitAt ? 0 : 1;
    return GlideRegionTable(ids);
}

// The bend domain is set apart from the configuration, as the range rounded to whole semitones.
// Expected bend values must be computed with the same rounded domain, or they would not match the
// ones the state returns.
void configureGlide(MonitorGlideRTState& state, const GlideConfig& config) {
    state.setConfig(config);
    state.setBendDomain(std::round(config.rangeSemitones));
}

// A source that tells a waiting test about every pitch bend it receives.
class BendSource : public testing::EventSource {
public:
    // The base class records the event before the bend is counted here, so a test woken by this
    // notification also finds the bend in events().
    void pitchBend(std::uint8_t channel, std::uint16_t value, std::uint32_t delay) override {
        EventSource::pitchBend(channel, value, delay);
        std::lock_guard guard(lock);
        bends.push_back(value);
        changed.notify_all();
    }
    // Waits until `count` bends arrived (or a generous bound passed) and returns them.
    std::vector<std::uint16_t> awaitBends(std::size_t count) {
        // After a timeout the list is shorter than count, so callers check the size before relying
        // on it. The result is copied under the lock because the ramp's queue may still be
        // appending.
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::duration<double>(qarn::testing::kPatience),
                         [&] { return bends.size() >= count; });
        return bends;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint16_t> bends;
};

// The live decision for two keys matches what the playback glide does for the same legato pair.
TEST(MonitorGlideRTStateTest, DecisionsMatchThePlaybackGlideForTheSamePairs) {
    enum Outcome { plain, bend, retrigger };
    struct Case {
        const char* name;
        GlideConfig config;
        std::uint8_t first, second;
        bool gap;  // the first key is up before the second goes down
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {"hold within the range bends", glideWith(12, GlideSamplePolicy::hold), 60, 64, false, bend},
        {"hold beyond the range retriggers", glideWith(2, GlideSamplePolicy::hold), 60, 67, false, retrigger},
        {"retrigger policy", glideWith(12, GlideSamplePolicy::retrigger), 60, 62, false, retrigger},
        {"auto without a table retriggers", glideWith(12, GlideSamplePolicy::automatic), 60, 62, false, retrigger},
        {"auto within one region bends", glideWith(12, GlideSamplePolicy::automatic, regionsSplitAt(128)), 60, 62,
         false, bend},
        {"auto across regions retriggers", glideWith(12, GlideSamplePolicy::automatic, regionsSplitAt(64)), 60, 67,
         false, retrigger},
        {"downward bend", glideWith(12, GlideSamplePolicy::hold), 72, 65, false, bend},
        {"a gap plays plainly", glideWith(12, GlideSamplePolicy::hold), 60, 64, true, plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorGlideRTState state;
        configureGlide(state, c.config);
        EXPECT_FALSE(state.beginLegato(c.first)) << "the first key always plays plainly";
        if (c.gap) state.noteUp(c.first);
        const auto hit = state.beginLegato(c.second);
        // No hit means the key plays plainly. A hit with bendOnly moves the voice that already
        // sounds; a hit without it gives the new key its own voice, which glides in from the old
        // pitch.
        const Outcome live = !hit ? plain : hit->bendOnly ? bend : retrigger;
        EXPECT_EQ(live, c.expected);

        // The second note starts at 1000. The first ends at 2000, overlapping it, or at 500 in the
        // gap case, which mirrors the noteUp call made above before the second key.
        std::vector<SampleTimeline::Note> notes = {
            {0, c.gap ? std::optional<uint64_t>(500) : std::optional<uint64_t>(2000), c.first, 100},
            {1000, 3000, c.second, 100}};
        const auto applied = SoloTrackGlide::apply(notes, {}, 48000, c.config);
        Outcome offline = plain;
        // The playback glide reports a bend by dropping the second note, since the first one goes
        // on sounding for it. Glide events with no dropped note therefore mean a retrigger, and no
        // result or no events mean plain playing.
        if (applied && !applied->glideEvents.empty()) offline = applied->droppedNoteIndices.empty() ? retrigger : bend;
        EXPECT_EQ(live, offline);
    }
}

TEST(MonitorGlideRTStateTest, HitValuesAndTimes) {
    struct Case {
        const char* name;
        GlideConfig config;
        std::uint8_t first, second;
        double timeMs;
    };
    // The second case shows the upper limit of the adaptive time: 12 semitones at 60 ms would take
    // 720 ms, but 500 is expected. The third stays below it with 3 * 20 = 60.
    const std::vector<Case> cases = {
        {"fixed time", glideWith(12, GlideSamplePolicy::retrigger, {}, false, 12, 120), 60, 72, 120},
        {"adaptive 12 semitones at 60 ms", glideWith(12, GlideSamplePolicy::retrigger, {}, true, 60), 48, 60, 500},
        {"adaptive 3 semitones at 20 ms", glideWith(12, GlideSamplePolicy::retrigger, {}, true, 20), 60, 63, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorGlideRTState state;
        configureGlide(state, c.config);
        state.beginLegato(c.first);
        const auto hit = state.beginLegato(c.second);
        ASSERT_TRUE(hit);
        EXPECT_DOUBLE_EQ(hit->timeMs, c.timeMs);
        EXPECT_EQ(hit->previousKey, c.first);
        // Each case in the table retriggers, so the new key's own voice ends unbent at the centre.
        // A bend-only hit ends away from it, as the last part of this test shows.
        EXPECT_EQ(hit->rampTo, SoloTrackGlide::centerBend);
        // A retrigger starts at the old pitch seen from the new key.
        const double domain = std::round(c.config.rangeSemitones);
        // The distance is old key minus new key: going from 60 to 72 passes -12, so the glide
        // starts below the new key and rises to it.
        EXPECT_EQ(hit->rampFrom, SoloTrackGlide::bend14(
                                     SoloTrackGlide::foldStartSemitones(double(c.first) - c.second, domain), domain));
    }

    // A tenth of a semitone away from the sounding pitch: the adaptive time is held at its 10 ms floor.
    MonitorGlideRTState state;
    configureGlide(state, glideWith(2, GlideSamplePolicy::hold, {}, true, 60));
    state.beginLegato(60);
    // The adaptive time is measured from this bend, not from the key held before. From 0.9 to 1
    // semitone at 60 ms per semitone is 6 ms, which the floor raises to 10; the interval from 60
    // to 61 would have given 60.
    state.box.withLock([](MonitorGlideRTState::State& s) { s.voiceBend = SoloTrackGlide::bend14(0.9, 2); });
    const auto near = state.beginLegato(61);
    ASSERT_TRUE(near);
    EXPECT_TRUE(near->bendOnly);
    EXPECT_DOUBLE_EQ(near->timeMs, 10);
    // The target is seen from the voice key 60, so key 61 lies one semitone up in a domain of two.
    EXPECT_EQ(near->rampTo, SoloTrackGlide::bend14(1, 2));
}

// Key 60 starts the only voice and remains its key through both bends. The sampler knows the voice
// by that key, so the final note-off has to name 60 whichever key is released last.
TEST(MonitorGlideRTStateTest, ReleasesBendBackWithoutNoteOffAndReleaseTheVoiceKeyLast) {
    MonitorGlideRTState state;
    configureGlide(state, glideWith(12, GlideSamplePolicy::hold));
    state.beginLegato(60);
    const auto hit = state.beginLegato(64);
    ASSERT_TRUE(hit && hit->bendOnly);
    // The ramp's steps move the voice's bend; here it arrived at the new key.
    state.box.withLock([&](MonitorGlideRTState::State& s) { s.voiceBend = hit->rampTo; });

    // Releasing the bent-to key while the first is held bends back, with no note-off.
    const auto back = state.noteUp(64);
    EXPECT_TRUE(back.suppressNoteOff);
    EXPECT_FALSE(back.noRamp);
    // The way back starts from the bend stored in the state, so without the write above it would
    // not start where the voice sounds.
    EXPECT_EQ(back.rampFrom, hit->rampTo);
    EXPECT_EQ(back.rampTo, SoloTrackGlide::centerBend);

    // Bend again, then release the first key: the voice keeps sounding for the held, bent-to key.
    ASSERT_TRUE(state.beginLegato(67));
    // Key 67 lies 7 semitones above the voice key in a domain of 12, so this is the bend of a
    // finished ramp.
    state.box.withLock([](MonitorGlideRTState::State& s) { s.voiceBend = SoloTrackGlide::bend14(7, 12); });
    const auto first = state.noteUp(60);
    EXPECT_TRUE(first.suppressNoteOff);

    // The last key up releases the voice key (60), not the key released, and ramps to the centre.
    const auto last = state.noteUp(67);
    EXPECT_FALSE(last.suppressNoteOff);
    EXPECT_EQ(last.key, 60);
    EXPECT_FALSE(last.noRamp);
    EXPECT_EQ(last.rampTo, SoloTrackGlide::centerBend);
    EXPECT_FALSE(state.box.withLock([](MonitorGlideRTState::State& s) { return s.voiceKey.has_value(); }));
}

TEST(MonitorGlideRTStateTest, KeysAboveTheRangeNeverEnterTheSetsAndResetKeepsTheDomain) {
    MonitorGlideRTState state;
    configureGlide(state, glideWith(7, GlideSamplePolicy::hold));
    state.beginLegato(60);
    // Key 200 is above 127, the highest MIDI key. It must change neither the held keys nor the
    // voice key.
    state.beginLegato(200);
    const auto held = state.box.withLock([](MonitorGlideRTState::State& s) { return s.held; });
    EXPECT_TRUE(held.contains(60));
    EXPECT_EQ(held.highest(), std::optional<std::uint8_t>(60));
    EXPECT_EQ(state.box.withLock([](MonitorGlideRTState::State& s) { return s.voiceKey; }),
              std::optional<std::uint8_t>(60));
    // A negative or infinite domain is refused. The 7 set by configureGlide has to survive both
    // calls as well as the reset, which clears the held keys and the configuration.
    state.setBendDomain(-1);
    state.setBendDomain(std::numeric_limits<double>::infinity());
    state.reset();
    const auto s = state.box.withLock([](MonitorGlideRTState::State& v) { return v; });
    EXPECT_TRUE(s.held.empty());
    EXPECT_FALSE(s.config);
    EXPECT_DOUBLE_EQ(s.bendDomain, 7);
    // Without a configuration every key plays plainly.
    EXPECT_FALSE(state.beginLegato(60));
    EXPECT_FALSE(state.beginLegato(62));
}

TEST(MonitorGlideRampTest, StepCountsFollowTheTwoMillisecondGrid) {
    struct Case {
        double timeMs;
        std::int64_t steps;
    };
    // A started step counts as a whole one, so 3 ms takes 2 steps, and zero or negative time takes
    // none. The count stops at 1000, where 5000 ms would need 2500, and an infinite time falls
    // back to 40 steps, as many as 80 ms takes.
    for (const Case c : std::vector<Case>{{0, 0},
                                          {-5, 0},
                                          {2, 1},
                                          {3, 2},
                                          {1, 1},
                                          {80, 40},
                                          {5000, 1000},
                                          {std::numeric_limits<double>::infinity(), 40}}) {
        EXPECT_EQ(MonitorGlideRamp::stepsFor(c.timeMs), c.steps) << c.timeMs;
    }
    // Halfway on the straight line is 8192 + 8191 / 2 = 12287.5, which rounds to 12288.
    EXPECT_EQ(MonitorGlideRamp::valueAt(8192, 16383, 1, 2, GlideCurve::linear), 12288);
    // Ease-out has covered three quarters of the way at half time: 8192 + 0.75 * 8191 = 14335.25,
    // rounded to 14335.
    EXPECT_EQ(MonitorGlideRamp::valueAt(8192, 16383, 1, 2, GlideCurve::easeOut), 14335);
    EXPECT_EQ(MonitorGlideRamp::valueAt(8192, 0, 2, 2, GlideCurve::sCurve), 0);
}

TEST(MonitorGlideRampTest, AThreeMillisecondGlideTakesTwoStepsAndEndsOnItsTarget) {
    auto ramp = MonitorGlideRamp::create();
    auto source = std::make_shared<BendSource>();
    // Held by the handler too: the ramp's queue may still be inside it when the test ends.
    auto handled = std::make_shared<std::vector<std::uint16_t>>();
    ramp->setStepHandler([source, handled](std::uint16_t value) {
        {
            std::lock_guard guard(source->lock);
            handled->push_back(value);
        }
        source->changed.notify_all();
    });
    // Two steps cover the distance of 3808, so the first lands on 8192 + 1904 = 10096 and the
    // second on the target itself.
    ramp->start(source, 8192, 12000, 3, GlideCurve::linear, 0);
    std::unique_lock guard(source->lock);
    // Waiting for the handler's values instead of the bends makes sure the second handler call is
    // done before the two lists are compared. Both are guarded by the source's lock, which stays
    // held for the checks below.
    ASSERT_TRUE(source->changed.wait_for(guard, std::chrono::duration<double>(qarn::testing::kPatience),
                                         [&] { return handled->size() >= 2; }));
    EXPECT_EQ(source->bends, (std::vector<std::uint16_t>{10096, 12000}));
    EXPECT_EQ(*handled, source->bends);
    EXPECT_FALSE(ramp->isRunning());
}

TEST(MonitorGlideRampTest, ZeroTimeOrNoDistanceSendsTheTargetAtOnce) {
    auto ramp = MonitorGlideRamp::create();
    auto source = std::make_shared<BendSource>();
    std::vector<std::uint16_t> handled;
    ramp->setStepHandler([&](std::uint16_t value) { handled.push_back(value); });
    // Nothing waits in this test: the bend and the handler call must both have happened when start
    // returns.
    ramp->start(source, 8192, 9000, 0, GlideCurve::linear, 3);
    // Start and target are equal, so the 50 ms are not used, yet the target is still sent once.
    ramp->start(source, 9000, 9000, 50, GlideCurve::linear, 3);
    EXPECT_FALSE(ramp->isRunning());
    EXPECT_EQ(source->bends, (std::vector<std::uint16_t>{9000, 9000}));
    EXPECT_EQ(handled, (std::vector<std::uint16_t>{9000, 9000}));
    EXPECT_EQ(source->events().back().channel, 3);
}

TEST(MonitorGlideRampTest, StopAndRecenterEndsARunningRampAtTheCentre) {
    auto ramp = MonitorGlideRamp::create();
    auto source = std::make_shared<BendSource>();
    std::atomic<int> centred{0};
    ramp->setStepHandler([&](std::uint16_t value) {
        if (value == SoloTrackGlide::centerBend) ++centred;
    });
    // At 2 ms a step this ramp needs 1000 steps, so it is still running when it is stopped. It
    // passes the centre only halfway, after about a second, so the one centre counted below comes
    // from the stop.
    ramp->start(source, 0, 16383, 2000, GlideCurve::linear, 0);
    EXPECT_TRUE(ramp->isRunning());
    ramp->stopAndRecenter(0);
    EXPECT_FALSE(ramp->isRunning());
    EXPECT_EQ(source->events().back().value, SoloTrackGlide::centerBend);
    EXPECT_EQ(centred.load(), 1);
    // Without a ramp the handler still hears the centre, and no bend is sent.
    const std::size_t sent = source->events().size();
    ramp->stopAndRecenter(0);
    EXPECT_EQ(source->events().size(), sent);
    EXPECT_EQ(centred.load(), 2);
}

TEST(MonitorGlideRampTest, AsyncStartRunsOnTheRampQueue) {
    auto ramp = MonitorGlideRamp::create();
    auto source = std::make_shared<BendSource>();
    std::thread::id caller = std::this_thread::get_id();
    // Shared with the handler: the ramp's queue may still be inside it when the test ends.
    struct Seen {
        std::mutex lock;
        std::thread::id stepThread;
    };
    auto seen = std::make_shared<Seen>();
    ramp->setStepHandler([seen](std::uint16_t) {
        std::lock_guard guard(seen->lock);
        seen->stepThread = std::this_thread::get_id();
    });
    // A request for a source the ramp was not given is ignored.
    ramp->startAsync(std::make_shared<BendSource>(), 8192, 9000, 0, GlideCurve::linear, 0);
    // An asynchronous start is honoured only for the source set here, so this call has to come
    // before the request.
    ramp->setTarget(source);
    // Four milliseconds make two steps, to 8242 and then 8292.
    ramp->startAsync(source, 8192, 8192 + 100, 4, GlideCurve::linear, 0);
    const auto bends = source->awaitBends(2);
    // The wait may have ended by timeout, and back() needs a list that is not empty, so a wrong
    // size ends the test here.
    ASSERT_EQ(bends.size(), 2u);
    EXPECT_EQ(bends.back(), 8292);
    std::lock_guard guard(seen->lock);
    EXPECT_NE(seen->stepThread, caller);
}

}  // namespace
}  // namespace qarn
