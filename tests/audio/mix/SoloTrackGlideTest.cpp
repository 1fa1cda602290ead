/*
 * Exercises the glide planner from whole note lists down to its arithmetic. Glide::apply takes
 * notes and controllers and returns adjusted notes, the indices of dropped notes and suppressed
 * controls, and the pitch bends to inject, or nothing when no pair glides. The early tests check
 * that result under the hold, retrigger and automatic policies; the later ones check the
 * controller handling, bend values, ramps and texts. The injected bends are 14-bit values with
 * 8192 as the centre. The bend range applicator is shared static state, so the test that replaces
 * it has to put it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/mix/SoloTrackGlide.h"

namespace qarn {
namespace solo_track_glide_test {

using Glide = SoloTrackGlide;
using Note = SampleTimeline::Note;
using Control = SampleTimeline::SampledControl;
using Curve = SoloTrackGlide::GlideCurve;

constexpr double rate = 48000;

// With the default 80 ms at 48000 Hz a full glide lasts 3840 samples, which is where 27840 comes
// from in the tests that glide at 24000. The region table is empty, so the automatic policy has no
// regions to compare unless a test sets them.
Glide::Config config(GlideSamplePolicy policy, double range = 12, double timeMs = 80, Curve curve = Curve::linear,
                     bool adaptive = false, double perSemitone = 12) {
    return Glide::Config(timeMs, range, policy, adaptive, perSemitone, curve, GlideRegionTable::empty());
}

// std::get throws if the event is not a pitch bend, so a wrong event type fails the test instead
// of yielding a number.
uint16_t bendOf(const Control& control) { return std::get<SampleTimeline::PitchBend>(control.event).value; }

TEST(SoloTrackGlideTest, HeldGlideDropsTheNextNoteAndRamps) {
    const std::vector<Note> notes{{0, 24000, 60, 100}, {24000, 48000, 62, 90}};
    const std::vector<Control> controls{{25000, SampleTimeline::PitchBend{100}},
                                        {27840, SampleTimeline::PitchBend{200}},
                                        {25000, SampleTimeline::CC{7, 1}}};
    const auto applied = Glide::apply(notes, controls, rate, config(GlideSamplePolicy::hold));
    ASSERT_TRUE(applied);
    // The dropped note is only listed by index and stays in the vector unchanged, so indices into
    // the input remain valid. The first note takes over its end, 48000, because one voice now
    // sounds both pitches.
    EXPECT_EQ(applied->droppedNoteIndices, std::set<std::size_t>{1});
    EXPECT_EQ(applied->notes[0].offSample, 48000u);
    EXPECT_EQ(applied->notes[1], notes[1]);
    // 3840 samples in steps of 240 make 16 steps, plus the event at the start.
    ASSERT_EQ(applied->glideEvents.size(), 17u);
    for (std::size_t k = 0; k < 17; ++k) EXPECT_EQ(applied->glideEvents[k].sample, 24000 + 240 * k);
    EXPECT_EQ(bendOf(applied->glideEvents.front()), 8192);
    EXPECT_EQ(bendOf(applied->glideEvents[8]), 8875);  // 8874.5, away from zero
    // Two semitones up in a range of 12 is 8192 + 2/12 * 8191 = 9557.17, rounded to 9557.
    EXPECT_EQ(bendOf(applied->glideEvents.back()), 9557);
    // Only pitch bends inside [24000, 27840) give way.
    EXPECT_EQ(applied->suppressedIndices, std::set<std::size_t>{0});
}

TEST(SoloTrackGlideTest, AutoWithoutRegionsRetriggers) {
    const std::vector<Note> notes{{0, 24000, 60, 100}, {24000, 48000, 62, 90}};
    const auto applied = Glide::apply(notes, {}, rate, config(GlideSamplePolicy::automatic));
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->droppedNoteIndices.empty());
    EXPECT_EQ(applied->notes, notes);
    ASSERT_GE(applied->glideEvents.size(), 2u);
    // Under retrigger the new note sounds at its own pitch, so the bend starts at the old one and
    // returns to the centre: 8192 - 2/12 * 8191 = 6826.83, rounded to 6827. A held glide runs the
    // other way, from the centre outwards.
    EXPECT_EQ(applied->glideEvents.front(), (Control{24000, SampleTimeline::PitchBend{6827}}));
    EXPECT_EQ(applied->glideEvents.back(), (Control{27840, SampleTimeline::PitchBend{8192}}));

    // With one region known for both keys, auto holds.
    std::vector<std::optional<int64_t>> ids(128, int64_t{4});
    auto known = config(GlideSamplePolicy::automatic);
    known.regionTable = GlideRegionTable(ids);
    EXPECT_EQ(Glide::apply(notes, {}, rate, known)->droppedNoteIndices, std::set<std::size_t>{1});
}

TEST(SoloTrackGlideTest, WideIntervalsFallBackToFoldedRetrigger) {
    struct Case {
        double range;
        uint8_t from, to;
        uint16_t startBend;
    };
    // startBend is the bend at the second note's start when hold cannot reach the interval. Eight
    // down begins 8 above the new pitch, which folds by 12 to 4 below: 8192 - 4/6 * 8191 =
    // 2731.33. The last row's value goes unused, since that row leaves the loop early.
    const Case cases[] = {
        {2, 60, 63, 1},     // three up with a range of 2: clamped to 2 below
        {6, 68, 60, 2731},  // eight down with a one-octave span: folded to 4 below
        {12, 60, 72, 1},    // an octave within reach holds instead (checked below)
    };
    for (const auto& c : cases) {
        const std::vector<Note> notes{{0, 1000, c.from, 100}, {1000, 20000, c.to, 100}};
        const auto applied = Glide::apply(notes, {}, rate, config(GlideSamplePolicy::hold, c.range));
        ASSERT_TRUE(applied);
        if (c.range == 12) {
            EXPECT_EQ(applied->droppedNoteIndices.size(), 1u);
            // Twelve semitones in a range of 12 use the full upward bend, 8192 + 8191.
            EXPECT_EQ(bendOf(applied->glideEvents.back()), 16383);
            continue;
        }
        EXPECT_TRUE(applied->droppedNoteIndices.empty()) << c.range;
        EXPECT_EQ(applied->glideEvents.front(), (Control{1000, SampleTimeline::PitchBend{c.startBend}})) << c.range;
    }
}

TEST(SoloTrackGlideTest, ChainsEndAtGapsChordsAndOverlaps) {
    const auto hold = config(GlideSamplePolicy::hold);
    // A one-sample gap: nothing glides.
    EXPECT_FALSE(Glide::apply({{0, 1000, 60, 1}, {1001, 2000, 62, 1}}, {}, rate, hold));
    // Struck together with a third note, or under a third voice: nothing glides.
    EXPECT_FALSE(Glide::apply({{0, 100, 60, 1}, {50, 200, 62, 1}, {50, 200, 64, 1}}, {}, rate, hold));
    // The first note is still sounding at 1000, so a bend for the pair that meets there would pull
    // it along too.
    EXPECT_FALSE(Glide::apply({{0, 5000, 60, 1}, {100, 1000, 60, 1}, {1000, 2000, 62, 1}}, {}, rate, hold));
    // A repeated pitch never glides.
    EXPECT_FALSE(Glide::apply({{0, 1000, 60, 1}, {1000, 2000, 60, 1}}, {}, rate, hold));

    // A held chain that meets a gap returns to the centre at the held voice's end.
    const auto applied = Glide::apply({{0, 1000, 60, 1}, {1000, 2000, 62, 1}, {2001, 3000, 64, 1}}, {}, rate, hold);
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->glideEvents.back(), (Control{2000, SampleTimeline::PitchBend{8192}}));
    EXPECT_EQ(applied->notes[0].offSample, 2000u);

    // The walk emits nothing after the last pair: a held glide stays bent.
    const auto last = Glide::apply({{0, 1000, 60, 1}, {1000, 9000, 62, 1}}, {}, rate, hold);
    EXPECT_NE(bendOf(last->glideEvents.back()), 8192);
}

TEST(SoloTrackGlideTest, RetriggerChainsCutTheEarlierVoices) {
    // Three legato notes under retrigger: each earlier note ends where the next one starts.
    const std::vector<Note> notes{{0, 1500, 60, 1}, {1000, 2500, 64, 1}, {2000, std::nullopt, 67, 1}};
    // 0.01 ms at 48000 Hz is 0.48 of a sample, less than one whole step.
    const auto applied = Glide::apply(notes, {}, rate, config(GlideSamplePolicy::retrigger, 12, 0.01));
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->notes[0].offSample, 1000u);
    EXPECT_EQ(applied->notes[1].offSample, 2000u);
    EXPECT_EQ(applied->notes[2].offSample, std::nullopt);
    // Too short to ramp: the start bend, then the centre one sample later.
    EXPECT_EQ(applied->glideEvents[0], (Control{1000, SampleTimeline::PitchBend{Glide::bend14(-4, 12)}}));
    EXPECT_EQ(applied->glideEvents[1], (Control{1001, SampleTimeline::PitchBend{8192}}));
    // Strictly increasing sample positions mean that no two bends compete at the same moment, even
    // where one glide follows another.
    for (std::size_t e = 1; e < applied->glideEvents.size(); ++e)
        EXPECT_LT(applied->glideEvents[e - 1].sample, applied->glideEvents[e].sample);
}

TEST(SoloTrackGlideTest, PortamentoControllers) {
    const std::vector<Note> notes{{0, 24000, 60, 100}, {24000, 48000, 62, 90}};
    const auto hold = config(GlideSamplePolicy::hold);
    // Controller 65 switches glide off below 64, whatever the config says. In the next call it is
    // on, but controller 5 at 0 leaves no time to glide, with the same outcome.
    EXPECT_FALSE(Glide::apply(notes, {{0, SampleTimeline::CC{65, 63}}}, rate, hold));
    EXPECT_FALSE(Glide::apply(notes, {{10, SampleTimeline::CC{65, 64}}, {20, SampleTimeline::CC{5, 0}}}, rate, hold));
    // Controller 5 at 127 makes a 2000 ms glide (96000 samples, cut at the note's end).
    const auto slow = Glide::apply(notes, {{0, SampleTimeline::CC{65, 127}}, {0, SampleTimeline::CC{5, 127}}}, rate,
                                   hold);
    ASSERT_TRUE(slow);
    // From 24000 the full 96000 samples would run to 120000, far beyond the note's end.
    EXPECT_EQ(slow->glideEvents.back().sample, 48000u);
    // After the pair's start the controllers do not count yet.
    EXPECT_TRUE(Glide::apply(notes, {{24001, SampleTimeline::CC{65, 0}}}, rate, hold));

    const auto none = std::optional<uint8_t>();
    EXPECT_FALSE(Glide::effectiveConfig(hold, uint8_t{63}, none));
    EXPECT_FALSE(Glide::effectiveConfig(hold, uint8_t{64}, uint8_t{0}));
    EXPECT_EQ(Glide::effectiveConfig(hold, uint8_t{64}, uint8_t{127})->timeMs, 2000);
    // Without a value for controller 65, controller 5 is ignored and the config comes back
    // unchanged.
    EXPECT_EQ(Glide::effectiveConfig(hold, none, uint8_t{0}), hold);
    // A time of 0 ms gives controller 5 nothing to scale against, so the time per semitone stays
    // at 20.
    const auto adaptiveZero = config(GlideSamplePolicy::hold, 12, 0, Curve::linear, true, 20);
    EXPECT_EQ(Glide::effectiveConfig(adaptiveZero, uint8_t{100}, uint8_t{64})->timePerSemitoneMs, 20);
    const auto adaptive = config(GlideSamplePolicy::hold, 12, 100, Curve::linear, true, 20);
    // Controller 5 at 1 means 2000 / 127 = 15.748 ms. Against the configured 100 ms that is a
    // factor of 0.15748, and 20 times it is 3.1496.
    EXPECT_NEAR(Glide::effectiveConfig(adaptive, uint8_t{100}, uint8_t{1})->timePerSemitoneMs, 3.149, 1e-3);
    // A zero time rules out a fixed-time glide but not an adaptive one, whose length comes from
    // the interval.
    EXPECT_FALSE(Glide::effectiveConfig(config(GlideSamplePolicy::hold, 12, 0), none, none));
    EXPECT_TRUE(Glide::effectiveConfig(adaptiveZero, none, none));
    EXPECT_TRUE(Glide::isGlideCCOn(64));
    EXPECT_FALSE(Glide::isGlideCCOn(63));
    EXPECT_NEAR(Glide::glideTimeMs(64), 1007.87, 0.01);
}

TEST(SoloTrackGlideTest, BendArithmetic) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // The bend is symmetric around 8192, so the lowest value is 1 and not 0: 8192 - 8191. Reading
    // back a 0 is clamped to the full downward range further down.
    EXPECT_EQ(Glide::bend14(-24, 12), 1);
    EXPECT_EQ(Glide::bend14(24, 12), 16383);
    EXPECT_EQ(Glide::bend14(0.5, 0), 8192);
    EXPECT_EQ(Glide::bend14(nan, 12), 8192);
    EXPECT_EQ(Glide::bend14(-2, 12), 6827);
    EXPECT_DOUBLE_EQ(Glide::semitones(16383, 2), 2);
    EXPECT_DOUBLE_EQ(Glide::semitones(0, 2), -2);
    EXPECT_EQ(Glide::semitones(9000, inf), 0);
    struct Fold {
        double in, domain, out;
    };
    // A start outside the domain moves by whole octaves where the domain has room for them: -8 in
    // 6 goes up 12 to 4, and -13 in 12 goes up 24 to 11. A domain spanning less than an octave
    // clamps instead, so 3 in 2 gives 2. NaN or a zero domain gives 0.
    for (const auto& f : {Fold{3, 2, 2}, Fold{-8, 6, 4}, Fold{8, 6, -4}, Fold{1.5, 2, 1.5}, Fold{-13, 12, 11},
                          Fold{nan, 2, 0}, Fold{3, 0, 0}, Fold{30, 5, 5}})
        EXPECT_DOUBLE_EQ(Glide::foldStartSemitones(f.in, f.domain), f.out) << f.in << " " << f.domain;
    EXPECT_EQ(Glide::injectedBendDomain(config(GlideSamplePolicy::hold, 2.5)), 3);
    EXPECT_EQ(Glide::injectedBendDomain(config(GlideSamplePolicy::hold, 0)), 1);
    // Ease-out is 1 - (1 - 0.5)^2 = 0.75. The S curve is 3x^2 - 2x^3, so 0.25 gives 0.1875 -
    // 0.03125 = 0.15625.
    EXPECT_DOUBLE_EQ(Glide::curveProgress(0.5, Curve::easeOut), 0.75);
    EXPECT_DOUBLE_EQ(Glide::curveProgress(0.25, Curve::sCurve), 0.15625);
    EXPECT_DOUBLE_EQ(Glide::curveProgress(2, Curve::linear), 1);
    EXPECT_EQ(Glide::curveProgress(nan, Curve::linear), 0);
    const auto adaptive = config(GlideSamplePolicy::hold, 12, 80, Curve::linear, true, 60);
    // Twelve semitones at 60 ms each would be 720 ms and are capped at 500; a zero interval still
    // gets 10. An infinite interval falls back to the config's fixed 80 ms.
    EXPECT_EQ(Glide::timeMs(12, adaptive), 500);
    EXPECT_EQ(Glide::timeMs(0, adaptive), 10);
    EXPECT_EQ(Glide::timeMs(inf, adaptive), 80);
    // A note without an end counts as still sounding, so whatever follows it is legato.
    EXPECT_TRUE(Glide::isLegato(std::nullopt, 5));
    EXPECT_TRUE(Glide::isLegato(uint64_t{5}, 5));
    EXPECT_FALSE(Glide::isLegato(uint64_t{4}, 5));
}

TEST(SoloTrackGlideTest, Ramps) {
    using Step = Glide::RampStep;
    // With nothing to ramp, a single step at offset 0 carries the target. The same happens when
    // the time is under one sample (0.02 ms is 0.96 of one) or the rate is not positive.
    EXPECT_EQ(Glide::rampBetween(9000, 9000, 80, rate, Curve::linear), (std::vector<Step>{{0, 9000}}));
    EXPECT_EQ(Glide::rampBetween(8192, 9000, 0.02, rate, Curve::linear), (std::vector<Step>{{0, 9000}}));
    EXPECT_EQ(Glide::rampBetween(8192, 9000, 80, -1, Curve::linear), (std::vector<Step>{{0, 9000}}));
    // Two samples: one step of a whole sample each way.
    EXPECT_EQ(Glide::rampBetween(0, 100, 2, 1000, Curve::linear), (std::vector<Step>{{0, 0}, {2, 100}}));
    // 5000 ms is cut to 2000, or 96000 samples. That is split into 32 steps of 3000 samples, not
    // the 240 an 80 ms glide uses.
    const auto longest = Glide::ramp(16383, 5000, rate, Curve::easeOut);
    EXPECT_EQ(longest.size(), 33u);
    EXPECT_EQ(longest.back(), (Step{96000, 16383}));
    // Not finite: 80 ms.
    EXPECT_EQ(Glide::ramp(100, std::numeric_limits<double>::quiet_NaN(), rate, Curve::linear).back().offset, 3840u);
}

TEST(SoloTrackGlideTest, TextsCyclesAndApplicator) {
    EXPECT_EQ(Glide::preludeText(12), "<global> bend_up=1200 bend_down=-1200 bend_smooth=0\n");
    // The prelude is in cents and clamps the range to 1 to 24 semitones, hence 100 for 0.3 and
    // 2400 for 99. Fractions inside those limits survive: 2.5 gives 250, although
    // injectedBendDomain turns the same range into 3.
    EXPECT_EQ(Glide::preludeText(0.3), "<global> bend_up=100 bend_down=-100 bend_smooth=0\n");
    EXPECT_EQ(Glide::preludeText(99), "<global> bend_up=2400 bend_down=-2400 bend_smooth=0\n");
    EXPECT_EQ(Glide::preludeText(std::numeric_limits<double>::infinity()),
              "<global> bend_up=1200 bend_down=-1200 bend_smooth=0\n");
    EXPECT_EQ(Glide::preludeText(2.5), "<global> bend_up=250 bend_down=-250 bend_smooth=0\n");

    EXPECT_EQ(next(GlideSamplePolicy::retrigger), GlideSamplePolicy::automatic);
    EXPECT_EQ(next(GlideSamplePolicy::automatic), GlideSamplePolicy::hold);
    EXPECT_EQ(next(Curve::sCurve), Curve::easeOut);
    EXPECT_EQ(next(Curve::easeOut), Curve::linear);

    // The position is the share of the glide still to go, 1 - 20/80 = 0.75. It is 0 once the time
    // is over or when the glide has no length.
    EXPECT_DOUBLE_EQ(GlideRamp::position(20, 80), 0.75);
    EXPECT_EQ(GlideRamp::position(500, 80), 0);
    EXPECT_EQ(GlideRamp::position(-5, 80), 1);
    EXPECT_EQ(GlideRamp::position(5, 0), 0);

    struct Fixed : BendRangeApplicator {
        std::optional<double> value;
        std::optional<double> appliedRangeSemitones() const override { return value; }
    };
    // The applicator outlives this test, so the current one is kept and restored at the end.
    // EXPECT carries on after a failure, so a failed check does not skip the restore.
    const auto saved = Glide::bendRangeApplicator();
    Glide::setBendRangeApplicator(nullptr);
    EXPECT_EQ(Glide::effectiveBendRangeSemitones(), 2);
    auto fixed = std::make_shared<Fixed>();
    Glide::setBendRangeApplicator(fixed);
    EXPECT_EQ(Glide::effectiveBendRangeSemitones(), 2);
    // Changing the registered object is enough: the range is read from it on each query. A missing
    // applicator, a missing value and a negative one all give 2 semitones.
    fixed->value = 7;
    EXPECT_EQ(Glide::effectiveBendRangeSemitones(), 7);
    fixed->value = -1;
    EXPECT_EQ(Glide::effectiveBendRangeSemitones(), 2);
    Glide::setBendRangeApplicator(saved);
}

}  // namespace solo_track_glide_test
}  // namespace qarn
