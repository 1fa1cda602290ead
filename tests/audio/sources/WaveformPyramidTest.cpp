/*
 * Checks the waveform summaries drawn for audio: tiers of fixed-size buckets, and single lists cut
 * to a requested bucket count. An audio file made with sox goes through the builder and the
 * extractor, and its values are compared with a separate reduction done by the peer process.
 * Hand-made buffers then pin exact results for partial buckets, dropped tiers, samples that are
 * not finite, tier choice by zoom and copying onto a clip. Both peaks of a bucket are stored as
 * magnitudes, so a lower peak of -0.75 is expected as 0.75.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ClipPeer.h"
#include "audio/sources/WaveformPyramid.h"
#include "foundation/AudioFileFace.h"
#include "model/document/AudioClip.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

// The peer's values of one channel against one summary list.
void expectValues(const nlohmann::json& expected, const std::vector<float>& actual, const char* what) {
    // The loop indexes expected by actual's size, so the sizes must match first. A failed ASSERT
    // leaves only this helper; the calling test goes on to its next list.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i].get<double>(), 2e-7) << what << " bucket " << i;
}

// Needs a reduction with two channels, left at index 0 and right at 1. The peer's "min" is
// compared without a change of sign, so it too has to be a magnitude.
void expectPeaks(const nlohmann::json& reduced, const WaveformExtractor::Peaks& peaks, bool withRMS) {
    const auto& left = reduced["channels"][0];
    const auto& right = reduced["channels"][1];
    expectValues(left["max"], peaks.maxL, "maxL");
    expectValues(left["min"], peaks.minL, "minL");
    expectValues(right["max"], peaks.maxR, "maxR");
    expectValues(right["min"], peaks.minR, "minR");
    if (withRMS) {
        expectValues(left["rms"], peaks.rmsL, "rmsL");
        expectValues(right["rms"], peaks.rmsR, "rmsR");
    }
}

TEST(WaveformPyramidTest, PeaksAndLevelsOfASoxFileEqualNumpysReduction) {
    testing::TempDir dir;
    const auto file = dir / "mix.wav";
    // A sine on the left, noise on the right, of a length no bucket size divides.
    testing::runSox({"-r", "44100", "-n", "-c", "2", "-b", "16", file.string(), "synth", "57333s", "sine", "310",
                     "whitenoise", "gain", "-3"});
    const auto buffer = AudioFileFace::readWholeFile(file);
    ASSERT_TRUE(buffer);
    ASSERT_EQ(buffer->frameCount(), 57333u);

    const auto pyramid = WaveformPyramidBuilder::build(*buffer, true);
    ASSERT_TRUE(pyramid);
    EXPECT_EQ(pyramid->frameCount, 57333);
    EXPECT_EQ(pyramid->sampleRate, 44100);
    ASSERT_EQ(pyramid->tiers.size(), 3u);
    for (const auto& tier : pyramid->tiers) {
        SCOPED_TRACE(tier.samplesPerBucket);
        const auto reduced = testing::ClipPeer::shared().reduce(file, tier.samplesPerBucket, dir.path());
        // Rounds up, so the frames left over get a bucket of their own: 57333 frames make 14334
        // buckets of 4, 1792 of 32 and 224 of 256.
        EXPECT_EQ(tier.bucketCount(), (57333 + tier.samplesPerBucket - 1) / tier.samplesPerBucket);
        expectPeaks(reduced, tier.peaks, true);
    }
    // The file path builds the same pyramid, and the 800-bucket summary steps by 71 frames.
    EXPECT_EQ(*WaveformPyramidBuilder::build(file, true), *pyramid);
    const auto peaks = WaveformExtractor::peaks(file, WaveformExtractor::defaultBuckets, true);
    ASSERT_TRUE(peaks);
    expectPeaks(testing::ClipPeer::shared().reduce(file, 57333 / 800, dir.path()), *peaks, true);
}

TEST(WaveformPyramidTest, PartialBucketsAndTierLimits) {
    // 33 is one more than 32: eight full buckets of 4 plus one sample, one full bucket of 32 plus
    // one sample, and a single partly filled bucket of 256.
    std::vector<float> samples(33, 0.25f);
    samples[32] = -0.75f;
    const auto small = WaveformPyramidBuilder::build(PCMSampleBuffer({samples}, 48000), true);
    ASSERT_TRUE(small);
    ASSERT_EQ(small->tiers.size(), 3u);
    EXPECT_EQ(small->tiers[0].bucketCount(), 9);
    EXPECT_EQ(small->tiers[1].bucketCount(), 2);
    EXPECT_EQ(small->tiers[2].bucketCount(), 1);
    // The last 4-sample bucket holds one sample: its RMS is that sample's magnitude.
    EXPECT_EQ(small->tiers[0].peaks.maxL.back(), 0.0f);
    // The upper peak starts from 0 and the lower one is kept as a magnitude, so a lone -0.75 gives
    // 0 above and 0.75 below.
    EXPECT_EQ(small->tiers[0].peaks.minL.back(), 0.75f);
    EXPECT_EQ(small->tiers[0].peaks.rmsL.back(), 0.75f);
    EXPECT_TRUE(small->tiers[0].peaks.maxR.empty());
    // Mono with RMS: three values per bucket.
    EXPECT_EQ(small->byteCount(), 4 * 3 * (9 + 2 + 1));
    // A channel without samples yields no pyramid at all, unlike an over-long clip below, which
    // yields one without tiers.
    EXPECT_FALSE(WaveformPyramidBuilder::build(PCMSampleBuffer({std::vector<float>()}, 48000), true));

    struct Case {
        std::size_t frames;
        std::vector<std::int64_t> tiers;
    };
    // Finer tiers drop out first as clips grow. 3200000 frames keep the 4-sample tier and one
    // frame more loses it; 16000001 frames leave just the 256-sample tier, and 24576001 leave
    // none.
    for (const Case& c :
         {Case{3200000, {4, 32, 256}}, Case{3200001, {32, 256}}, Case{16000001, {256}}, Case{24576001, {}}}) {
        SCOPED_TRACE(c.frames);
        const auto pyramid = WaveformPyramidBuilder::build(PCMSampleBuffer({std::vector<float>(c.frames)}, 48000),
                                                           false);
        ASSERT_TRUE(pyramid);
        std::vector<std::int64_t> built;
        for (const auto& tier : pyramid->tiers) built.push_back(tier.samplesPerBucket);
        EXPECT_EQ(built, c.tiers);
        if (c.tiers.empty()) {
            // Without tiers both lookups return null, so callers have to test the pointer even
            // when they hold a pyramid.
            EXPECT_EQ(pyramid->tier(1000), nullptr);
            EXPECT_EQ(pyramid->tierForWholeClipPixels(0), nullptr);
        }
    }
}

// NaN and infinities count as 0 but still fill their place in the bucket. The first bucket is 0.5,
// 0, 0, 0, so its RMS is sqrt(0.25 / 4) = 0.25; leaving them out of the divisor would give 0.5.
TEST(WaveformPyramidTest, SamplesThatAreNotNumbersDrawAsSilence) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const auto pyramid = WaveformPyramidBuilder::build(PCMSampleBuffer({{0.5f, nan, -inf, inf, -0.25f}}, 48000), true);
    ASSERT_TRUE(pyramid);
    const auto& first = pyramid->tiers[0].peaks;
    EXPECT_EQ(first.maxL, (std::vector<float>{0.5f, 0.0f}));
    EXPECT_EQ(first.minL, (std::vector<float>{0.0f, 0.25f}));
    EXPECT_EQ(first.rmsL, (std::vector<float>{0.25f, 0.25f}));
}

// The expected switches come where a pixel spans 16 buckets of the coarser tier: 16 * 32 = 512 and
// 16 * 256 = 4096. Below that the finest tier serves, even at 10 samples per pixel. Zero, negative
// and NaN zooms get no tier.
TEST(WaveformPyramidTest, TheTierServesTheZoom) {
    WaveformPyramid pyramid;
    pyramid.frameCount = 1000000;
    for (std::int64_t spb : WaveformPyramid::tierSamplesPerBucket) pyramid.tiers.push_back({spb, {}});
    struct Case {
        double samplesPerPixel;
        std::int64_t tier;  // 0: none
    };
    for (const Case c : {Case{10, 4}, Case{64, 4}, Case{511, 4}, Case{512, 32}, Case{4095, 32}, Case{4096, 256},
                         Case{1e9, 256}, Case{0, 0}, Case{-5, 0}, Case{std::nan(""), 0}}) {
        SCOPED_TRACE(c.samplesPerPixel);
        const auto* tier = pyramid.tier(c.samplesPerPixel);
        EXPECT_EQ(tier ? tier->samplesPerBucket : 0, c.tier);
    }
    // A width of 0 pixels selects the finest tier here, whereas a zoom of 0 samples per pixel
    // selects none.
    EXPECT_EQ(pyramid.tierForWholeClipPixels(0)->samplesPerBucket, 4);
    EXPECT_EQ(pyramid.tierForWholeClipPixels(1000)->samplesPerBucket, 32);  // 1000 samples per pixel
    EXPECT_EQ(pyramid.tierForWholeClipPixels(100)->samplesPerBucket, 256);
}

TEST(WaveformPyramidTest, SeparateListsAndApplyingToAClip) {
    // The left list sets the step: 4 samples in 2 buckets make 2 per bucket. The shorter right
    // list fills the first bucket and leaves zeros in the second.
    const auto peaks = WaveformExtractor::peaks({0.5f, -0.5f, 0.25f, 1.0f}, {0.125f, -1.0f}, 2, true);
    EXPECT_EQ(peaks.maxL, (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(peaks.maxR, (std::vector<float>{0.125f, 0.0f}));  // past the right list's end: 0
    EXPECT_EQ(peaks.minR, (std::vector<float>{1.0f, 0.0f}));
    // The right RMS divides by the left bucket's length.
    EXPECT_FLOAT_EQ(peaks.rmsR[0], std::sqrt((0.125f * 0.125f + 1.0f) / 2.0f));
    // With fewer samples than buckets, each sample gets its own bucket, so the result has 3
    // entries and not 800.
    EXPECT_EQ(WaveformExtractor::peaks({0.5f, 0.5f, 0.5f}, {}, 800, false).maxL.size(), 3u);

    AudioClip clip(ClipAssetRef::project("a1"), 0, 1);
    // Old right-channel values are planted first, to tell lists left alone by a mono summary from
    // lists replaced by a stereo one.
    clip.waveformRightMax = std::vector<float>{0.9f};
    clip.waveformRightMin = std::vector<float>{0.8f};
    WaveformExtractor::apply(WaveformExtractor::peaks({0.5f, -0.25f}, {}, 800, false), clip);
    EXPECT_EQ(clip.waveformMax, (std::vector<float>{0.5f, 0.0f}));
    EXPECT_EQ(clip.waveformMin, (std::vector<float>{0.0f, 0.25f}));
    EXPECT_EQ(clip.waveformRightMax, (std::vector<float>{0.9f}));  // a mono summary keeps them
    WaveformExtractor::apply(peaks, clip);
    EXPECT_EQ(clip.waveformRightMax, peaks.maxR);
    EXPECT_EQ(clip.waveformRightMin, peaks.minR);
}

}  // namespace
}  // namespace qarn
