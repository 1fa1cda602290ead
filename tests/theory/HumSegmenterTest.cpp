#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "theory/HumSegmenter.h"

namespace qarn {
namespace {

constexpr double step = 0.0116;

HumFrame voicedAt(std::size_t i, double midi, float rms = 0.1f) {
    return HumFrame{double(i) * step, 440.0, midi, rms, 0.95, true};
}
HumFrame unvoicedAt(std::size_t i, float rms = 0.001f) { return HumFrame{double(i) * step, 0, 0, rms, 0.2, false}; }

// Frames with the given pitches; NAN marks an unvoiced frame.
std::vector<HumFrame> framesOf(const std::vector<double>& pitches) {
    std::vector<HumFrame> out;
    for (std::size_t i = 0; i < pitches.size(); ++i)
        out.push_back(std::isnan(pitches[i]) ? unvoicedAt(i) : voicedAt(i, pitches[i]));
    return out;
}

TEST(HumSegmenter, TooFewFramesGiveNothing) {
    const HumAnalysisConfig config;
    EXPECT_TRUE(HumSegmenter::segments({}, config).empty());
    EXPECT_TRUE(HumSegmenter::segments({voicedAt(0, 60)}, config).empty());
}

TEST(HumSegmenter, SteadyStretchIsOneSegment) {
    const std::vector<HumFrame> frames = framesOf(std::vector<double>(20, 60.2));
    const auto segments = HumSegmenter::segments(frames, HumAnalysisConfig());
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].midi, 60);
    EXPECT_EQ(segments[0].startSec, frames.front().timeSec);
    EXPECT_EQ(segments[0].endSec, frames.back().timeSec);
    EXPECT_FLOAT_EQ(segments[0].avgRms, 0.1f);

    // Half rounds away from zero.
    const auto held = HumSegmenter::segments(framesOf(std::vector<double>(20, 62.5)), HumAnalysisConfig());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].midi, 63);
}

TEST(HumSegmenter, GapsOfMinGapMsSplit) {
    HumAnalysisConfig config;
    config.medianFilterSize = 1;
    struct Case {
        int unvoiced;
        std::size_t segments;
    };
    // 5 × 11.6 ms = 58 ms stays inside; 6 × 11.6 ms = 69.6 ms closes the run.
    for (const Case c : {Case{5, 1}, Case{6, 2}}) {
        std::vector<double> pitches(10, 60.0);
        pitches.insert(pitches.end(), static_cast<std::size_t>(c.unvoiced), NAN);
        pitches.insert(pitches.end(), 10, 60.0);
        const auto segments = HumSegmenter::segments(framesOf(pitches), config);
        ASSERT_EQ(segments.size(), c.segments) << c.unvoiced;
        if (c.segments == 1) {
            // The unvoiced frames inside count for the average level.
            const float expected = (20 * 0.1f + float(c.unvoiced) * 0.001f) / float(20 + c.unvoiced);
            EXPECT_NEAR(segments[0].avgRms, expected, 1e-6);
            EXPECT_DOUBLE_EQ(segments[0].endSec, double(19 + c.unvoiced) * step);
        } else {
            EXPECT_DOUBLE_EQ(segments[0].endSec, 9 * step);
            EXPECT_DOUBLE_EQ(segments[1].startSec, double(10 + c.unvoiced) * step);
        }
    }
}

TEST(HumSegmenter, GlideSplitsAgainstTheRunningMean) {
    HumAnalysisConfig config;
    config.medianFilterSize = 1;
    config.minNoteMs = 0;
    std::vector<double> pitches;
    for (int i = 0; i < 40; ++i) pitches.push_back(60 + 0.12 * i);
    const auto segments = HumSegmenter::segments(framesOf(pitches), config);
    // Frame k of a run lies 0.06 × (k + 1) from the run's mean: runs of 11 frames (against the
    // run's first frame they would be 6).
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_DOUBLE_EQ(segments[0].endSec, 10 * step);
    EXPECT_DOUBLE_EQ(segments[1].startSec, 11 * step);
    EXPECT_DOUBLE_EQ(segments[2].startSec, 22 * step);
}

TEST(HumSegmenter, MedianFilterPullsBackAnOutlier) {
    std::vector<double> pitches(11, 60.0);
    pitches[5] = 72.0;
    const std::vector<HumFrame> frames = framesOf(pitches);
    const auto filtered = HumSegmenter::medianFiltered(frames, 5);
    EXPECT_EQ(filtered[5].midi, 60.0);
    EXPECT_EQ(filtered[5].pitchHz, frames[5].pitchHz);  // only midi changes
    const auto segments = HumSegmenter::segments(frames, HumAnalysisConfig());
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].midi, 60);
}

TEST(HumSegmenter, MedianFilterRules) {
    // Upper median at the ends, where the window holds an even count: [60, 61, 62] around the
    // first frame of window 5 takes index 1 of 3 -> 61; the second frame sees 4 values -> upper.
    const std::vector<HumFrame> frames = framesOf({60, 64, NAN, 61, 62, 63});
    const auto filtered = HumSegmenter::medianFiltered(frames, 5);
    EXPECT_EQ(filtered[0].midi, 61.0);  // {60, 64, 61}
    EXPECT_EQ(filtered[1].midi, 62.0);  // {60, 64, 61, 62} -> upper of 61, 62
    EXPECT_EQ(filtered[2], frames[2]);  // unvoiced copied, and does not shorten the window
    EXPECT_EQ(filtered[3].midi, 62.0);  // {60, 64, 61, 62, 63}
    // Window below 3, or fewer voiced frames than the window: unchanged.
    EXPECT_EQ(HumSegmenter::medianFiltered(frames, 2), frames);
    EXPECT_EQ(HumSegmenter::medianFiltered(frames, 7), frames);
}

TEST(HumSegmenter, ShortRunsAreDroppedAndNegativeStartsClamped) {
    HumAnalysisConfig config;
    config.medianFilterSize = 1;
    // One voiced frame alone never lasts minNoteMs.
    EXPECT_TRUE(HumSegmenter::segments(framesOf({NAN, 60, NAN, NAN, NAN, NAN, NAN, NAN}), config).empty());

    std::vector<HumFrame> frames = framesOf(std::vector<double>(10, 64.0));
    for (auto& f : frames) f.timeSec -= 0.02;
    const auto segments = HumSegmenter::segments(frames, config);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].startSec, 0.0);
}

}  // namespace
}  // namespace qarn
