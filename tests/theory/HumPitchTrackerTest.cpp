#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "theory/HumPitchTracker.h"

namespace qarn {
namespace {

std::vector<float> sine(double hz, double rate, std::size_t count, double amplitude = 0.5) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    return out;
}

TEST(HumPitchTracker, FrameCountFollowsTheWindowAndHop) {
    const HumAnalysisConfig config;
    struct Case {
        std::size_t samples;
        std::size_t frames;
    };
    for (const Case c : {Case{2047, 0}, Case{2048, 1}, Case{2048 + 511, 1}, Case{2048 + 512, 2}, Case{44100, 83}}) {
        const auto frames = HumPitchTracker::frames(sine(220, 44100, c.samples), 44100, config);
        EXPECT_EQ(frames.size(), c.frames) << c.samples;
    }
    EXPECT_TRUE(HumPitchTracker::frames({}, 44100, config).empty());
}

TEST(HumPitchTracker, SineAt220IsVoicedAndExact) {
    const auto frames = HumPitchTracker::frames(sine(220, 44100, 44100), 44100, HumAnalysisConfig());
    ASSERT_FALSE(frames.empty());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const HumFrame& f = frames[i];
        EXPECT_TRUE(f.voiced) << i;
        EXPECT_NEAR(f.pitchHz, 220, 0.5) << i;
        EXPECT_NEAR(f.midi, 57, 0.05) << i;
        EXPECT_GT(f.clarity, 0.9) << i;
        EXPECT_NEAR(f.rms, 0.5 / std::sqrt(2.0), 0.01) << i;
        // The centre of the span the difference covered at the chosen lag (about 200 samples).
        const double lag = 44100 / f.pitchHz;
        EXPECT_NEAR(f.timeSec, (double(i) * 512 + (1024 + lag) / 2) / 44100, 1.0 / 44100) << i;
        if (i) {
            EXPECT_GT(f.timeSec, frames[i - 1].timeSec);
        }
    }
}

TEST(HumPitchTracker, SilenceTakesTheFirstEligibleLagUnvoiced) {
    const auto frames = HumPitchTracker::frames(std::vector<float>(8192, 0.0f), 44100, HumAnalysisConfig());
    ASSERT_EQ(frames.size(), 13u);
    for (const HumFrame& f : frames) {
        EXPECT_EQ(f.clarity, 1.0);
        EXPECT_DOUBLE_EQ(f.pitchHz, 44100.0 / 88);
        EXPECT_NEAR(f.pitchHz, 501.1, 0.05);
        EXPECT_DOUBLE_EQ(f.midi, 12 * std::log2(f.pitchHz / 440) + 69);
        EXPECT_EQ(f.rms, 0.0f);
        EXPECT_FALSE(f.voiced);
    }
    EXPECT_DOUBLE_EQ(frames[0].timeSec, (1024 + 88) / 2.0 / 44100);
}

// Quiet and loud stretches decide the gate: voicing follows the level against it.
TEST(HumPitchTracker, AdaptiveGateIsBoundedBothWays) {
    const double rate = 44100;
    HumAnalysisConfig config;
    // Mostly silent take: p25 is 0, so the gate stays at 0.004; a tone of RMS 0.0035 in the second
    // half is unvoiced, one of 0.0045 voiced.
    for (auto [amplitude, voiced] :
         {std::pair{0.0035 * std::sqrt(2.0), false}, std::pair{0.0045 * std::sqrt(2.0), true}}) {
        std::vector<float> take(40000, 0.0f);
        const std::vector<float> tone = sine(220, rate, 20000, amplitude);
        std::copy(tone.begin(), tone.end(), take.begin() + 20000);
        const auto frames = HumPitchTracker::frames(take, rate, config);
        ASSERT_FALSE(frames.empty());
        EXPECT_FALSE(frames.front().voiced);
        EXPECT_EQ(frames.back().voiced, voiced) << amplitude;
    }
    // Loud throughout (p25 × 3 far above 0.015): the gate is 0.015, and a loud take stays voiced.
    const auto loud = HumPitchTracker::frames(sine(220, rate, 20000, 0.5), rate, config);
    for (const HumFrame& f : loud) EXPECT_TRUE(f.voiced);
    // A take whose quietest quarter sets the gate: soft noise-free tone of RMS 0.01 for the first
    // half, 0.02 later; p25 × 3 = 0.03 is capped at 0.015, so the soft half is unvoiced.
    std::vector<float> mixed = sine(220, rate, 40000, 0.01 * std::sqrt(2.0));
    const std::vector<float> louder = sine(220, rate, 40000, 0.02 * std::sqrt(2.0));
    std::copy(louder.begin() + 20000, louder.end(), mixed.begin() + 20000);
    const auto frames = HumPitchTracker::frames(mixed, rate, config);
    EXPECT_FALSE(frames.front().voiced);
    EXPECT_TRUE(frames.back().voiced);
}

TEST(HumPitchTracker, LagBoundsFromTheConfiguration) {
    const double rate = 44100;
    // maxPitchHz at the sample rate: lag 1 is eligible; a high sine is still found.
    HumAnalysisConfig high;
    high.maxPitchHz = rate;
    high.minPitchHz = 2000;
    const auto frames = HumPitchTracker::frames(sine(4410, rate, 4096), rate, high);
    ASSERT_FALSE(frames.empty());
    EXPECT_NEAR(frames[0].pitchHz, 4410, 20);

    // minPitchHz 20: the window limits the largest lag to 1023, so 45 Hz (lag 980) is reachable.
    HumAnalysisConfig low;
    low.minPitchHz = 20;
    const auto lowFrames = HumPitchTracker::frames(sine(45, rate, 8192), rate, low);
    ASSERT_FALSE(lowFrames.empty());
    EXPECT_NEAR(lowFrames[0].pitchHz, 45, 0.5);

    // A lag range narrower than two lags gives nothing.
    HumAnalysisConfig narrow;
    narrow.minPitchHz = 440;
    narrow.maxPitchHz = 441;
    EXPECT_TRUE(HumPitchTracker::frames(sine(440, rate, 8192), rate, narrow).empty());
}

TEST(HumPitchTracker, UnusableArgumentsGiveNoFrames) {
    const std::vector<float> x = sine(220, 44100, 8192);
    HumAnalysisConfig zeroHop;
    zeroHop.hopSize = 0;
    EXPECT_TRUE(HumPitchTracker::frames(x, 44100, zeroHop).empty());
    HumAnalysisConfig zeroPitch;
    zeroPitch.minPitchHz = 0;
    EXPECT_TRUE(HumPitchTracker::frames(x, 44100, zeroPitch).empty());
    HumAnalysisConfig nanPitch;
    nanPitch.maxPitchHz = NAN;
    EXPECT_TRUE(HumPitchTracker::frames(x, 44100, nanPitch).empty());
    for (double rate : {0.0, -44100.0, double(NAN), double(INFINITY)})
        EXPECT_TRUE(HumPitchTracker::frames(x, rate, HumAnalysisConfig()).empty()) << rate;
}

// A tone whose normalised difference never dips below the threshold takes the global minimum.
TEST(HumPitchTracker, WithoutAThresholdDipTheMinimumDecides) {
    HumAnalysisConfig config;
    config.yinThreshold = 0;  // nothing is strictly below 0 for a clean tone
    const auto frames = HumPitchTracker::frames(sine(220, 44100, 8192), 44100, config);
    ASSERT_FALSE(frames.empty());
    // The deepest dip of a clean tone may lie at a multiple of its period: 220 Hz or a subharmonic.
    const double periods = 220 / frames[0].pitchHz;
    EXPECT_NEAR(periods, std::round(periods), 0.01);
    EXPECT_GE(std::round(periods), 1);
    EXPECT_GT(frames[0].clarity, 0.9);
    EXPECT_LE(frames[0].clarity, 1.0);
}

}  // namespace
}  // namespace qarn
