/*
 * Feeds pencil samples of tick, value and step into a Collector and checks the points it holds.
 * Consecutive samples are joined by linearly interpolated points spaced by the step, and a tick
 * written again loses its older point. Until finish is called the points stand in drawing order;
 * finish sorts them by tick and clamps the values to 0...1.
 */
#include <gtest/gtest.h>

#include "theory/PencilPathCollector.h"

namespace qarn {
namespace {

using PencilPathCollector::Collector;

struct PencilSample {
    uint32_t tick;
    float value;
    uint32_t step;
};

std::vector<std::pair<uint32_t, float>> pencilTicksAndValues(const std::vector<AutomationPoint>& points) {
    std::vector<std::pair<uint32_t, float>> result;
    for (const auto& p : points) result.emplace_back(p.tick, p.value);
    return result;
}

// A size mismatch ends this helper, which keeps the loop in bounds, but the calling test goes on.
// The values are interpolated floats, hence the tolerance.
void expectPencilPoints(const std::vector<AutomationPoint>& points,
                        const std::vector<std::pair<uint32_t, float>>& expected) {
    ASSERT_EQ(points.size(), expected.size());
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i].tick, expected[i].first) << i;
        EXPECT_NEAR(points[i].value, expected[i].second, 1e-6) << i;
        EXPECT_EQ(points[i].interpolation, AutomationPoint::Interpolation::linear) << i;
    }
}

TEST(PencilPathCollector, StrokesFillGapsAndKeepTheLatestPointPerTick) {
    struct Case {
        const char* name;
        std::vector<PencilSample> samples;
        std::vector<std::pair<uint32_t, float>> points;  // in drawing order, before finish
    };
    // Forward, the slope is 0.5 over 50 ticks, so tick 110 gets 0.5 + 0.1 = 0.6. Going backward,
    // the fill still runs upward in tick and the sample itself comes last. In the last case the
    // line from 0 to 40 replaces ticks 10 and 20, so 20 changes from 0.2 to 0.5 and moves behind
    // tick 0.
    const std::vector<Case> cases{
        {"one sample", {{100, 0.5f, 10}}, {{100, 0.5f}}},
        {"forward",
         {{100, 0.5f, 10}, {150, 1.0f, 10}},
         {{100, 0.5f}, {110, 0.6f}, {120, 0.7f}, {130, 0.8f}, {140, 0.9f}, {150, 1.0f}}},
        {"backward",
         {{150, 1.0f, 10}, {100, 0.5f, 10}},
         {{150, 1.0f}, {110, 0.6f}, {120, 0.7f}, {130, 0.8f}, {140, 0.9f}, {100, 0.5f}}},
        {"step 0 fills every tick", {{0, 0.0f, 0}, {4, 1.0f, 0}}, {{0, 0}, {1, 0.25f}, {2, 0.5f}, {3, 0.75f}, {4, 1}}},
        {"one step apart", {{0, 0.0f, 10}, {10, 1.0f, 10}}, {{0, 0}, {10, 1}}},
        {"a step past the gap", {{0, 0.0f, 10}, {7, 1.0f, 10}}, {{0, 0}, {7, 1}}},
        {"jitter ignored", {{200, 0.5f, 1}, {200, 0.505f, 1}}, {{200, 0.5f}}},
        {"a change applied", {{200, 0.5f, 1}, {300, 0.5f, 100}, {200, 0.52f, 100}}, {{300, 0.5f}, {200, 0.52f}}},
        {"a fill crosses earlier points",
         {{20, 0.2f, 10}, {0, 0.0f, 10}, {40, 1.0f, 10}},
         {{0, 0}, {10, 0.25f}, {20, 0.5f}, {30, 0.75f}, {40, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector collector(0.01f);
        EXPECT_TRUE(collector.isEmpty());
        for (const PencilSample& s : c.samples) collector.add(s.tick, s.value, s.step);
        expectPencilPoints(collector.points(), c.points);
    }
}

TEST(PencilPathCollector, JitterOnlyCountsOnTheTickJustWritten) {
    Collector collector(0.01f);
    collector.add(200, 0.5f, 1);
    collector.add(200, 0.502f, 1);
    collector.add(200, 0.52f, 1);
    expectPencilPoints(collector.points(), {{200, 0.52f}});
    // The new threshold applies from the next add: 0.9 - 0.52 = 0.38 is below 0.5, so the sample
    // is dropped.
    collector.valueChangeThreshold = 0.5f;
    collector.add(200, 0.9f, 1);
    expectPencilPoints(collector.points(), {{200, 0.52f}});
}

TEST(PencilPathCollector, FinishSortsClampsAndKeepsTheStroke) {
    Collector collector(0.01f);
    collector.add(150, 1.5f, 25);
    collector.add(100, -0.5f, 25);
    const auto& finished = collector.finish();
    expectPencilPoints(finished, {{100, 0}, {125, 0.5f}, {150, 1}});
    // The returned reference is the collector's own list, so a later add or reset changes what the
    // caller holds.
    EXPECT_EQ(&finished, &collector.points());
    // A further sample continues from the last point of the sorted list.
    collector.add(200, 0.0f, 25);
    EXPECT_EQ(pencilTicksAndValues(collector.points()).back(), (std::pair<uint32_t, float>{200, 0.0f}));
    // The new line starts at tick 150 with the clamped 1.0, so tick 175 gets 0.5. From the raw 1.5
    // it would be 0.75, and from tick 100, drawn last, it would be 0.
    EXPECT_EQ(collector.points()[3].tick, 175u);
    EXPECT_NEAR(collector.points()[3].value, 0.5f, 1e-6);
    collector.reset();
    EXPECT_TRUE(collector.isEmpty());
}

}  // namespace
}  // namespace qarn
