/*
 * Checks how samples are reduced to peak lists for drawing. The frame count divided by the wanted
 * buckets, as a whole number of at least 1, gives the step; each bucket then yields a positive
 * peak, a negative depth and, on request, an RMS value. Most tests use small buffers whose results
 * can be worked out by hand. The last two go through files, where unreadable or empty input gives
 * no value at all instead of empty lists.
 */
#include "audio/sources/WaveformExtractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "foundation/PCMWAVWriter.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using qarn::testing::TempDir;
using WaveformExtractor::Peaks;

// Repeats every 7 frames: i % 7 - 3 runs from -3 to 3, so the first channel spans -0.3 to 0.3, the
// second -0.6 to 0.6 and the third -0.9 to 0.9. The differing scales reveal which channel a peak
// came from.
PCMSampleBuffer ramp(std::size_t frames, int channels) {
    std::vector<PCMSampleBuffer::Plane> planes;
    for (int c = 0; c < channels; ++c) {
        PCMSampleBuffer::Plane plane(frames);
        for (std::size_t i = 0; i < frames; ++i)
            plane[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.1f * static_cast<float>(c + 1);
        planes.push_back(std::move(plane));
    }
    return PCMSampleBuffer(std::move(planes), 44100);
}

// The step is rounded down, so the bucket count can exceed the request: 1599 / 800 gives step 1
// and thus 1599 buckets, while 1601 / 800 gives step 2 and 801. A request below 1 is treated as 1.
TEST(WaveformExtractorTest, BucketCountFollowsTheIntegerStep) {
    struct Case {
        std::size_t frames;
        int buckets;
        std::size_t expected;
    };
    const Case cases[] = {
        {10, 800, 10},      // fewer frames than buckets: one frame each
        {1600, 800, 800},   // two frames each
        {1599, 800, 1599},  // step 1 still
        {1601, 800, 801},   // step 2, the last bucket holds one frame
        {1000, 0, 1},       // below one bucket: a single bucket of everything
        {1000, -5, 1},     {800, 800, 800}, {1, 800, 1},
    };
    // Two channels with RMS on, so that the six lists are all filled and must agree in length.
    for (const Case& c : cases) {
        const Peaks p = WaveformExtractor::peaks(ramp(c.frames, 2), c.buckets, true);
        SCOPED_TRACE(::testing::Message() << c.frames << " frames, " << c.buckets << " buckets");
        EXPECT_EQ(p.maxL.size(), c.expected);
        EXPECT_EQ(p.minL.size(), c.expected);
        EXPECT_EQ(p.maxR.size(), c.expected);
        EXPECT_EQ(p.minR.size(), c.expected);
        EXPECT_EQ(p.rmsL.size(), c.expected);
        EXPECT_EQ(p.rmsR.size(), c.expected);
    }
}

TEST(WaveformExtractorTest, MaxIsPositivePeakAndMinIsNegativeDepth) {
    // Buckets of two frames: mixed, all positive, all negative, zeros, and a partial last bucket.
    PCMSampleBuffer buffer({{0.5f, -0.25f, 0.1f, 0.7f, -0.3f, -0.9f, 0.0f, 0.0f, -0.6f}}, 44100);
    // 9 frames / 4 buckets gives step 2 and five buckets. The third, -0.3 and -0.9, never rises
    // above zero, so its max is 0 and its min is the depth 0.9, stored without the sign.
    const Peaks p = WaveformExtractor::peaks(buffer, 4, false);
    EXPECT_EQ(p.maxL, (std::vector<float>{0.5f, 0.7f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(p.minL, (std::vector<float>{0.25f, 0.0f, 0.9f, 0.0f, 0.6f}));
    for (float v : p.minL) EXPECT_GE(v, 0.0f);
}

TEST(WaveformExtractorTest, RMSDividesByEachBucketsOwnLength) {
    // The first left bucket is 9 + 16 + 1 = 26 over 3 samples, the second 1 + 1 + 4 = 6 over 3;
    // the first right bucket is 0 + 0 + 4 = 4 over 3.
    PCMSampleBuffer buffer({{3, -4, 1, 1, 1, 2}, {0, 0, 2, 2, 2, 0}}, 48000);
    const Peaks p = WaveformExtractor::peaks(buffer, 2, true);  // step 3: two full buckets
    ASSERT_EQ(p.rmsL.size(), 2u);
    EXPECT_FLOAT_EQ(p.rmsL[0], std::sqrt(26.0f / 3));
    EXPECT_FLOAT_EQ(p.rmsL[1], std::sqrt(6.0f / 3));
    EXPECT_FLOAT_EQ(p.rmsR[0], std::sqrt(4.0f / 3));

    PCMSampleBuffer odd({{1, 1, 1, 1, 5}}, 48000);  // step 2: the last bucket holds one sample
    const Peaks q = WaveformExtractor::peaks(odd, 2, true);
    ASSERT_EQ(q.rmsL.size(), 3u);
    // sqrt(25 / 1) = 5. Dividing by the step of 2 instead would give about 3.54 and draw the tail
    // too low.
    EXPECT_FLOAT_EQ(q.rmsL[2], 5.0f);
}

TEST(WaveformExtractorTest, RMSOnlyWhenAskedAndRightOnlyForASecondChannel) {
    const Peaks stereo = WaveformExtractor::peaks(ramp(100, 2), 10, false);
    EXPECT_TRUE(stereo.rmsL.empty());
    EXPECT_TRUE(stereo.rmsR.empty());
    EXPECT_TRUE(stereo.isStereo());

    const Peaks mono = WaveformExtractor::peaks(ramp(100, 1), 10, true);
    EXPECT_FALSE(mono.isStereo());
    EXPECT_TRUE(mono.maxR.empty());
    EXPECT_TRUE(mono.minR.empty());
    EXPECT_TRUE(mono.rmsR.empty());
    EXPECT_EQ(mono.rmsL.size(), 10u);

    // A third channel is ignored.
    PCMSampleBuffer three = ramp(100, 3);
    const Peaks fromThree = WaveformExtractor::peaks(three, 10, true);
    // Dropped only after the three-channel peaks were taken; the same buffer with two channels
    // must then give equal lists.
    three.channels.pop_back();
    EXPECT_EQ(fromThree, WaveformExtractor::peaks(three, 10, true));
    EXPECT_FLOAT_EQ(fromThree.maxR[0], 0.6f);  // the second channel's scale, not the third's
}

TEST(WaveformExtractorTest, NoChannelOrNoFramesGivesEmptyLists) {
    EXPECT_EQ(WaveformExtractor::peaks(PCMSampleBuffer(std::vector<PCMSampleBuffer::Plane>{}, 44100), 800, true),
              Peaks{});
    // Two channels without a frame count as no audio, so even the right lists stay empty.
    EXPECT_EQ(WaveformExtractor::peaks(PCMSampleBuffer({{}, {}}, 44100), 800, true), Peaks{});
}

TEST(WaveformExtractorTest, ShortSecondPlaneCountsAsSilenceInsteadOfReadingPastIt) {
    // The first plane sets the length of 4 frames. The second has a single sample, and its other
    // three buckets read as 0.
    PCMSampleBuffer buffer({{0.1f, 0.2f, 0.3f, 0.4f}, {-0.5f}}, 44100);
    const Peaks p = WaveformExtractor::peaks(buffer, 4, true);
    EXPECT_EQ(p.minR, (std::vector<float>{0.5f, 0, 0, 0}));
    EXPECT_EQ(p.maxR, (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(p.rmsR, (std::vector<float>{0.5f, 0, 0, 0}));
}

TEST(WaveformExtractorTest, FileGivesTheSamePeaksAsItsSamples) {
    TempDir dir;
    const PCMSampleBuffer buffer = ramp(5000, 2);
    const auto url = dir / "loop.wav";
    // Written with 32 bits per sample so that the values survive the trip through the file; the
    // lists are compared for exact equality.
    PCMWAVWriter::write(buffer, url, 32);
    const auto fromFile = WaveformExtractor::peaks(url, 800, false);
    ASSERT_TRUE(fromFile.has_value());
    EXPECT_EQ(*fromFile, WaveformExtractor::peaks(buffer, 800, false));
    EXPECT_EQ(fromFile->maxL.size(), 834u);  // step 6: 833 full buckets and one of 2 frames
}

TEST(WaveformExtractorTest, UnreadableOrEmptyFileGivesNothing) {
    TempDir dir;
    EXPECT_FALSE(WaveformExtractor::peaks(dir / "missing.wav", 800, false).has_value());
    EXPECT_FALSE(WaveformExtractor::peaks(dir.path(), 800, false).has_value());  // a folder

    {
        // The inner block closes the stream, which puts the bytes on disk before peaks opens the
        // file.
        std::ofstream out(dir / "noise.wav", std::ios::binary);
        out << "RIFF this is not audio at all";
    }
    EXPECT_FALSE(WaveformExtractor::peaks(dir / "noise.wav", 800, false).has_value());

    {
        // The header announces zero bytes of samples. A file like this gives nullopt, whereas an
        // empty buffer in memory gives empty Peaks.
        const auto header = PCMWAVWriter::header(2, 44100, 32, 0);  // a valid file of no frames
        std::ofstream out(dir / "empty.wav", std::ios::binary);
        out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    }
    EXPECT_FALSE(WaveformExtractor::peaks(dir / "empty.wav", 800, false).has_value());
}

}  // namespace
}  // namespace qarn
