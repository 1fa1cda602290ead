/*
 * Checks the curve an equaliser display would draw, from single bands up to the sum over a
 * frequency grid. Each band gives its gain in decibels at a frequency, and the combined response
 * adds those gains for every requested frequency. Bands that are off or have unusable settings
 * give exactly 0, so they cannot disturb the sum. The grid is spaced evenly by ratio from 20 to
 * 20000 Hz.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/mixer/EQCurveModel.h"

namespace qarn {
namespace {

using BandType = EQCurveModel::BandType;
using Band = EQCurveModel::Band;

// The type comes first here but last in Band, so the braces below reorder the arguments.
Band band(BandType type, float freq, float gain, float q, bool enabled = true) {
    return {freq, gain, q, enabled, type};
}

TEST(EQCurveModelTest, BandTypes) {
    EXPECT_EQ(Band{}.type, BandType::bell);
    // The position in this array is the band type's integer value, so the order must follow
    // allBandTypes.
    const char* names[] = {"关闭", "钟形", "低搁架", "高搁架", "低切", "高切", "陷波"};
    for (int v = 0; v < 7; ++v) {
        // Stops the test on a missing type, since the next line dereferences the result.
        ASSERT_EQ(EQCurveModel::bandType(v), EQCurveModel::allBandTypes[static_cast<size_t>(v)]);
        EXPECT_EQ(EQCurveModel::displayName(*EQCurveModel::bandType(v)), names[v]);
    }
    EXPECT_FALSE(EQCurveModel::bandType(7).has_value());
    EXPECT_FALSE(EQCurveModel::bandType(-1).has_value());
}

TEST(EQCurveModelTest, ResponseValues) {
    const float q707 = 1.0f / std::sqrt(2.0f);
    struct Case {
        Band band;
        float frequency;
        float expectedDb;
        float tolerance;
    };
    // With a Q of 1 / sqrt(2) a cut is 3.01 dB down at its own frequency. At four times that an
    // analogue second-order filter would be 24.10 dB down; the expected 24.55 is the steeper fall
    // of a sampled filter. At 22050 Hz nothing passes, and the result is a floor of -200 dB, not
    // minus infinity.
    const Case cases[] = {
        {band(BandType::bell, 1000, 6, 1), 1000, 6.0f, 0.01f},
        {band(BandType::bell, 1000, 6, 1), 20, 0.0f, 0.01f},
        {band(BandType::bell, 1000, 6, 1), 20000, 0.0f, 0.01f},
        {band(BandType::bell, 1000, -9, 2), 1000, -9.0f, 0.01f},
        {band(BandType::bell, 1000, 0, 1), 1000, 0.0f, 1e-5f},
        {band(BandType::highCut, 1000, 0, q707), 1000, -3.01f, 0.05f},
        {band(BandType::highCut, 1000, 0, q707), 4000, -24.55f, 0.05f},
        {band(BandType::highCut, 1000, 0, q707), 22050, -200.0f, 0.001f},
        {band(BandType::lowCut, 1000, 0, q707), 1000, -3.01f, 0.05f},
        {band(BandType::lowCut, 1000, 0, q707), 20, -68.02f, 0.05f},
        {band(BandType::lowShelf, 100, 6, q707), 20, 6.0f, 0.2f},
        {band(BandType::lowShelf, 100, 6, q707), 10000, 0.0f, 0.01f},
        {band(BandType::highShelf, 5000, -6, q707), 20000, -6.0f, 0.3f},
        {band(BandType::highShelf, 5000, -6, q707), 50, 0.0f, 0.01f},
        {band(BandType::notch, 1000, 12, 4), 2000, 0.0f, 0.2f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.band.type));
        EXPECT_NEAR(c.band.magnitudeAt(c.frequency), c.expectedDb, c.tolerance) << c.frequency;
    }
    // A notch cuts deeply at its centre whatever its gain.
    EXPECT_LT(band(BandType::notch, 1000, 12, 4).magnitudeAt(1000), -60);
}

TEST(EQCurveModelTest, InactiveBandsContributeExactlyZero) {
    // In turn: type off, disabled, Q of 0, frequency of 0, negative frequency and NaN as Q. The
    // comparison below is exact, so a tiny remainder would fail too.
    const Band inactive[] = {
        band(BandType::off, 1000, 12, 1),  band(BandType::bell, 1000, 12, 1, false),
        band(BandType::bell, 1000, 12, 0), band(BandType::bell, 0, 12, 1),
        band(BandType::lowCut, -5, 0, 1),  band(BandType::bell, 1000, 12, std::numeric_limits<float>::quiet_NaN()),
    };
    for (const Band& b : inactive) {
        for (float f : {20.0f, 1000.0f, 20000.0f}) EXPECT_EQ(b.magnitudeAt(f), 0.0f);
    }
    // A frequency of 0 or below is flat for every band.
    EXPECT_EQ(band(BandType::lowCut, 1000, 0, 1).magnitudeAt(0), 0.0f);
    EXPECT_EQ(band(BandType::bell, 1000, 6, 1).magnitudeAt(-10), 0.0f);
}

TEST(EQCurveModelTest, CombinedResponseAddsDecibels) {
    // Two equal bands make the expected sum twice one band's response, about 3 + 3 = 6 dB at 1000
    // Hz.
    const Band twin = band(BandType::bell, 1000, 3, 1);
    const std::vector<Band> bands{twin, twin};
    const std::vector<float> freqs{0, 100, 1000, 5000};
    const auto combined = EQCurveModel::combinedResponse(bands, freqs);
    ASSERT_EQ(combined.size(), freqs.size());
    EXPECT_EQ(combined[0], 0.0f);
    for (size_t i = 1; i < freqs.size(); ++i) EXPECT_NEAR(combined[i], 2 * twin.magnitudeAt(freqs[i]), 1e-5f);
    // The result has one entry per frequency even without bands, and is empty when no frequencies
    // are asked for.
    EXPECT_EQ(EQCurveModel::combinedResponse({}, freqs), std::vector<float>(4, 0.0f));
    EXPECT_TRUE(EQCurveModel::combinedResponse(bands, {}).empty());
}

TEST(EQCurveModelTest, LogFrequencyPoints) {
    EXPECT_TRUE(EQCurveModel::logFrequencyPoints(0).empty());
    EXPECT_TRUE(EQCurveModel::logFrequencyPoints(-3).empty());

    // With one point the usual division by count - 1 would be a division by zero; the lower end is
    // returned.
    const auto one = EQCurveModel::logFrequencyPoints(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(one[0], 20.0f, 0.001f);
    EXPECT_TRUE(std::isfinite(one[0]));

    const auto three = EQCurveModel::logFrequencyPoints(3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_NEAR(three[0], 20.0f, 0.001f);
    // The middle point is the geometric mean, sqrt(20 * 20000) = 632.46, and not the arithmetic
    // mean of 10010.
    EXPECT_NEAR(three[1], 632.46f, 0.05f);
    EXPECT_NEAR(three[2], 20000.0f, 0.1f);
    EXPECT_EQ(three[0], one[0]);

    const auto grid = EQCurveModel::logFrequencyPoints(160);
    ASSERT_EQ(grid.size(), 160u);
    // Strictly rising, so rounding to float must not make two neighbours equal.
    for (size_t i = 1; i < grid.size(); ++i) EXPECT_GT(grid[i], grid[i - 1]);
    EXPECT_NEAR(grid.back(), 20000.0f, 0.1f);
}

}  // namespace
}  // namespace qarn
