/*
 * Reads a lane's value at a tick and checks the result at the ends, between points and on
 * malformed input. The point to the left of the tick decides the shape: a linear one heads for the
 * next value, a step one holds its own. The last argument decides whether the end values apply at
 * and beyond the first and last point. Sampling must also run without touching the heap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "model/mixer/AutomationSampler.h"
#include "support/AllocationProbe.h"

namespace qarn {
namespace {

using I = AutomationPoint::Interpolation;
using Points = std::vector<AutomationPoint>;

TEST(AutomationSamplerTest, EndpointsAndSinglePoint) {
    EXPECT_FALSE(AutomationSampler::sample({}, 0, true).has_value());
    // A lone point is both ends at once. When ends are held its value applies everywhere;
    // otherwise there is no value, not even at tick 500 itself.
    const Points one{{500, 0.7f, I::linear}};
    for (std::uint32_t tick : {0u, 499u, 500u, 501u, 4294967295u}) {
        EXPECT_EQ(AutomationSampler::sample(one, tick, true), 0.7f) << tick;
        EXPECT_FALSE(AutomationSampler::sample(one, tick, false).has_value()) << tick;
    }
}

TEST(AutomationSamplerTest, ValuesPerInterpolation) {
    struct Case {
        Points points;
        std::uint32_t tick;
        bool holds;
        std::optional<float> expected;
    };
    const Points linear{{0, 0.0f, I::linear}, {100, 1.0f, I::linear}};
    const Points step{{0, 0.0f, I::step}, {100, 1.0f, I::linear}};
    const Points many{{0, 0, I::linear},     {10, 1, I::step},  {20, 0.5f, I::linear},
                      {40, 1.5f, I::linear}, {50, -1, I::step}, {60, 2, I::linear}};
    // Without holding, the first and last ticks count as outside, so ticks 0 and 100 of the short
    // lists give nothing. In the long list, tick 45 is halfway from 1.5 down to -1 and gives 0.25,
    // and the step at 50 keeps -1 up to tick 59.
    const Case cases[] = {
        {linear, 25, false, 0.25f},
        {linear, 0, true, 0.0f},
        {linear, 0, false, std::nullopt},
        {linear, 100, true, 1.0f},
        {linear, 100, false, std::nullopt},
        {linear, 150, true, 1.0f},
        {step, 25, false, 0.0f},
        {step, 99, false, 0.0f},
        {step, 100, true, 1.0f},
        {many, 5, false, 0.5f},
        {many, 10, false, 1.0f},  // an interior point's own tick gives its value
        {many, 19, false, 1.0f},  // held by the step point
        {many, 30, false, 1.0f},  // halfway from 0.5 to 1.5
        {many, 40, false, 1.5f},
        {many, 45, false, 0.25f},
        {many, 55, false, -1.0f},
        {many, 59, true, -1.0f},
        {many, 60, true, 2.0f},
    };
    for (const Case& c : cases) {
        const auto got = AutomationSampler::sample(c.points, c.tick, c.holds);
        // This has to stop the test on a mismatch, since the comparison below dereferences both
        // optionals.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.tick;
        if (got) {
            EXPECT_FLOAT_EQ(*got, *c.expected) << c.tick;
        }
    }
}

TEST(AutomationSamplerTest, UnsortedPointsNeverFail) {
    // For unsorted input the test asks for some finite value and does not fix which one.
    const Points unsorted{{100, 0, I::linear}, {300, 1, I::linear}, {50, 0.5f, I::linear}, {200, 2, I::linear}};
    for (std::uint32_t tick = 0; tick < 400; tick += 7) {
        const auto value = AutomationSampler::sample(unsorted, tick, true);
        ASSERT_TRUE(value.has_value());
        EXPECT_TRUE(std::isfinite(*value));
    }
    // Points that share a tick form segments of zero length, which must not keep tick 15 from
    // finding a value.
    const Points sameTick{{10, 0, I::linear}, {10, 1, I::linear}, {10, 2, I::linear}, {20, 3, I::linear}};
    EXPECT_TRUE(AutomationSampler::sample(sameTick, 15, false).has_value());
}

TEST(AutomationSamplerTest, SamplingDoesNotAllocate) {
    Points points;
    // Points lie 48 ticks apart and end at 47952, so the loop up to 50000 also samples past the
    // last one.
    for (std::uint32_t i = 0; i < 1000; ++i)
        points.push_back({i * 48, static_cast<float>(i % 7) / 7.0f, i % 3 ? I::linear : I::step});
    float sum = 0;
    std::size_t allocations = 0;
    {
        // The probe starts after the vector is filled and is read before it goes out of scope, so
        // the count covers the sampling loop and not the setup or the expectations.
        qarn::testing::AllocationProbe scope;
        for (std::uint32_t tick = 0; tick < 50000; tick += 13) {
            if (auto v = AutomationSampler::sample(points, tick, tick % 2 == 0)) sum += *v;
        }
        allocations = scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(sum, 0);

    // The counter itself works.
    {
        qarn::testing::AllocationProbe scope;
        void* probe = ::operator new(16);  // a direct call cannot be elided
        allocations = scope.count();
        ::operator delete(probe);
    }
    // Exactly one allocation is seen, so the zero above cannot come from a counter that never
    // moves.
    EXPECT_EQ(allocations, 1u);
}

}  // namespace
}  // namespace qarn
