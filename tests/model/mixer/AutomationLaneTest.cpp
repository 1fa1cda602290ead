/*
 * Exercises the editing operations on a lane's points and the lane's JSON form. Normalising brings
 * points into tick order, within their domain and one per tick, and merging a new run yields
 * points in that same form. Interpolation and gap filling work on a straight line whatever the
 * points' own interpolation says. Storage is separate from this: a lane is written and read with
 * its points exactly as they stand.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/mixer/AutomationLane.h"
#include "platform/Json.h"

namespace qarn {
namespace {

using I = AutomationPoint::Interpolation;
using Points = std::vector<AutomationPoint>;

AutomationPoint pt(std::uint32_t tick, float value, I interpolation = I::linear) {
    return {tick, value, interpolation};
}

std::vector<std::uint32_t> ticksOf(const Points& points) {
    std::vector<std::uint32_t> ticks;
    for (const auto& p : points) ticks.push_back(p.tick);
    return ticks;
}

TEST(AutomationLaneTest, NormalizedSortsClampsAndKeepsTheLastPerTick) {
    EXPECT_TRUE(AutomationLane::normalized({}, AutomationValueDomain::normalized01).empty());
    const Points in{pt(960, 0.2f), pt(0, 0.5f, I::step), pt(960, 0.9f)};
    // The later of the two points at tick 960 wins by input order, so sorting must not lose that
    // order. The step setting travels with its point.
    EXPECT_EQ(AutomationLane::normalized(in, AutomationValueDomain::normalized01),
              (Points{pt(0, 0.5f, I::step), pt(960, 0.9f)}));
    // The decibel domain runs from -120 to 6, so 12 becomes 6 and -300 becomes -120.
    EXPECT_EQ(AutomationLane::normalized(Points{pt(1, 12), pt(0, -300)}, AutomationValueDomain::volumeDb),
              (Points{pt(0, -120), pt(1, 6)}));
    EXPECT_EQ(AutomationLane::normalized(Points{pt(5, -1)}, AutomationValueDomain::normalized01), (Points{pt(5, 0)}));
}

TEST(AutomationLaneTest, MergedBySpanReplacement) {
    const Points existing{pt(0, 0.1f), pt(480, 0.2f), pt(960, 0.3f), pt(1440, 0.4f)};
    // The new run may arrive unsorted; its span is taken from its lowest and highest tick, here
    // 480 to 960, both included.
    const auto merged = AutomationLane::mergedBySpanReplacement(existing, Points{pt(960, 0.8f), pt(480, 0.7f)},
                                                                AutomationValueDomain::normalized01);
    EXPECT_EQ(merged, (Points{pt(0, 0.1f), pt(480, 0.7f), pt(960, 0.8f), pt(1440, 0.4f)}));

    // The span covers everything between the new run's ends, not only its own ticks.
    const auto wide = AutomationLane::mergedBySpanReplacement(existing, Points{pt(1500, 0.5f), pt(100, 0.6f)},
                                                              AutomationValueDomain::normalized01);
    EXPECT_EQ(ticksOf(wide), (std::vector<std::uint32_t>{0, 100, 1500}));

    const Points unsorted{pt(960, 2), pt(0, 0.5f)};
    // An empty run replaces nothing, yet the existing points still come back sorted and clamped.
    EXPECT_EQ(AutomationLane::mergedBySpanReplacement(unsorted, {}, AutomationValueDomain::normalized01),
              (Points{pt(0, 0.5f), pt(960, 1)}));

    // New points on one tick leave the last of them.
    EXPECT_EQ(AutomationLane::mergedBySpanReplacement({}, Points{pt(10, 0.1f), pt(10, 0.2f)},
                                                      AutomationValueDomain::normalized01),
              (Points{pt(10, 0.2f)}));
}

TEST(AutomationLaneTest, Interpolate) {
    const Points points{pt(100, 0, I::step), pt(200, 1, I::step), pt(400, 0)};
    EXPECT_FALSE(AutomationLane::interpolate(0, {}).has_value());
    // There is no value outside the first and last tick; the end values are not extended.
    EXPECT_FALSE(AutomationLane::interpolate(99, points).has_value());
    EXPECT_FALSE(AutomationLane::interpolate(401, points).has_value());
    // A tick that has a point returns that point with its own interpolation, while a computed one
    // comes back as linear.
    EXPECT_EQ(AutomationLane::interpolate(200, points), pt(200, 1, I::step));
    // Between a step point and the next the result is still on the straight line.
    EXPECT_EQ(AutomationLane::interpolate(150, points), pt(150, 0.5f));
    EXPECT_EQ(AutomationLane::interpolate(300, points), pt(300, 0.5f));
    EXPECT_EQ(AutomationLane::interpolate(400, points), pt(400, 0));
}

TEST(AutomationLaneTest, GapPoints) {
    // Ticks are counted in steps from the lower end, and neither end is returned: 200 and 300, but
    // not 400. The values follow the line, so tick 200 gets 0.3 * 100 / 300 = 0.1.
    const auto gap = AutomationLane::interpolateGapPoints(pt(100, 0, I::step), pt(400, 0.3f, I::step), 100);
    ASSERT_TRUE(gap.has_value());
    ASSERT_EQ(gap->size(), 2u);
    EXPECT_EQ((*gap)[0].tick, 200u);
    EXPECT_NEAR((*gap)[0].value, 0.1f, 1e-6f);
    EXPECT_EQ((*gap)[0].interpolation, I::linear);
    EXPECT_EQ((*gap)[1].tick, 300u);
    EXPECT_NEAR((*gap)[1].value, 0.2f, 1e-6f);
    // The ends may be given in either order.
    EXPECT_EQ(AutomationLane::interpolateGapPoints(pt(400, 0.3f), pt(100, 0), 100), gap);

    const Points none;
    struct Case {
        std::uint32_t a, b, step;
    };
    for (const Case& c :
         {Case{100, 400, 300}, Case{100, 400, 1000}, Case{100, 100, 1}, Case{100, 400, 0}, Case{100, 101, 1}}) {
        // The result is compared with an empty vector and not with nullopt: having no room for a
        // point is a normal answer, while nullopt is a refusal.
        EXPECT_EQ(AutomationLane::interpolateGapPoints(pt(c.a, 0), pt(c.b, 1), c.step), none) << c.a << " " << c.step;
    }
    // The last gap may be shorter than the step, here from 9 to 10.
    const auto odd = AutomationLane::interpolateGapPoints(pt(0, 0), pt(10, 1), 3);
    EXPECT_EQ(ticksOf(*odd), (std::vector<std::uint32_t>{3, 6, 9}));
}

TEST(AutomationLaneTest, GapPointsNearTheTopOfTheTickRangeDoNotWrap) {
    const std::uint32_t top = 4294967295u;
    // lo + step would wrap in 32 bits and look like a fitting tick.
    EXPECT_EQ(AutomationLane::interpolateGapPoints(pt(top - 10, 0), pt(top, 1), 4000000000u), Points{});
    // After top - 2 the next tick would wrap to 1 in 32 bits, below the upper end, and counting
    // would go on.
    const auto near = AutomationLane::interpolateGapPoints(pt(top - 10, 0), pt(top, 1), 4);
    EXPECT_EQ(ticksOf(*near), (std::vector<std::uint32_t>{top - 6, top - 2}));
    const auto big = AutomationLane::interpolateGapPoints(pt(0, 0), pt(top, 1), 2000000000u);
    EXPECT_EQ(ticksOf(*big), (std::vector<std::uint32_t>{2000000000u, 4000000000u}));
}

TEST(AutomationLaneTest, GapPointsRefuseHugeCounts) {
    const std::uint32_t top = 4294967295u;
    // This would need 4294967294 points, so the request is refused before any such list is built.
    EXPECT_FALSE(AutomationLane::interpolateGapPoints(pt(0, 0), pt(top, 1), 1).has_value());
    // Ends N ticks apart with step 1 have N - 1 ticks between them, so the cap plus 1 gives
    // exactly the permitted number and one tick more is refused.
    const std::uint32_t atCap = static_cast<std::uint32_t>(AutomationLane::maxGapPoints) + 1;
    const auto full = AutomationLane::interpolateGapPoints(pt(0, 0), pt(atCap, 1), 1);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->size(), AutomationLane::maxGapPoints);
    EXPECT_FALSE(AutomationLane::interpolateGapPoints(pt(0, 0), pt(atCap + 1, 1), 1).has_value());
}

TEST(AutomationLaneTest, JsonRoundTripAndStrictness) {
    // The points are out of order here, so sorting them on either side of the round trip would
    // break the equality below.
    AutomationLane lane{
        UUID::random(), AutomationTarget::effectMix(UUID::random()), {pt(960, 0.9f), pt(0, 0.1f, I::step)}, true, 3};
    const Json j = lane.toJson();
    EXPECT_EQ(j.size(), 5u);
    const AutomationLane back = AutomationLane::fromJson(json::parse(json::write(j)));
    EXPECT_EQ(back, lane);
    EXPECT_EQ(back.points.front().tick, 960u);  // kept as stored, not normalised

    for (const char* key : {"id", "target", "points", "isMuted", "colorIndex"}) {
        Json missing = j;
        missing.erase(key);
        EXPECT_THROW(AutomationLane::fromJson(missing), JsonError) << key;
    }
    Json badPoint = j;
    // One unknown interpolation name fails the whole lane; the bad point is not dropped.
    badPoint["points"][1]["interpolation"] = "ramp";
    EXPECT_THROW(AutomationLane::fromJson(badPoint), JsonError);

    AutomationLane other = lane;
    other.colorIndex = 4;
    EXPECT_NE(other, lane);
    other = lane;
    other.id = UUID::random();
    EXPECT_NE(other, lane);
    EXPECT_FALSE(AutomationLane{}.isMuted);
    EXPECT_EQ(AutomationLane{}.colorIndex, 0);
}

}  // namespace
}  // namespace qarn
