/*
 * Checks how a mix is measured and held under a true-peak ceiling of −1 dBTP. TruePeakCeiling
 * finds the peak between samples, derives a gain from it and scales the channels;
 * MixdownStatistics joins these steps to the peak, RMS and loudness figures and stores them in a
 * MixdownResult. The signals are synthetic sines and single spikes, so the expected figures can be
 * worked out by hand. Measuring with statistics scales the buffers in place, so later checks see
 * the samples after the gain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/mix/LoudnessAnalyzer.h"
#include "audio/mix/MixdownResult.h"
#include "audio/mix/MixdownStatistics.h"
#include "audio/mix/TruePeakCeiling.h"

namespace qarn {
namespace {

std::vector<float> sine(double amplitude, double frequency, double rate, size_t frames, double phase = 0) {
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate + phase));
    return out;
}

TEST(TruePeakCeilingTest, Gain) {
    struct Case {
        float peak;
        float gain;
    };
    // Above the ceiling the gain is ceiling / peak: 0.8912509 / 2 = 0.44562545. A peak at or below
    // the ceiling gives exactly 1, as do zero, negative and non-finite peaks, which offer nothing
    // to scale by.
    const Case cases[] = {
        {0.5f, 1.0f},
        {TruePeakCeiling::ceilingLinear, 1.0f},
        {1.0f, 0.8912509f},
        {2.0f, 0.44562545f},
        {0.0f, 1.0f},
        {-3.0f, 1.0f},
        {std::numeric_limits<float>::quiet_NaN(), 1.0f},
        {std::numeric_limits<float>::infinity(), 1.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(TruePeakCeiling::gain(c.peak), c.gain) << c.peak;
    EXPECT_EQ(TruePeakCeiling::ceilingDbTP, -1.0);
}

TEST(TruePeakCeilingTest, MeasuresInterSamplePeaks) {
    // A quarter-rate sine at 45°: every sample is ±0.707, under the ceiling, but the wave peaks at 1.
    const auto left = sine(1.0, 12000, 48000, 48000, M_PI / 4);
    float samplePeak = 0;
    for (float s : left) samplePeak = std::max(samplePeak, std::fabs(s));
    // A check of the samples alone would let this signal pass, so the gain below 1 further down
    // can only come from the peak between them.
    EXPECT_LT(samplePeak, TruePeakCeiling::ceilingLinear);
    const float peak = TruePeakCeiling::truePeakLinear(left, nullptr);
    EXPECT_GT(peak, 0.99f);
    EXPECT_LT(peak, 1.03f);  // the abrupt ends ring a little
    // A peak near 1.0 gives a gain near 0.891.
    EXPECT_LT(TruePeakCeiling::gain(left, nullptr), 0.9f);
    EXPECT_NEAR(TruePeakCeiling::truePeakDbTP(left.data(), nullptr, 48000), 0.0, 0.1);

    const std::vector<float> silence(1000, 0.0f);
    // Silence and zero frames both read −70 dB, the floor, in place of minus infinity.
    EXPECT_EQ(TruePeakCeiling::truePeakDbTP(silence.data(), silence.data(), 1000), -70.0);
    EXPECT_EQ(TruePeakCeiling::truePeakDbTP(silence.data(), nullptr, 0), -70.0);
    EXPECT_EQ(TruePeakCeiling::truePeakLinear(std::vector<float>{}, nullptr), 0.0f);
}

TEST(TruePeakCeilingTest, Apply) {
    std::vector<float> left{0.5f, -1.0f, 2.0f};
    std::vector<float> right{1.0f, 1.0f, 1.0f};
    // A gain of 1 leaves even the 2.0 sample as it is: apply multiplies and does not clip.
    TruePeakCeiling::apply(1.0f, left, &right);
    EXPECT_EQ(left, (std::vector<float>{0.5f, -1.0f, 2.0f}));
    // Without a right channel only the left is scaled, so the right vector keeps its values.
    TruePeakCeiling::apply(0.5f, left, nullptr);
    EXPECT_EQ(left, (std::vector<float>{0.25f, -0.5f, 1.0f}));
    EXPECT_EQ(right, (std::vector<float>{1.0f, 1.0f, 1.0f}));

    // A shorter right channel bounds both the measurement and the scaling.
    std::vector<float> longLeft(20000, 0.0f);
    longLeft[15000] = 1.0f;
    std::vector<float> shortRight(10000, 0.1f);
    EXPECT_LT(TruePeakCeiling::truePeakLinear(longLeft, &shortRight), 0.2f);  // the spike lies beyond
    // Only the first 10000 frames, which both channels have, are scaled. The spike at 15000 keeps
    // its value, while the last right sample is halved from 0.1 to 0.05.
    TruePeakCeiling::apply(0.5f, longLeft, &shortRight);
    EXPECT_EQ(longLeft[15000], 1.0f);
    EXPECT_EQ(shortRight[9999], 0.05f);
}

TEST(TruePeakCeilingTest, ChunkProfileFollowsBlockCentres) {
    std::vector<float> left(20000, 0.0f);
    left[100] = 0.3f;    // block 0 -> chunk 0
    left[9000] = 0.9f;   // block 1 (centre 12160) -> chunk 1, though the sample lies in chunk 0
    left[17000] = 0.6f;  // block 2 (centre 20224) -> clamped to chunk 1
    // Blocks start 8064 frames apart and their centres lie 4096 frames further on, so block 1 is
    // centred at 8064 + 4096 = 12160. With chunks of 10000 frames, that centre falls in chunk 1.
    // Block 2 would fall in chunk 2, which 20000 frames do not have, so chunk 1 keeps the larger
    // of 0.9 and 0.6.
    const auto measured = TruePeakCeiling::measureChunked(left.data(), nullptr, 20000, 10000);
    ASSERT_EQ(measured.histogram.size(), 2u);
    EXPECT_NEAR(measured.histogram[0], 0.3f, 0.01f);
    EXPECT_NEAR(measured.histogram[1], 0.9f, 0.01f);
    EXPECT_NEAR(measured.truePeak, 0.9f, 0.01f);

    // No frames, or a chunk length of zero, gives the empty result instead of a division by zero.
    EXPECT_EQ(TruePeakCeiling::measureChunked(left.data(), nullptr, 0, 10000), TruePeakCeiling::ChunkedPeaks{});
    EXPECT_EQ(TruePeakCeiling::measureChunked(left.data(), nullptr, 100, 0), TruePeakCeiling::ChunkedPeaks{});
}

// Any gain is written back into the vectors passed in. The frame count comes from left, so right
// must be at least as long.
MixdownStatistics::Figures measured(std::vector<float>& left, std::vector<float>& right, std::optional<float> hint,
                                    bool loudness = true) {
    return MixdownStatistics::measureAndCeil(left.data(), right.data(), static_cast<int64_t>(left.size()), hint,
                                             loudness, 48000);
}

TEST(MixdownStatisticsTest, QuietMixKeepsItsLevel) {
    auto left = sine(0.5, 1000, 48000, 48000);
    auto right = left;
    const auto original = left;
    const auto figures = measured(left, right, std::nullopt);
    // The true peak of 0.5 is about −6.02 dB, below the ceiling, so the gain is exactly 1 and the
    // samples must stay bit for bit the same.
    EXPECT_EQ(figures.ceilingGain, 1.0f);
    EXPECT_NEAR(figures.truePeakDb, -6.02, 0.05);
    EXPECT_EQ(left, original);
    // The samples stay as walked, so the walk's peak describes them exactly.
    EXPECT_EQ(figures.finalTruePeak, TruePeakCeiling::truePeakLinear(left, &right));
    EXPECT_NEAR(figures.peak, 0.5f, 1e-3);
    // The RMS of a sine is its amplitude over √2, here about 0.354.
    EXPECT_NEAR(figures.rms, 0.5 / std::sqrt(2.0), 1e-3);
    EXPECT_NEAR(figures.lufs, LoudnessAnalyzer::integratedLufs(left.data(), right.data(), 48000, 48000), 1e-9);
    EXPECT_GT(figures.lufs, -70);
}

TEST(MixdownStatisticsTest, LoudMixIsHeldUnderTheCeiling) {
    // Whole periods, so the signal ends without a step.
    auto left = sine(2.0, 1000, 48000, 99984);
    auto right = sine(1.0, 1000, 48000, 99984);
    const auto figures = measured(left, right, std::nullopt);
    // The louder left channel sets a single gain for both, which keeps their balance.
    EXPECT_NEAR(figures.ceilingGain, 0.44562545f, 1e-3);
    EXPECT_NEAR(figures.truePeakDb, -1.0, 1e-3);
    EXPECT_FALSE(figures.finalTruePeak);  // the gain changed the walked samples
    // Histogram before the gain (above the ceiling), the rest after it.
    ASSERT_EQ(figures.histogram.size(), 2u);
    EXPECT_NEAR(figures.histogram[0], 2.0f, 0.01f);
    EXPECT_NEAR(figures.histogram[1], 2.0f, 0.01f);
    float peak = 0;
    double energy = 0;
    for (size_t i = 0; i < left.size(); ++i) {
        peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
        // Both channels share one RMS, hence the division by twice the frame count below. The
        // sines' mean squares of 2 and 0.5 average 1.25, which gives about 1.118 before the gain
        // and 0.498 after it.
        energy += double(left[i]) * left[i] + double(right[i]) * right[i];
    }
    EXPECT_EQ(figures.peak, peak);
    EXPECT_NEAR(figures.peak, 2.0f * figures.ceilingGain, 1e-4);
    EXPECT_NEAR(figures.rms, std::sqrt(energy / (2.0 * left.size())), 1e-5);
    EXPECT_NEAR(figures.lufs, LoudnessAnalyzer::integratedLufs(left.data(), right.data(), 99984, 48000), 1e-9);
}

TEST(MixdownStatisticsTest, HintAboveTheCeilingScalesAQuietRender) {
    auto left = sine(0.1, 1000, 48000, 65536);
    auto right = left;
    // The hint of 2.0 exceeds the measured peak of 0.1 and decides the gain. The reported true
    // peak is then the hint times the gain, −1 dB, although the samples themselves peak at only
    // about 0.045.
    const auto figures = measured(left, right, 2.0f);
    EXPECT_EQ(figures.ceilingGain, 0.44562545f);
    EXPECT_NEAR(figures.truePeakDb, -1.0, 1e-4);
    EXPECT_FALSE(figures.finalTruePeak);
    EXPECT_EQ(figures.histogram.size(), 1u);
    EXPECT_NEAR(figures.peak, 0.1f * 0.44562545f, 1e-4);

    // A hint that is not finite is no hint.
    auto again = sine(0.1, 1000, 48000, 4800);
    auto againRight = again;
    for (float hint : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        const auto ignored = measured(again, againRight, hint);
        // With the hint ignored, the render's own peak of 0.1, or −20 dB, decides, and the gain
        // stays 1. The samples are therefore unchanged for the second pass of the loop.
        EXPECT_EQ(ignored.ceilingGain, 1.0f);
        EXPECT_NEAR(ignored.truePeakDb, -20.0, 0.1);
    }
}

TEST(MixdownStatisticsTest, EmptyRender) {
    std::vector<float> none;
    const auto quiet = measured(none, none, std::nullopt, false);
    EXPECT_EQ(quiet, MixdownStatistics::Figures{});
    const auto hinted = measured(none, none, 2.0f);
    // A hint sets the gain and the true peak even when there are no samples; the figures taken
    // from samples stay at zero, and the loudness at its floor.
    EXPECT_EQ(hinted.ceilingGain, TruePeakCeiling::ceilingLinear / 2.0f);
    EXPECT_TRUE(hinted.histogram.empty());
    EXPECT_EQ(hinted.peak, 0.0f);
    EXPECT_EQ(hinted.rms, 0.0f);
    EXPECT_EQ(hinted.lufs, -70.0);
    EXPECT_NEAR(hinted.truePeakDb, -1.0, 1e-4);
}

TEST(MixdownStatisticsTest, LoudnessOffAndNonFiniteSamples) {
    auto left = sine(0.9, 440, 48000, 48000);
    auto right = left;
    left[5] = std::numeric_limits<float>::quiet_NaN();
    right[7] = std::numeric_limits<float>::infinity();
    const auto off = measured(left, right, std::nullopt, false);
    // The signal is clearly audible, so −70 here means that loudness was not measured.
    EXPECT_EQ(off.lufs, -70.0);
    for (double figure : {double(off.peak), double(off.rms), off.truePeakDb, double(off.ceilingGain)})
        EXPECT_TRUE(std::isfinite(figure));
    // Neither the NaN nor the infinite sample may count as the peak.
    EXPECT_LE(off.peak, 0.9f);

    // Works on the same vectors as the first call left them.
    const auto on = measured(left, right, std::nullopt, true);
    EXPECT_TRUE(std::isfinite(on.lufs));
    EXPECT_GT(on.lufs, -70.0);
}

TEST(MixdownStatisticsTest, FiguresGoIntoTheResult) {
    MixdownResult result{PCMSampleBuffer(2, 0, 48000), 0, 0, 0, -70, -70, 0, 1, {}, {}, std::nullopt};
    // Every value differs from the ones the result starts with, and the figures differ from one
    // another except for the shared 0.3, so most mix-ups between fields would show.
    MixdownStatistics::Figures figures{0.5f, 0.25f, -14.0, -1.5, 0.9f, {1.2f, 0.3f}, 0.3f};
    figures.storeIn(result);
    EXPECT_EQ(result.peak, 0.5f);
    EXPECT_EQ(result.rms, 0.25f);
    EXPECT_EQ(result.lufs, -14.0);
    EXPECT_EQ(result.truePeakDb, -1.5);
    EXPECT_EQ(result.ceilingGain, 0.9f);
    EXPECT_EQ(result.truePeakHistogram, (std::vector<float>{1.2f, 0.3f}));
    EXPECT_EQ(result.finalTruePeak, 0.3f);
}

}  // namespace
}  // namespace qarn
