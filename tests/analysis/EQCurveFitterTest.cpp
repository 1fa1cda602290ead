#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "analysis/EQCurveFitter.h"

namespace qarn {
namespace {

using Point = EQCurveFitting::TargetPoint;
using BandType = EQCurveModel::BandType;

float largestTargetGap(const std::vector<Point>& target, const std::vector<EQCurveModel::Band>& bands) {
    const std::vector<float> freqs = EQCurveFitter::grid(target);
    const std::vector<float> curve = EQCurveFitter::resample(target, freqs);
    // The equaliser model's own response, not the fitter's sum.
    const std::vector<float> response = EQCurveModel::combinedResponse(bands, freqs);
    float gap = 0;
    for (size_t k = 0; k < freqs.size(); ++k) gap = std::max(gap, std::fabs(curve[k] - response[k]));
    return gap;
}

TEST(EQCurveFitter, GridIsLogarithmicFromTwentyHertzToTwentyKilohertzAndTakesPositiveTargetPoints) {
    const std::vector<float>& base = EQCurveFitter::baseGrid();
    ASSERT_EQ(base.size(), 160u);
    EXPECT_NEAR(base.front(), 20.0f, 0.01f);
    EXPECT_NEAR(base.back(), 20000.0f, 5.0f);
    EXPECT_TRUE(std::is_sorted(base.begin(), base.end()));
    EXPECT_EQ(EQCurveFitter::grid({{-5, 3}, {0, 1}}).size(), 160u);
    const auto withPoints = EQCurveFitter::grid({{1010, 0}, {1010, 2}, {5, 0}, {30000, 0}});
    // 1010 once; 5 and 30000 clamp to 20 and 20000, beside the grid's own end points, which lie a
    // rounding away from them.
    EXPECT_EQ(withPoints.size(), 163u);
    EXPECT_EQ(withPoints.front(), std::min(20.0f, base.front()));
    EXPECT_EQ(withPoints.back(), std::max(20000.0f, base.back()));
    EXPECT_TRUE(std::is_sorted(withPoints.begin(), withPoints.end()));
}

TEST(EQCurveFitter, LargestErrorTakesTheLowestIndexOnTies) {
    EXPECT_EQ(EQCurveFitter::maxAbs({1, -3, 3, 2}), std::make_pair(size_t(1), -3.0f));
    EXPECT_EQ(EQCurveFitter::maxAbs({}), std::nullopt);
}

TEST(EQCurveFitter, SimpleTargets) {
    const EQCurveFitter fitter;
    struct Case {
        const char* name;
        std::vector<Point> target;
        int64_t maxBands;
        size_t bands;
        float residual;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 16, 0, 0.0f},
        {"flat zero", {{100, 0}, {1000, 0}}, 16, 0, 0.0f},
        {"below tolerance", {{100, 0}, {1000, 0.9f}, {10000, 0}}, 16, 0, 0.9f},
        {"no bands allowed", {{100, -4}, {1000, 5}}, 0, 0, 5.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EQCurveFitting::Config config;
        config.maxBands = c.maxBands;
        const auto result = fitter.fit(c.target, config);
        EXPECT_EQ(result.bands.size(), c.bands);
        EXPECT_FLOAT_EQ(result.maxResidualDb, c.residual);
    }
}

TEST(EQCurveFitter, FlatBoostStartsWithALowShelfAtTheBottomOfTheGrid) {
    const auto result = EQCurveFitter().fit({{1000, 3}}, {});
    ASSERT_FALSE(result.bands.empty());
    EXPECT_EQ(result.bands[0].type, BandType::lowShelf);
    EXPECT_TRUE(result.bands[0].isEnabled);
}

TEST(EQCurveFitter, NarrowDeepDipBecomesANotch) {
    const auto result = EQCurveFitter().fit({{1000, 0}, {1010, -20}, {1020, 0}}, {});
    ASSERT_FALSE(result.bands.empty());
    const EQCurveModel::Band& first = result.bands[0];
    EXPECT_EQ(first.type, BandType::notch);
    EXPECT_EQ(first.gain, 0.0f);
    EXPECT_NEAR(first.freq, 1010.0f, 15.0f);
    EXPECT_LE(result.bands.size(), 16u);
}

TEST(EQCurveFitter, BroadBumpBecomesABell) {
    const auto result = EQCurveFitter().fit({{200, 0}, {1000, 6}, {5000, 0}}, {});
    ASSERT_FALSE(result.bands.empty());
    const EQCurveModel::Band& first = result.bands[0];
    EXPECT_EQ(first.type, BandType::bell);
    EXPECT_NEAR(first.gain, 6.0f, 1.0f);
    EXPECT_GE(first.q, 0.4f);
    EXPECT_LE(first.q, 12.0f);
}

TEST(EQCurveFitter, FittedCurvesFollowTheTargetWithinTheToleranceAndRepeatExactly) {
    const std::vector<std::vector<Point>> targets = {
        {{100, 4}, {1000, -3}, {8000, 2}},
        {{60, -6}, {250, 0}, {2500, 3}, {12000, 5}},
        {{300, 0}, {600, -5}, {1200, 0}, {4000, 4}, {9000, 0}},
    };
    const EQCurveFitter fitter;
    for (const auto& target : targets) {
        const auto result = fitter.fit(target, {});
        ASSERT_FALSE(result.bands.empty());
        EXPECT_LE(result.bands.size(), 16u);
        EXPECT_LT(result.maxResidualDb, 1.0f);
        EXPECT_LT(largestTargetGap(target, result.bands), 1.0f);
        EXPECT_EQ(fitter.fit(target, {}), result);
    }
}

TEST(EQCurveFitter, NeverPlacesMoreThanSixteenBands) {
    std::vector<Point> jagged;
    for (int i = 0; i < 40; ++i) jagged.push_back({30.0f * std::pow(1.18f, float(i)), i % 2 ? 9.0f : -9.0f});
    EQCurveFitting::Config config;
    config.maxBands = 40;
    const auto result = EQCurveFitter().fit(jagged, config);
    EXPECT_EQ(result.bands.size(), 16u);
    EXPECT_GT(result.maxResidualDb, 0.0f);
}

}  // namespace
}  // namespace qarn
