/*
 * Checks the pitch shifter stage by stage on synthetic input whose results can be worked out by
 * hand. Pitch frames go into plan, which turns voiced frames into anchors and lays marks through
 * the range; bendAt and targetMidi turn an overlay into a target pitch curve; render takes the
 * plan, the source and the overlay and returns samples for the range alone. Frame times are in
 * seconds, while anchors, marks and ranges count samples at 48 kHz, so one period of 200 Hz is 240
 * samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/sources/PitchPSOLA.h"

namespace qarn {
namespace {

using PitchPSOLA::Anchor;
using PitchPSOLA::Overlay;
using PitchPSOLA::SampleRange;

HumFrame psolaFrame(double time, double hz, bool voiced = true) {
    // The pitch number follows from hz (440 Hz gives 69, 220 Hz gives 57). At 0 Hz it is set to 0,
    // because log2(0) would give minus infinity.
    return HumFrame{time, hz, hz > 0 ? 69 + 12 * std::log2(hz / 440) : 0, 0.1f, 0.9, voiced};
}

// Voiced frames of one pitch every `step` seconds over [0, seconds).
std::vector<HumFrame> steadyFrames(double hz, double seconds, double step = 512.0 / 48000) {
    std::vector<HumFrame> out;
    for (double t = 0; t < seconds; t += step) out.push_back(psolaFrame(t, hz));
    return out;
}

std::vector<float> psolaSine(double hz, std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = float(0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / 48000));
    return out;
}

TEST(PitchPSOLA, AnchorsAndPitchBetweenThem) {
    const std::vector<HumFrame> frames = {psolaFrame(0.00, 200), psolaFrame(0.01, 0, false), psolaFrame(0.02, 220)};
    const auto plan = PitchPSOLA::plan({0, 2000}, frames, 48000, 67);
    // The unvoiced frame leaves no anchor, and 0.02 s becomes sample 960.
    EXPECT_EQ(plan.anchors, (std::vector<Anchor>{{0, 200}, {960, 220}}));
    // Between anchors the pitch is linear in Hz: 200 + 20 × 480 / 960 = 210. Before the first and
    // after the last anchor the nearest anchor's value holds.
    EXPECT_EQ(plan.f0Hz(480), 210);
    EXPECT_EQ(plan.f0Hz(5000), 220);
    EXPECT_EQ(plan.f0Hz(-10), 200);
    // A fractional position is cut down to its whole sample first, so 479.9 reads as 479.
    EXPECT_DOUBLE_EQ(plan.f0Hz(479.9), 200 + 20.0 * 479 / 960);
    EXPECT_DOUBLE_EQ(plan.f0Midi(960), 69 + 12 * std::log2(0.5));
    EXPECT_EQ(plan.range, (SampleRange{0, 2000}));
    EXPECT_EQ(plan.centerMidi, 67);

    const auto none = PitchPSOLA::plan({0, 2000}, {psolaFrame(0.0, 0, false)}, 48000, 60);
    // With no anchors there is nothing to interpolate: the pitch is 0 Hz, and its logarithmic form
    // is minus infinity rather than a number that looks usable.
    EXPECT_EQ(none.f0Hz(10), 0.0);
    EXPECT_EQ(none.f0Midi(10), -INFINITY);
}

TEST(PitchPSOLA, SteadyRunPlacesMarksOnePeriodApart) {
    const auto plan = PitchPSOLA::plan({0, 2000}, steadyFrames(200, 0.05, 0.005), 48000, 55);
    // The next mark would be 2160, past the range end of 2000, although the frames go on to about
    // 2400.
    EXPECT_EQ(plan.marks, (std::vector<int64_t>{0, 240, 480, 720, 960, 1200, 1440, 1680, 1920}));
}

TEST(PitchPSOLA, FrameAtTheUpperBoundAnchorsButOpensNoRun) {
    // Range 0..<960: the frame at 960 is an anchor; the only frame inside is the one at 0.
    const std::vector<HumFrame> frames = {psolaFrame(0.0, 200, false), psolaFrame(0.02, 220)};
    const auto plan = PitchPSOLA::plan({0, 960}, frames, 48000, 60);
    EXPECT_EQ(plan.anchors, (std::vector<Anchor>{{960, 220}}));
    EXPECT_TRUE(plan.marks.empty());
}

TEST(PitchPSOLA, MarksContinueAcrossAnUnvoicedGap) {
    // Voiced 0..0.02 s, unvoiced 0.025...0.035 s, voiced again from 0.04 s, all at 200 Hz.
    std::vector<HumFrame> frames;
    // Frames 5 to 7 are the unvoiced ones, at samples 1200, 1440 and 1680.
    for (int i = 0; i <= 20; ++i) frames.push_back(psolaFrame(i * 0.005, 200, i <= 4 || i >= 8));
    const auto plan = PitchPSOLA::plan({0, 4800}, frames, 48000, 55);
    // back() below is undefined on an empty vector, so the test has to end here if there are no
    // marks.
    ASSERT_FALSE(plan.marks.empty());
    // Together with the last mark at 4560 this demands 20 marks without a hole, so 1200, 1440 and
    // 1680 carry marks although their frames are unvoiced.
    for (std::size_t i = 0; i < plan.marks.size(); ++i) EXPECT_EQ(plan.marks[i], int64_t(240 * i)) << i;
    // The second run starts at 1920 = 8 periods, so the chain is unbroken there.
    EXPECT_EQ(plan.marks.back(), 4560);
}

TEST(PitchPSOLA, NearestMarkPrefersTheLaterOnTies) {
    PitchPSOLA::Plan plan;
    plan.range = {100, 1000};
    // Without marks the answer falls back to the start of the range.
    EXPECT_EQ(plan.nearestMark(500), 100);
    plan.marks = {100, 340, 580};
    // 220 lies 120 samples from both 100 and 340, and the later one wins.
    EXPECT_EQ(plan.nearestMark(220), 340);  // half-way
    EXPECT_EQ(plan.nearestMark(219.9), 100);
    EXPECT_EQ(plan.nearestMark(221), 340);
    EXPECT_EQ(plan.nearestMark(5000), 580);
    EXPECT_EQ(plan.nearestMark(-50), 100);
}

TEST(PitchPSOLA, BendCurve) {
    const Overlay peak(0, 0, {{0.5, 2}});
    struct Case {
        double u, semis;
    };
    // The curve runs in straight lines from 0 at u = 0 through the point to 0 at u = 1, so u =
    // 0.25 is half-way up to 2. Outside 0 to 1 the bend is 0.
    for (const Case c : {Case{0.25, 1}, Case{0.5, 2}, Case{0.75, 1}, Case{0, 0}, Case{1, 0}, Case{-1, 0}, Case{2, 0}})
        EXPECT_DOUBLE_EQ(PitchPSOLA::bendAt(peak, c.u), c.semis) << c.u;
    // Evaluated in order of u.
    const Overlay unordered(0, 0, {{0.8, 1}, {0.2, -1}});
    // Sorted, the curve passes (0.2, -1) and (0.8, 1), which cross zero at 0.5. The absolute
    // tolerance is needed because a relative comparison against 0 would reject the smallest
    // rounding error.
    EXPECT_NEAR(PitchPSOLA::bendAt(unordered, 0.5), 0, 1e-12);
    EXPECT_DOUBLE_EQ(PitchPSOLA::bendAt(unordered, 0.1), -0.5);
    EXPECT_DOUBLE_EQ(PitchPSOLA::bendAt(unordered, 0.9), 0.5);
    // Two points at one u make a step.
    const Overlay step(0, 0, {{0.5, -1}, {0.5, 3}});
    // Exactly on the step the first point counts; just after it the line starts from the second
    // point's 3 and falls to 0 at u = 1.
    EXPECT_DOUBLE_EQ(PitchPSOLA::bendAt(step, 0.5), -1);
    EXPECT_DOUBLE_EQ(PitchPSOLA::bendAt(step, 0.5000001), 3 - 3 * (0.0000001 / 0.5));
    EXPECT_EQ(PitchPSOLA::bendAt(Overlay(), 0.5), 0);
}

TEST(PitchPSOLA, OverlayClampsStraightening) {
    EXPECT_EQ(Overlay(0, 1.7f, {}).straighten, 1.0f);
    EXPECT_EQ(Overlay(0, -0.2f, {}).straighten, 0.0f);
    // Identity is judged after clamping: -0.2 has become 0, so nothing is left to change.
    EXPECT_TRUE(Overlay(0, -0.2f, {}).isIdentity());
    EXPECT_FALSE(Overlay(1, 0, {}).isIdentity());
    // A bend point of zero semitones still counts as an edit; having points is enough.
    EXPECT_FALSE(Overlay(0, 0, {{0.5, 0}}).isIdentity());
}

TEST(PitchPSOLA, TargetCurve) {
    const Overlay overlay(2, 0.5f, {{0.5, 1}});
    const auto target = PitchPSOLA::targetMidi(overlay, 60, [](double u) { return 61 + u; });
    // bend + transposition + centre + (1 - straighten) × (source - centre)
    EXPECT_DOUBLE_EQ(target(0.5), 1 + 2 + 60 + 0.5 * 1.5);
    EXPECT_DOUBLE_EQ(target(0), 0 + 2 + 60 + 0.5 * 1.0);
    // Full straightening drops the source curve altogether: it gives 59.2 at u = 0.3, yet the
    // target is the centre. Both the overlay and the function are temporaries that end with this
    // statement, so the result can be called below only if it holds its own copies.
    const auto flat = PitchPSOLA::targetMidi(Overlay(0, 1, {}), 60, [](double u) { return 58 + 4 * u; });
    EXPECT_DOUBLE_EQ(flat(0.3), 60);
}

TEST(PitchPSOLA, RenderKeepsTheLengthAndPassesThroughWhatItCannotShift) {
    const std::vector<float> source = psolaSine(200, 4800);
    const auto plan = PitchPSOLA::plan({1000, 3000}, steadyFrames(200, 0.1), 48000, 55);
    // The length is that of the range, 3000 - 1000, not that of the source.
    EXPECT_EQ(PitchPSOLA::render(plan, source, Overlay(3, 0, {})).size(), 2000u);
    const auto empty = PitchPSOLA::plan({500, 500}, steadyFrames(200, 0.1), 48000, 55);
    EXPECT_TRUE(PitchPSOLA::render(empty, source, Overlay(3, 0, {})).empty());
    // No voiced frames: no anchors, the source comes back.
    std::vector<HumFrame> unvoiced = steadyFrames(200, 0.1);
    for (auto& f : unvoiced) f.voiced = false;
    const auto bare = PitchPSOLA::plan({1000, 3000}, unvoiced, 48000, 55);
    EXPECT_EQ(PitchPSOLA::render(bare, source, Overlay(3, 0, {})),
              std::vector<float>(source.begin() + 1000, source.begin() + 3000));
}

TEST(PitchPSOLA, IdentityRebuildsCloseToTheSource) {
    // A whole-sample period: grains land where they were taken.
    const std::vector<float> source = psolaSine(200, 9600);
    const auto plan = PitchPSOLA::plan({0, 9600}, steadyFrames(200, 0.2), 48000, 55);
    const auto out = PitchPSOLA::render(plan, source, Overlay());
    ASSERT_EQ(out.size(), source.size());
    double error = 0, energy = 0;
    // Two periods at either end are left out, where grains lack neighbours to overlap with.
    // Writing i + 480 < size avoids the unsigned wrap that size - 480 would give on a short
    // buffer.
    for (std::size_t i = 480; i + 480 < out.size(); ++i) {
        error += (out[i] - source[i]) * (out[i] - source[i]);
        energy += source[i] * source[i];
    }
    EXPECT_LT(error / energy, 1e-3);

    // A fractional period: marks one rounded period apart drift against the grain positions, so the
    // rebuild is shifted a little in time, but keeps the level.
    const std::vector<float> other = psolaSine(220, 9600);
    // The period is 48000 / 220 = 218.18 samples, so marks 218 apart lose about 0.18 sample per
    // period.
    const auto otherPlan = PitchPSOLA::plan({0, 9600}, steadyFrames(220, 0.2), 48000, 57);
    const auto rebuilt = PitchPSOLA::render(otherPlan, other, Overlay());
    double level = 0, sourceLevel = 0;
    for (std::size_t i = 480; i + 480 < rebuilt.size(); ++i) {
        level += rebuilt[i] * rebuilt[i];
        sourceLevel += other[i] * other[i];
    }
    EXPECT_NEAR(level / sourceLevel, 1, 0.05);
    // The difference shows that an identity overlay still goes through the resynthesis instead of
    // handing the source back.
    EXPECT_NE(rebuilt, other);
}

TEST(PitchPSOLA, TranspositionIsClampedToTheRatioRange) {
    const std::vector<float> source = psolaSine(200, 9600);
    const auto plan = PitchPSOLA::plan({0, 9600}, steadyFrames(200, 0.2), 48000, 55);
    // Equal output means that 30 semitones were cut to 24, a ratio of 4; below, -20 is cut to -12,
    // a ratio of 0.5.
    EXPECT_EQ(PitchPSOLA::render(plan, source, Overlay(30, 0, {})),
              PitchPSOLA::render(plan, source, Overlay(24, 0, {})));
    EXPECT_EQ(PitchPSOLA::render(plan, source, Overlay(-20, 0, {})),
              PitchPSOLA::render(plan, source, Overlay(-12, 0, {})));
    // Just inside the limit the value still matters, so the equalities above do not come from
    // render ignoring the overlay.
    EXPECT_NE(PitchPSOLA::render(plan, source, Overlay(23, 0, {})),
              PitchPSOLA::render(plan, source, Overlay(24, 0, {})));
}

TEST(PitchPSOLA, AbsurdFramesStayBounded) {
    const std::vector<float> source = psolaSine(200, 4800);
    // A tiny pitch (one grain longer than the range), a huge one (hop below a sample), and a frame
    // time far past the range: all finish and keep the length.
    for (double hz : {1e-6, 0.5, 1e7}) {
        std::vector<HumFrame> frames = steadyFrames(hz, 0.1);
        // 1e12 s is sample 4.8e16, far outside the range but still within int64_t.
        frames.push_back(psolaFrame(1e12, hz, false));
        const auto plan = PitchPSOLA::plan({0, 4800}, frames, 48000, 60);
        EXPECT_LE(plan.marks.size(), 4800u + 48000u) << hz;
        const auto out = PitchPSOLA::render(plan, source, Overlay(5, 0.5f, {{0.5, 1}}));
        EXPECT_EQ(out.size(), 4800u) << hz;
        // ASSERT ends the test at the first bad sample instead of reporting thousands of them.
        for (float v : out) ASSERT_TRUE(std::isfinite(v)) << hz;
    }
}

}  // namespace
}  // namespace qarn
