/*
 * Checks the values PCMSampleBuffer derives from its per-channel planes, and the in-place shift
 * shiftLeftZeroFill. Interleaving walks the planes frame by frame, while the mono mix averages the
 * first two. Planes of unequal length are kept as given, but constructing such a buffer calls a
 * static probe, which the test here sets and clears again.
 */
#include <gtest/gtest.h>

#include "foundation/PCMSampleBuffer.h"

namespace qarn {
namespace {

using Planes = std::vector<std::vector<float>>;

TEST(PCMSampleBuffer, DerivedValuesOfEmptyAndReservedBuffers) {
    PCMSampleBuffer none(Planes{}, 44100);
    EXPECT_EQ(none.frameCount(), 0u);
    EXPECT_EQ(none.channelCount(), 0u);
    EXPECT_FALSE(none.isStereo());
    EXPECT_TRUE(none.monoMix().empty());
    EXPECT_TRUE(none.interleaved().empty());

    // The second argument only reserves room: capacity grows while the frame count stays 0.
    PCMSampleBuffer reserved(2, 1024, 48000);
    EXPECT_EQ(reserved.channelCount(), 2u);
    EXPECT_EQ(reserved.frameCount(), 0u);
    EXPECT_GE(reserved.channels[1].capacity(), 1024u);
    EXPECT_TRUE(reserved.isStereo());
    EXPECT_EQ(reserved.sampleRate(), 48000);

    EXPECT_EQ(PCMSampleBuffer(0, 16, 48000).channelCount(), 0u);
    EXPECT_EQ(PCMSampleBuffer(-3, 16, 48000).channelCount(), 0u);
}

TEST(PCMSampleBuffer, InterleavesAndMixesToMono) {
    PCMSampleBuffer stereo(Planes{{1, 2}, {3, 4}}, 44100);
    EXPECT_EQ(stereo.interleaved(), (std::vector<float>{1, 3, 2, 4}));
    EXPECT_EQ(stereo.monoMix(), (std::vector<float>{2, 3}));

    PCMSampleBuffer mono(Planes{{0.25f, -1}}, 44100);
    EXPECT_EQ(mono.monoMix(), (std::vector<float>{0.25f, -1}));
    EXPECT_EQ(mono.interleaved(), (std::vector<float>{0.25f, -1}));

    // Only the first two channels are mixed, (1 + 3) / 2 = 2; averaging all four would give 1.
    PCMSampleBuffer four(Planes{{1}, {3}, {100}, {-100}}, 44100);
    EXPECT_EQ(four.monoMix(), (std::vector<float>{2}));
    EXPECT_EQ(four.interleaved(), (std::vector<float>{1, 3, 100, -100}));
}

TEST(PCMSampleBuffer, UnequalPlanesReachTheProbeAndStayAsGiven) {
    std::vector<std::vector<std::size_t>> calls;
    PCMSampleBuffer::unequalPlaneGuardProbe = [&](const std::vector<std::size_t>& lengths) {
        calls.push_back(lengths);
    };
    PCMSampleBuffer ragged(Planes{{1, 2, 3, 4}, {5, 6, 7}}, 44100);
    PCMSampleBuffer even(Planes{{1, 2}, {3, 4}}, 44100);
    // Clear the static probe before any assertion can return, because it refers to the local
    // calls.
    PCMSampleBuffer::unequalPlaneGuardProbe = nullptr;

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::size_t>{4, 3}));
    EXPECT_EQ(ragged.channels[1].size(), 3u);
    EXPECT_EQ(ragged.frameCount(), 4u);
    // A short plane reads as silence past its end instead of beyond its storage.
    EXPECT_EQ(ragged.interleaved(), (std::vector<float>{1, 5, 2, 6, 3, 7, 4, 0}));
    // The last frame is (4 + 0) / 2 = 2, the missing sample counting as 0.
    EXPECT_EQ(ragged.monoMix(), (std::vector<float>{3, 4, 5, 2}));

    EXPECT_FALSE(PCMSampleBuffer::unequalPlaneLengths({}).has_value());
    EXPECT_FALSE(PCMSampleBuffer::unequalPlaneLengths(Planes{{1}, {2}}).has_value());
    EXPECT_EQ(PCMSampleBuffer::unequalPlaneLengths(Planes{{1}, {}, {1}}), (std::vector<std::size_t>{1, 0, 1}));
}

TEST(PCMSampleBuffer, ShiftLeftZeroFill) {
    struct Case {
        std::int64_t n;
        std::vector<float> expected;
    };
    // A shift takes effect only between 1 and length - 1: 2 drops two values and adds two zeros,
    // while 5, the full length, leaves everything as it is instead of clearing it.
    const std::vector<Case> cases = {
        {2, {3, 4, 5, 0, 0}}, {0, {1, 2, 3, 4, 5}}, {-1, {1, 2, 3, 4, 5}},
        {5, {1, 2, 3, 4, 5}}, {7, {1, 2, 3, 4, 5}}, {4, {5, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<float> values{1, 2, 3, 4, 5};
        shiftLeftZeroFill(values, c.n);
        EXPECT_EQ(values, c.expected) << "n = " << c.n;
    }
    std::vector<float> empty;
    shiftLeftZeroFill(empty, 1);
    EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace qarn
