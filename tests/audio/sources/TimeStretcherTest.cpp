/*
 * Checks time stretching by feeding made-up signals (ramps, noise, constants, silence and a sine)
 * through TimeStretcher::stretch and measuring the length, level, alignment and pitch of what
 * comes out. The ratio divides the length, so a ratio of 2 halves it. Inputs shorter than a limit
 * that depends on the sample rate are resampled linearly; longer ones are built from overlapping
 * frames, whose positions come from a search for the best continuation. That search is also tested
 * alone, with a known match planted in the signal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ClipPeer.h"
#include "audio/sources/TimeStretcher.h"
#include "foundation/AudioFileFace.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using Planes = TimeStretcher::Planes;

// Sample i has the value i, so an output value tells directly which input position it was read
// from.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i);
    return x;
}

// The fixed seed gives the same samples on each call, which keeps a failure repeatable.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (float& v : x) v = value(random);
    return x;
}

TEST(TimeStretcherTest, LengthsAndPathsFollowTheRatio) {
    struct Case {
        const char* name;
        Planes planes;
        double ratio;
        double rate;
        Planes expected;  // empty: only the lengths are checked
        std::vector<std::size_t> lengths;
    };
    const std::vector<float> twoSamples{0.25f, 0.75f};
    // Lengths are n / ratio, rounded: 1000 / 1.5 = 666.7 gives 667, and 2763 / 2 = 1381.5 gives
    // 1382. Two samples at 1.5 leave one, as 1.33 rounds down. Linear resampling maps first sample
    // to first and last to last, so 3 samples spread over 6 step by 2 / 5 = 0.4. The first plane
    // sets the length, and a missing second plane is filled with zeros.
    const std::vector<Case> cases{
        {"ratio 1 returns the input", {ramp(5000)}, 1.0, 48000, {ramp(5000)}, {}},
        {"no rate returns the input", {ramp(5000)}, 2.0, 0, {ramp(5000)}, {}},
        {"a rate that is not a number returns the input", {ramp(5000)}, 2.0, std::nan(""), {ramp(5000)}, {}},
        {"an empty first plane returns the input", {{}, ramp(4)}, 2.0, 48000, {{}, ramp(4)}, {}},
        {"1000 samples at 1.5 give 667", {ramp(1000)}, 1.5, 48000, {}, {667}},
        // Below L + R = 2764 at 48 kHz the input is resampled linearly: ramp(2763) at ratio 2 steps by 2.
        {"2763 samples at ratio 2 resample to 1382", {ramp(2763)}, 2.0, 48000, {}, {1382}},
        {"two samples at a ratio above 4/3 give the first", {twoSamples}, 1.5, 48000, {{0.25f}}, {}},
        {"two samples at ratio 2 give the first", {twoSamples}, 2.0, 48000, {{0.25f}}, {}},
        {"one sample is repeated", {{0.5f}}, 0.5, 48000, {{0.5f, 0.5f}}, {}},
        {"a short second plane of nothing gives zeros",
         {ramp(3), {}},
         0.5,
         48000,
         {{0, 0.4f, 0.8f, 1.2f, 1.6f, 2}, {0, 0, 0, 0, 0, 0}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Planes out = TimeStretcher::stretch(c.planes, c.ratio, c.rate);
        if (!c.expected.empty()) {
            ASSERT_EQ(out.size(), c.expected.size());
            for (std::size_t p = 0; p < out.size(); ++p) {
                ASSERT_EQ(out[p].size(), c.expected[p].size());
                for (std::size_t i = 0; i < out[p].size(); ++i) EXPECT_NEAR(out[p][i], c.expected[p][i], 1e-6);
            }
        }
        for (std::size_t p = 0; p < c.lengths.size(); ++p) EXPECT_EQ(out.at(p).size(), c.lengths[p]);
    }

    const Planes linear = TimeStretcher::stretch({ramp(2763)}, 2.0, 48000);
    for (std::size_t k = 0; k < linear[0].size(); k += 97) EXPECT_NEAR(linear[0][k], 2.0f * float(k), 1e-3) << k;
    // From L + R on, the overlap-add path: its first samples lie under the window's rising edge.
    const Planes overlapped = TimeStretcher::stretch({ramp(2764)}, 2.0, 48000);
    ASSERT_EQ(overlapped[0].size(), 1382u);
    // The linear path would give about 2 here, so the zero shows that one more input sample
    // switched the method.
    EXPECT_EQ(overlapped[0][1], 0.0f);
    EXPECT_GT(overlapped[0][600], 0.0f);
}

TEST(TimeStretcherTest, RatiosOutsideTheRangeAreClamped) {
    const std::vector<float> x = noise(20000, 3);
    EXPECT_EQ(TimeStretcher::stretch({x}, 3.0, 48000), TimeStretcher::stretch({x}, 2.0, 48000));
    EXPECT_EQ(TimeStretcher::stretch({x}, 0.25, 48000), TimeStretcher::stretch({x}, 0.5, 48000));
    // At 0.5 the 20000 samples become 40000; an unclamped 0.25 would give 80000.
    EXPECT_EQ(TimeStretcher::stretch({x}, 0.25, 48000)[0].size(), 40000u);
}

TEST(TimeStretcherTest, AConstantKeepsItsLevelAfterTheFirstWindowEdge) {
    struct Case {
        double rate;
        std::size_t firstNonZero;
    };
    for (const Case c : {Case{48000, 8}, Case{44100, 7}}) {
        SCOPED_TRACE(c.rate);
        const Planes out = TimeStretcher::stretch({std::vector<float>(9000, 0.5f)}, 2.0, c.rate);
        ASSERT_EQ(out[0].size(), 4500u);
        for (std::size_t i = 0; i < c.firstNonZero; ++i) EXPECT_EQ(out[0][i], 0.0f) << i;
        // The full 0.5 is reached at once, although these samples still lie under the first
        // window's rising edge, so the window's weight must have been divided out.
        for (std::size_t i = c.firstNonZero; i < out[0].size(); ++i) ASSERT_NEAR(out[0][i], 0.5f, 1e-6) << i;
    }
}

TEST(TimeStretcherTest, SilenceStaysSilentAndChannelsStayAligned) {
    const Planes silent = TimeStretcher::stretch({std::vector<float>(12000, 0.0f)}, 1.5, 48000);
    ASSERT_EQ(silent[0].size(), 8000u);
    // Exact zero also rules out NaN, which could arise from dividing by the energy of a silent
    // frame.
    for (float v : silent[0]) ASSERT_EQ(v, 0.0f);

    // The second channel is the first at half level: with one set of read positions for both, the
    // outputs keep that relation sample for sample.
    const std::vector<float> left = noise(30000, 7);
    std::vector<float> right(left.size());
    // Halving is exact in binary floating point here, so the outputs can be compared without a
    // tolerance.
    for (std::size_t i = 0; i < left.size(); ++i) right[i] = 0.5f * left[i];
    for (double ratio : {0.7, 1.3, 2.0}) {
        const Planes out = TimeStretcher::stretch({left, right}, ratio, 48000);
        ASSERT_EQ(out.size(), 2u);
        ASSERT_EQ(out[0].size(), out[1].size());
        for (std::size_t i = 0; i < out[0].size(); ++i) ASSERT_EQ(out[1][i], 0.5f * out[0][i]) << ratio << " " << i;
    }
}

// Noise smoothed over 16 samples: neighbouring samples correlate, as in music, so the coarse pass
// on every fourth sample lands near the match.
std::vector<float> smoothNoise(std::size_t n, unsigned seed) {
    // The 16 extra samples keep raw[i + k] inside the vector for the last i.
    const std::vector<float> raw = noise(n + 16, seed);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        float sum = 0;
        for (std::size_t k = 0; k < 16; ++k) sum += raw[i + k];
        x[i] = sum / 16;
    }
    return x;
}

TEST(TimeStretcherTest, TheFrameSearchFindsTheContinuation) {
    // The reference segment copied `shift` samples after the nominal position is found there.
    const std::int64_t frame = 1104, radius = 556, nominal = 5000, refStart = 800;
    // 36 is a multiple of the coarse step 4; the others are not, so a search that stopped at
    // multiples of four would miss them. -553 lies just inside the radius of 556.
    for (const std::int64_t shift : {36, 37, -3, -553}) {
        SCOPED_TRACE(shift);
        std::vector<float> signal = smoothNoise(12000, 11);
        for (std::int64_t k = 0; k < frame; ++k)
            signal[std::size_t(nominal + shift + k)] = signal[std::size_t(refStart + k)];
        EXPECT_EQ((TimeStretcher::FrameSearch{signal.data(), frame, radius, 4}.bestDelta(nominal, refStart)), shift);
    }
    // Out of reach, the answer stays within the radius and one coarse step.
    std::vector<float> far = smoothNoise(12000, 13);
    // The match is planted 700 samples before the nominal position, beyond the radius of 556.
    for (std::int64_t k = 0; k < frame; ++k) far[std::size_t(nominal - 700 + k)] = far[std::size_t(refStart + k)];
    const auto delta = TimeStretcher::FrameSearch{far.data(), frame, radius, 4}.bestDelta(nominal, refStart);
    EXPECT_LE(std::abs(delta), radius);

    const std::vector<float> silence(12000, 0.0f);
    // In silence no offset beats another, and the frame stays at its nominal position.
    EXPECT_EQ((TimeStretcher::FrameSearch{silence.data(), frame, radius, 4}.bestDelta(nominal, refStart)), 0);
}

TEST(TimeStretcherTest, ASineKeepsItsPitchAtEveryRate) {
    testing::TempDir dir;
    const auto file = dir / "sine.wav";
    // Three seconds of stereo float samples; -6 dB is an amplitude of about 0.5, which the level
    // check below relies on.
    testing::runSox({"-r", "48000", "-n", "-c", "2", "-e", "floating-point", "-b", "32", file.string(), "synth", "3",
                     "sine", "440", "gain", "-6"});
    const auto buffer = AudioFileFace::readWholeFile(file);
    ASSERT_TRUE(buffer);
    ASSERT_EQ(buffer->channelCount(), 2u);
    const auto frames = static_cast<double>(buffer->frameCount());
    const double window = double(TimeStretcher::frameLength(48000));

    for (double rate : {0.5, 0.8, 1.5}) {
        SCOPED_TRACE(rate);
        const Planes out = TimeStretcher::stretch(buffer->channels, rate, 48000);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(double(out[0].size()), std::round(frames / rate));
        // The middle, clear of the edges' windows.
        const auto from = static_cast<std::ptrdiff_t>(window);
        // One window is cut from both ends, where fewer frames overlap.
        const auto to = static_cast<std::ptrdiff_t>(out[0].size()) - from;
        const std::vector<float> middle(out[0].begin() + from, out[0].begin() + to);
        // Plain resampling would move the tone, to 660 Hz at a rate of 1.5 for example.
        EXPECT_NEAR(testing::ClipPeer::shared().peakHz(middle, 48000, dir.path()), 440.0, 1.0);
        // Still a full-level sine: no cancellation between overlapping frames.
        double sum = 0;
        for (float v : middle) sum += double(v) * v;
        // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. Frames added out of
        // phase would pull it below the tolerance.
        EXPECT_NEAR(std::sqrt(sum / double(middle.size())), 0.5 / std::sqrt(2.0), 0.03);
    }
}

}  // namespace
}  // namespace qarn
