/*
 * Checks how a few anchors grow into a series of controller points, and how anchors are read from
 * JSON. Between two anchors, points are placed on a grid whose step is the ticks per beat divided
 * by the density, and the curve sets their values. A point that would repeat the value before it
 * is left out, so results can be much shorter than the grid. Anchors given as bar and beat are
 * first turned into ticks with the time signature slots.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "EditFixtures.h"
#include "edit/CCInterpolator.h"
#include "platform/Json.h"

namespace qarn {
namespace {

using namespace CCInterpolator;
using Points = std::vector<ControllerPoint>;

using testing::fourFourSlots;

TEST(CCInterpolatorTest, CurvesBetweenTwoAnchors) {
    const std::vector<Anchor> anchors{Anchor(0, 0), Anchor(1920, 127)};
    struct Case {
        Curve curve;
        Points points;
    };
    // Values are rounded to the nearest integer. A quarter of the way along, linear gives 31.75
    // and so 32, easeIn squares the fraction (0.0625 * 127 is about 8), easeOut mirrors that
    // (0.4375 * 127 is about 56), and easeInOut follows 3t² - 2t³ (0.15625 * 127 is about 20).
    // Step holds its value until the next anchor, so its repeats vanish.
    const Case cases[] = {
        {Curve::linear, {{0, 0}, {480, 32}, {960, 64}, {1440, 95}, {1920, 127}}},
        {Curve::easeIn, {{0, 0}, {480, 8}, {960, 32}, {1440, 71}, {1920, 127}}},
        {Curve::easeOut, {{0, 0}, {480, 56}, {960, 95}, {1440, 119}, {1920, 127}}},
        {Curve::easeInOut, {{0, 0}, {480, 20}, {960, 64}, {1440, 107}, {1920, 127}}},
        {Curve::step, {{0, 0}, {1920, 127}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(interpolate(anchors, c.curve, Density::beat, 480), c.points) << toString(c.curve);
    // Given out of order, the same result.
    EXPECT_EQ(interpolate({Anchor(1920, 127), Anchor(0, 0)}, Curve::linear, Density::beat, 480),
              interpolate(anchors, Curve::linear, Density::beat, 480));
}

TEST(CCInterpolatorTest, DensityAndGridRestartsAtAnchors) {
    EXPECT_EQ(interpolate({Anchor(0, 0), Anchor(480, 120)}, Curve::linear, Density::sixteenth, 480),
              (Points{{0, 0}, {120, 30}, {240, 60}, {360, 90}, {480, 120}}));
    EXPECT_EQ(interpolate({Anchor(0, 0), Anchor(480, 120)}, Curve::linear, Density::eighth, 480),
              (Points{{0, 0}, {240, 60}, {480, 120}}));
    // The grid starts again at the anchor on 100, giving 580, 1060 and 1540. The next step, 2020,
    // would pass the last anchor, which is written at its own tick instead.
    EXPECT_EQ(interpolate({Anchor(0, 0), Anchor(100, 10), Anchor(2000, 100)}, Curve::linear, Density::beat, 480),
              (Points{{0, 0}, {100, 10}, {580, 33}, {1060, 55}, {1540, 78}, {2000, 100}}));
}

TEST(CCInterpolatorTest, RepeatsAndSharedTicks) {
    EXPECT_EQ(interpolate({Anchor(0, 64), Anchor(960, 64), Anchor(1920, 64)}, Curve::easeIn, Density::sixteenth, 480),
              (Points{{0, 64}}));
    // When no later anchor follows, the first of the anchors on a shared tick is kept. With a
    // later one, as below, the last of them wins and the curve starts from 90.
    EXPECT_EQ(interpolate({Anchor(480, 10), Anchor(480, 90)}, Curve::linear, Density::beat, 480), (Points{{480, 10}}));
    EXPECT_EQ(interpolate({Anchor(480, 10), Anchor(480, 90), Anchor(960, 30)}, Curve::linear, Density::beat, 480),
              (Points{{480, 90}, {960, 30}}));
    EXPECT_TRUE(interpolate({}, Curve::linear, Density::beat, 480).empty());
    EXPECT_EQ(interpolate({Anchor(7, 200)}, Curve::linear, Density::beat, 480), (Points{{7, 127}}));
}

TEST(CCInterpolatorTest, UnusableGridAndHugeSpans) {
    const std::vector<Anchor> anchors{Anchor(0, 0), Anchor(1920, 127)};
    // Three ticks per beat divided by 4 is 0 in whole numbers, and without a step there is no
    // grid, so the result is empty.
    EXPECT_TRUE(interpolate(anchors, Curve::linear, Density::sixteenth, 3).empty());
    EXPECT_TRUE(interpolate(anchors, Curve::linear, Density::beat, 0).empty());
    // The step is one tick, so 1921 positions are covered, but dropping repeats leaves one point
    // for each value from 0 to 127.
    EXPECT_EQ(interpolate(anchors, Curve::linear, Density::sixteenth, 4).size(), 128u);  // every tick, distinct values
    // A grid of 120 ticks would need about 35.8 million steps here, and the result is empty rather
    // than a shortened curve.
    EXPECT_TRUE(interpolate({Anchor(0, 0), Anchor(4294967295u, 127)}, Curve::linear, Density::sixteenth, 480).empty());
    // With 1048576 ticks per beat the same span takes only about 4096 steps, and both anchors come
    // through.
    const auto wide = interpolate({Anchor(0, 0), Anchor(4294967295u, 127)}, Curve::step, Density::beat, 1 << 20);
    EXPECT_EQ(wide, (Points{{0, 0}, {4294967295u, 127}}));
}

TEST(CCInterpolatorTest, AnchorsFromJson) {
    struct Case {
        const char* json;
        std::optional<Anchor> anchor;
    };
    // Bars and beats count from 0, so bar 1, beat 2 is 1920 + 960 = 2880. A fractional bar is
    // scaled first: 1.5 * 1920 + 480 = 3360. A tick takes priority over bar and beat. Negative
    // bars and beats are treated as 0, but a negative tick rejects the anchor. Bar 2236963 would
    // start at 4294968960, just past the largest 32-bit value.
    const Case cases[] = {
        {R"({"bar":1,"beat":2,"value":100})", Anchor(2880, 100)},
        {R"({"bar":1,"beat":0,"value":100})", Anchor(1920, 100)},
        {R"({"bar":1,"beat":-2,"value":100})", Anchor(1920, 100)},
        {R"({"bar":1,"beat":"2","value":100})", Anchor(1920, 100)},
        {R"({"bar":1.5,"beat":1,"value":1})", Anchor(3360, 1)},
        {R"({"tick":10,"bar":3,"value":5})", Anchor(10, 5)},
        {R"({"tick":10,"beat":3,"value":5})", Anchor(10, 5)},
        {R"({"startTick":33.9,"value":5})", Anchor(33, 5)},
        {R"({"tick":"5","startTick":6,"value":5})", Anchor(6, 5)},
        {R"({"bar":1})", std::nullopt},
        {R"({"value":300,"tick":0})", Anchor(0, 127)},
        {R"({"value":-3,"tick":0})", Anchor(0, 0)},
        {R"({"value":"3","tick":0})", std::nullopt},
        {R"({"value":3})", std::nullopt},
        {R"({"value":3,"bar":-2})", Anchor(0, 3)},
        {R"({"value":3,"tick":-1})", std::nullopt},
        {R"({"value":3,"tick":4294967296})", std::nullopt},
        {R"({"value":3,"tick":4294967296,"startTick":5})", std::nullopt},
        {R"({"value":3,"bar":2236963})", std::nullopt},  // past the 32-bit tick range
        {R"({"value":3,"bar":1,"beat":1e18})", std::nullopt},
        {R"({"value":true,"bar":true})", Anchor(1920, 1)},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Anchor::fromJson(json::parse(c.json), fourFourSlots, 480), c.anchor) << c.json;
}

TEST(CCInterpolatorTest, BeatsFollowTheTimeSignatureInForce) {
    // 4/4 for bar 0, then 6/8 (1440 ticks per bar, six beats of 240) from tick 1920.
    const std::vector<TimeSignatureSlot> changing{TimeSignatureSlot(0, 4, 4), TimeSignatureSlot(1920, 6, 8)};
    // A beat in 6/8 is 240 ticks, so beat 2 adds 480 to the bar's start at 1920.
    EXPECT_EQ(Anchor::fromJson(json::parse(R"({"bar":1,"beat":2,"value":9})"), changing, 480), Anchor(1920 + 480, 9));
    EXPECT_EQ(Anchor::fromJson(json::parse(R"({"bar":0,"beat":1,"value":9})"), changing, 480), Anchor(480, 9));
    // Without slots a bar has four beats.
    EXPECT_EQ(Anchor::fromJson(json::parse(R"({"bar":0,"beat":1,"value":9})"), {}, 480), Anchor(480, 9));
}

TEST(CCInterpolatorTest, Names) {
    const char* curves[] = {"linear", "step", "easeIn", "easeOut", "easeInOut"};
    // Names pair with allCurves by index and the loop runs to the size of allCurves, so a new
    // curve needs its name added to the array at the same position. The same holds for the
    // densities below.
    for (size_t i = 0; i < allCurves.size(); ++i) EXPECT_EQ(fromString<Curve>(curves[i]), allCurves[i]);
    const char* densities[] = {"beat", "eighth", "sixteenth"};
    for (size_t i = 0; i < allDensities.size(); ++i) EXPECT_EQ(fromString<Density>(densities[i]), allDensities[i]);
    EXPECT_EQ(fromString<Curve>("Linear"), std::nullopt);
    EXPECT_EQ(fromString<Density>("16th"), std::nullopt);
    // The divisor is the number of grid steps in a beat.
    EXPECT_EQ(divisor(Density::eighth), 2);
}

}  // namespace
}  // namespace qarn
