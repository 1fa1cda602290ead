/*
 * Checks generate, which turns a shape, period, value range, phase and duty into controller points
 * at even tick steps, and linePoints, which samples the same shapes between two given end values.
 * shapeFactor, the bare curve before scaling to a value range, is tested directly as well.
 * Expected values are looked up by tick through valueAt, so those checks do not depend on a
 * point's index. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "edit/CCWaveform.h"

namespace qarn {
namespace {

using namespace CCWaveform;

// The defaults span 0 to 127 with no phase shift and an even duty, so a test states only the
// settings it is about.
Config config(Shape shape, uint32_t period, uint8_t low = 0, uint8_t high = 127, double phase = 0, double duty = 0.5) {
    return Config(shape, period, low, high, phase, duty);
}

std::vector<uint32_t> ticksOf(const std::vector<ControllerPoint>& points) {
    std::vector<uint32_t> ticks;
    for (const auto& p : points) ticks.push_back(p.tick);
    return ticks;
}

// A missing tick returns 0, which could match an expected 0, so ADD_FAILURE marks the test as
// failed first. The ASSERT macros cannot be used here because they return without a value.
uint8_t valueAt(const std::vector<ControllerPoint>& points, uint32_t tick) {
    for (const auto& p : points)
        if (p.tick == tick) return p.value;
    ADD_FAILURE() << "no point at " << tick;
    return 0;
}

TEST(CCWaveformTest, ShapeNames) {
    const char* names[] = {"sine",   "square",  "sawtooth",  "triangle", "linear",
                           "easeIn", "easeOut", "easeInOut", "step",     "noise"};
    // Fatal on purpose: the loop indexes names by position in allShapes, so an eleventh shape
    // would read past the array.
    ASSERT_EQ(allShapes.size(), 10u);
    for (size_t i = 0; i < allShapes.size(); ++i) {
        EXPECT_EQ(toString(allShapes[i]), names[i]);
        EXPECT_EQ(fromString<Shape>(names[i]), allShapes[i]);
    }
    for (const char* bad : {"Sine", "ease-in", "easeinout", "", " sine"})
        EXPECT_EQ(fromString<Shape>(bad), std::nullopt);
}

TEST(CCWaveformTest, ConfigNormalises) {
    // Period 0 is raised to 1, the reversed limits 100 and 20 are put in order and duty 3 is held
    // at 1, but a negative phase is kept as given.
    const Config c(Shape::square, 0, 100, 20, -0.25, 3);
    EXPECT_EQ(c.periodTicks, 1u);
    EXPECT_EQ(c.minValue, 20);
    EXPECT_EQ(c.maxValue, 100);
    EXPECT_EQ(c.phase, -0.25);
    EXPECT_EQ(c.squareDuty, 1);
    // NaN compares false with everything, so a plain clamp would pass it on; here it has to end as
    // 0, like a duty below the range.
    EXPECT_EQ(Config(Shape::square, 5, 0, 1, 0, NAN).squareDuty, 0);
    EXPECT_EQ(Config(Shape::square, 5, 0, 1, 0, -1).squareDuty, 0);
}

TEST(CCWaveformTest, SineOverOnePeriod) {
    const auto points = generate(0, 1920, config(Shape::sine, 1920), 480);
    // The step is 1920 / 32 = 60, so the ticks run from 0 to 31 * 60 = 1860 and the end of the
    // span gets no point.
    ASSERT_EQ(points.size(), 32u);
    EXPECT_EQ(points.front().tick, 0u);
    EXPECT_EQ(points.back().tick, 1860u);
    EXPECT_EQ(points[1].tick, 60u);
    EXPECT_EQ(valueAt(points, 0), 64);  // 63.5 rounds away from zero
    // A quarter of the period is the crest of the sine and three quarters, tick 1440, its trough.
    EXPECT_EQ(valueAt(points, 480), 127);
    EXPECT_EQ(valueAt(points, 1440), 0);
    // A later start only moves the ticks.
    EXPECT_EQ(generate(1000, 1920, config(Shape::sine, 1920), 480).front(), (ControllerPoint{1000, 64}));
}

TEST(CCWaveformTest, StepsPerFamily) {
    struct Case {
        Shape shape;
        uint32_t period;
        uint32_t duration;
        int64_t tpq;
        size_t count;
        uint32_t step;
    };
    const Case cases[] = {
        {Shape::sine, 20, 40, 480, 40, 1},            // 20 / 32 rounds down to 0, raised to 1
        {Shape::triangle, 3840, 3840, 480, 32, 120},  // 32 per period
        {Shape::linear, 1920, 1920, 480, 16, 120},    // a sixteenth; the end tick gets no point
        {Shape::easeInOut, 7, 960, 480, 8, 120},      // the period plays no part for ramps
        {Shape::linear, 1920, 10, 3, 10, 1},          // tpq below 4: every tick
        {Shape::step, 1920, 3840, 480, 8, 480},       // one per quarter note
        {Shape::noise, 1920, 481, 480, 2, 480},
    };
    for (const Case& c : cases) {
        const auto points = generate(0, c.duration, config(c.shape, c.period), c.tpq);
        // Stops the test on a wrong count, before points[1] is read below.
        ASSERT_EQ(points.size(), c.count) << toString(c.shape);
        if (points.size() > 1) {
            EXPECT_EQ(points[1].tick - points[0].tick, c.step) << toString(c.shape);
        }
    }
}

TEST(CCWaveformTest, LinearRampAndEases) {
    const auto linear = generate(0, 1920, config(Shape::linear, 1920, 0, 120), 480);
    ASSERT_EQ(linear.size(), 16u);
    EXPECT_EQ(linear.back().tick, 1800u);
    EXPECT_EQ(valueAt(linear, 0), 0);
    EXPECT_EQ(valueAt(linear, 960), 60);
    // Tick 1800 is 0.9375 of the way along 1920, and 120 * 0.9375 = 112.5.
    EXPECT_EQ(valueAt(linear, 1800), 113);  // 112.5 away from zero
    const auto easeIn = generate(0, 1920, config(Shape::easeIn, 1920, 0, 100), 480);
    // Half way, the squared curve gives 0.5 * 0.5 = 0.25 of the range; easeOut mirrors it with
    // 0.75.
    EXPECT_EQ(valueAt(easeIn, 960), 25);
    const auto easeOut = generate(0, 1920, config(Shape::easeOut, 1920, 0, 100), 480);
    EXPECT_EQ(valueAt(easeOut, 960), 75);
    const auto easeInOut = generate(0, 1920, config(Shape::easeInOut, 1920, 0, 100), 480);
    EXPECT_EQ(valueAt(easeInOut, 960), 50);
    EXPECT_EQ(valueAt(easeInOut, 480), 16);  // 15.625
}

TEST(CCWaveformTest, SquareDuty) {
    const auto quarter = generate(0, 3840, config(Shape::square, 1920, 10, 90, 0, 0.25), 480);
    // The high part is half-open: with duty 0.25 the point at tick 420 is still 90 and the one at
    // tick 480 is already 10.
    for (const auto& p : quarter) EXPECT_EQ(p.value, p.tick % 1920 < 480 ? 90 : 10) << p.tick;
    // At the extremes the square is flat: duty 0 is not high even on the first tick of the period,
    // and duty 1 is never low.
    for (const auto& p : generate(0, 1920, config(Shape::square, 1920, 10, 90, 0, 0), 480)) EXPECT_EQ(p.value, 10);
    for (const auto& p : generate(0, 1920, config(Shape::square, 1920, 10, 90, 0, 1), 480)) EXPECT_EQ(p.value, 90);
}

TEST(CCWaveformTest, SawtoothTrianglePhase) {
    const auto saw = generate(0, 1920, config(Shape::sawtooth, 1920, 0, 100), 480);
    EXPECT_EQ(valueAt(saw, 0), 0);
    EXPECT_EQ(valueAt(saw, 960), 50);
    const auto half = generate(0, 1920, config(Shape::sawtooth, 1920, 0, 100, 0.5), 480);
    EXPECT_EQ(valueAt(half, 0), 50);  // starts mid-rise
    // The phase is added to the position: 960 / 1920 + 0.5 = 1, whose fraction is 0, so the
    // sawtooth has just dropped to its minimum.
    EXPECT_EQ(valueAt(half, 960), 0);
    const auto tri = generate(0, 1920, config(Shape::triangle, 1920, 0, 100), 480);
    EXPECT_EQ(valueAt(tri, 0), 0);
    EXPECT_EQ(valueAt(tri, 960), 100);
    EXPECT_EQ(valueAt(tri, 480), 50);
    // A negative phase keeps its sign in the fraction: values fall below the minimum, held at 0.
    const auto negative = generate(0, 1920, config(Shape::sawtooth, 1920, 20, 100, -0.5), 480);
    EXPECT_EQ(valueAt(negative, 0), 0);     // 20 - 40 limited at 0
    EXPECT_EQ(valueAt(negative, 480), 0);   // k = -0.25 gives 20 - 20
    EXPECT_EQ(valueAt(negative, 960), 20);  // k = 0
    EXPECT_EQ(valueAt(negative, 1440), 40);
}

TEST(CCWaveformTest, StepAndNoise) {
    // Step stays at the lower limit throughout; the upper limit 90 has no effect.
    for (const auto& p : generate(0, 3840, config(Shape::step, 1920, 33, 90), 480)) EXPECT_EQ(p.value, 33);
    const auto noise = generate(0, 480 * 200, config(Shape::noise, 1920, 30, 40), 480);
    ASSERT_EQ(noise.size(), 200u);
    // Even draws from the 11 values 30 to 40 would almost never give 200 equal points, so a single
    // value throughout means the source is stuck.
    bool varied = false;
    for (const auto& p : noise) {
        EXPECT_GE(p.value, 30);
        EXPECT_LE(p.value, 40);
        varied = varied || p.value != noise.front().value;
    }
    EXPECT_TRUE(varied);
    for (int i = 0; i < 1000; ++i) {
        // Asks for the bare factor, since rounding to whole values could hide one slightly outside
        // 0 to 1.
        const double f = shapeFactor(Shape::noise, 0, 0, 0);
        ASSERT_GE(f, 0.0);
        ASSERT_LE(f, 1.0);
    }
}

TEST(CCWaveformTest, EmptyAndBoundedSpans) {
    EXPECT_TRUE(generate(0, 0, config(Shape::sine, 1920), 480).empty());
    // Step and noise take their spacing from the ticks per quarter, so zero or a negative number
    // leaves no usable step and no points.
    EXPECT_TRUE(generate(0, 1920, config(Shape::step, 1920), 0).empty());
    EXPECT_TRUE(generate(0, 1920, config(Shape::noise, 1920), -480).empty());
    EXPECT_EQ(generate(0, 10, config(Shape::linear, 1920), 0).size(), 10u);  // ramps fall back to 1
    // A span reaching past the 32-bit range keeps only the ticks inside it.
    const auto tail = generate(4294967295u - 100, 1000, config(Shape::step, 1), 40);
    // The next tick would be 4294967275 + 40 = 4294967315, past the 32-bit maximum of 4294967295;
    // it must end the list, not wrap round to a small tick.
    EXPECT_EQ(ticksOf(tail), (std::vector<uint32_t>{4294967195u, 4294967235u, 4294967275u}));
    // More points than any controller lane should hold is refused, not allocated.
    EXPECT_TRUE(generate(0, 4294967295u, config(Shape::sine, 1), 480).empty());
    // With a step of 1 the number of points equals the duration, so this span holds exactly the
    // limit, which is still accepted.
    EXPECT_EQ(generate(0, maxControllerPoints, config(Shape::sine, 1), 480).size(), maxControllerPoints);
}

TEST(CCWaveformTest, LinePoints) {
    const auto identity = [](float v) { return v; };
    const auto line = linePoints(0, 1000, 300, Shape::linear, 0, 100, 0.5, identity);
    // The end tick is added even though it is off the grid of 300: after 900 comes 1000, so the
    // line reaches its final value.
    ASSERT_EQ(line.size(), 5u);
    const uint32_t ticks[] = {0, 300, 600, 900, 1000};
    const float values[] = {0, 30, 60, 90, 100};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(line[i].first, ticks[i]);
        EXPECT_FLOAT_EQ(line[i].second, values[i]);
    }
    // Periodic shapes make one period over the line: the sawtooth falls back at the end.
    const auto saw = linePoints(0, 100, 50, Shape::sawtooth, 10, 20, 0.5, identity);
    ASSERT_EQ(saw.size(), 3u);
    EXPECT_FLOAT_EQ(saw[1].second, 15);
    EXPECT_FLOAT_EQ(saw[2].second, 10);
    const auto sine = linePoints(0, 100, 100, Shape::sine, 0, 100, 0.5, identity);
    // A full period returns to the middle of 0 to 100. The tolerance is needed because the sine of
    // a full turn is not exactly 0 in floating point.
    EXPECT_NEAR(sine.back().second, 50, 1e-4);

    // The clamp applies to every computed value, not to the single point of an empty line.
    const auto capped = linePoints(0, 100, 50, Shape::linear, 0, 200, 0.5, [](float v) { return std::min(v, 127.f); });
    EXPECT_FLOAT_EQ(capped.back().second, 127);
    const auto single = linePoints(50, 50, 10, Shape::linear, 300, 0, 0.5, [](float) { return 0.f; });
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].first, 50u);
    EXPECT_FLOAT_EQ(single[0].second, 300);

    // A step of 0 would never advance, and an end before the start leaves no line to sample; both
    // give an empty result.
    EXPECT_TRUE(linePoints(0, 1000, 0, Shape::linear, 0, 1, 0.5, identity).empty());
    EXPECT_TRUE(linePoints(10, 5, 1, Shape::linear, 0, 1, 0.5, identity).empty());
    // In 32 bits, 4294967294 plus this step would wrap to 4294967293 and move backwards; the line
    // must still consist of just its two ends.
    EXPECT_EQ(linePoints(4294967294u, 4294967295u, 4294967295u, Shape::linear, 0, 1, 0.5, identity).size(), 2u);
    // A step of 1 over the whole tick range would need more than four billion points, so the
    // result is empty.
    EXPECT_TRUE(linePoints(0, 4294967295u, 1, Shape::linear, 0, 1, 0.5, identity).empty());
}

TEST(CCWaveformTest, ShapeFactorTable) {
    // After the shape come the position along a ramp, the position k in periods, and the duty.
    // Periodic shapes read k, ramps read the first, which is why linear below ignores k = 9.
    EXPECT_DOUBLE_EQ(shapeFactor(Shape::sine, 0, 0.25, 0.5), 1);
    EXPECT_DOUBLE_EQ(shapeFactor(Shape::sine, 0, 1.25, 0.5), 1);  // k itself, not its fraction
    EXPECT_DOUBLE_EQ(shapeFactor(Shape::square, 0, 0.3, 0.25), 0);
    EXPECT_DOUBLE_EQ(shapeFactor(Shape::square, 0, 2.2, 0.25), 1);
    EXPECT_DOUBLE_EQ(shapeFactor(Shape::sawtooth, 0, 1.75, 0), 0.75);
    EXPECT_DOUBLE_EQ(shapeFactor(Shape::sawtooth, 0, -0.25, 0), -0.25);
    EXPECT_DOUBLE_EQ(shapeFactor(Shape::triangle, 0, 0.5, 0), 1);
    EXPECT_DOUBLE_EQ(shapeFactor(Shape::linear, 0.3, 9, 0), 0.3);
    EXPECT_DOUBLE_EQ(shapeFactor(Shape::easeIn, 0.5, 0, 0), 0.25);
    EXPECT_DOUBLE_EQ(shapeFactor(Shape::easeOut, 0.5, 0, 0), 0.75);
    // This equals t * t * (3 - 2 * t) at t = 0.25: 0.0625 * 2.5 = 0.15625.
    EXPECT_DOUBLE_EQ(shapeFactor(Shape::easeInOut, 0.25, 0, 0), 0.15625);
    EXPECT_DOUBLE_EQ(shapeFactor(Shape::step, 0.9, 0.9, 0), 0);
}

}  // namespace
}  // namespace qarn
