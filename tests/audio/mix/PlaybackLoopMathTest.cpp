/*
 * Checks the arithmetic that maps a steadily rising playback position onto a looped timeline. The
 * same folding rule appears for single positions, in samples and in seconds, and for whole blocks,
 * which are split wherever playback jumps back to the loop start. A loop counts only when both
 * bounds are present and the end lies after the start; otherwise positions and blocks pass through
 * unchanged. The metronome and loop entry checks stand on their own.
 */
#include "audio/mix/PlaybackLoopMath.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace qarn {
namespace {

using PlaybackLoopMath::MetronomePhase;
using PlaybackLoopMath::Segment;
using Bound = std::optional<std::uint64_t>;

TEST(PlaybackLoopMathTest, PositionsFoldIntoTheLoopOnlyFromItsEnd) {
    struct Case {
        std::uint64_t sample;
        Bound start, end;
        std::uint64_t musical;
    };
    // The largest position must fold without overflowing. It is divisible by 3, so the expected
    // result is 0.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // From the loop end on, the position becomes the start plus the remainder of the distance by
    // the loop length: 4100 is 3100 past 1000, the remainder by 1000 is 100, giving 1100. Position
    // 500, before the loop, stays as it is.
    for (const Case& c : {Case{1500, 1000, 2000, 1500}, Case{2000, 1000, 2000, 1000}, Case{2500, 1000, 2000, 1500},
                          Case{4100, 1000, 2000, 1100}, Case{4100, 2000, 1000, 4100}, Case{4100, 1000, 1000, 4100},
                          Case{4100, std::nullopt, 2000, 4100}, Case{4100, 1000, std::nullopt, 4100},
                          Case{500, 1000, 2000, 500}, Case{huge, 0, 3, huge % 3}}) {
        EXPECT_EQ(PlaybackLoopMath::wrappedPosition(c.sample, c.start, c.end), c.musical) << c.sample;
    }
    EXPECT_DOUBLE_EQ(PlaybackLoopMath::wrappedPositionSec(4.1, 1.0, 2.0), 1.1);
    EXPECT_EQ(PlaybackLoopMath::wrappedPositionSec(2.0, 1.0, 2.0), 1.0);
    EXPECT_EQ(PlaybackLoopMath::wrappedPositionSec(1.5, 1.0, 2.0), 1.5);
    EXPECT_EQ(PlaybackLoopMath::wrappedPositionSec(4.1, 2.0, 1.0), 4.1);
    EXPECT_EQ(PlaybackLoopMath::wrappedPositionSec(4.1, std::nullopt, 2.0), 4.1);
}

TEST(PlaybackLoopMathTest, BlocksAreCutAtEveryPassOfTheLoopEnd) {
    struct Case {
        std::uint64_t blockStart, blockEnd;
        Bound loopStart, loopEnd;
        std::vector<Segment> segments;
    };
    // A segment holds its start and end on the running clock, then the musical position where it
    // begins. Cuts fall at the loop end and every loop length after it: with a loop of 1900 to
    // 2000, the block 1950 to 2130 is cut at 2000 and 2100.
    const std::vector<Case> cases{
        {900, 1100, 0, 1000, {{900, 1000, 900}, {1000, 1100, 0}}},
        {1100, 1200, 0, 1000, {{1100, 1200, 100}}},
        {900, 1000, 0, 1000, {{900, 1000, 900}}},  // ends exactly at the loop end
        {2000, 2250, 1900, 2000, {{2000, 2100, 1900}, {2100, 2200, 1900}, {2200, 2250, 1900}}},
        {1950, 2130, 1900, 2000, {{1950, 2000, 1950}, {2000, 2100, 1900}, {2100, 2130, 1900}}},
        {900, 1100, std::nullopt, 1000, {{900, 1100, 900}}},
        {900, 1100, 1000, 1000, {{900, 1100, 900}}},
        {900, 1100, 1200, 1000, {{900, 1100, 900}}},
        {100, 200, 300, 400, {{100, 200, 100}}},  // the loop lies after the block
        {1100, 1100, 0, 1000, {}},                // an empty block past the loop end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PlaybackLoopMath::windowSegments(c.blockStart, c.blockEnd, c.loopStart, c.loopEnd), c.segments)
            << c.blockStart << "…" << c.blockEnd;
        // The visitor form must yield the same segments in the same order as the list.
        std::vector<Segment> visited;
        PlaybackLoopMath::forEachWindowSegment(c.blockStart, c.blockEnd, c.loopStart, c.loopEnd,
                                               [&](const Segment& segment) { visited.push_back(segment); });
        EXPECT_EQ(visited, c.segments);
    }
}

TEST(PlaybackLoopMathTest, TheMetronomeTakesItsPlaceInBeatAndBarInIntegers) {
    // 50000 is two beats of 22050 plus 5900 samples, hence offset 5900 in beat 2. Zero beats per
    // bar gives beat 0, and a zero beat length gives 0 for both instead of dividing by zero. Seven
    // whole beats land on beat 3 of the second bar.
    EXPECT_EQ(PlaybackLoopMath::metronomePhase(50000, 22050, 4), (MetronomePhase{5900, 2}));
    EXPECT_EQ(PlaybackLoopMath::metronomePhase(50000, 22050, 0), (MetronomePhase{5900, 0}));
    EXPECT_EQ(PlaybackLoopMath::metronomePhase(50000, 0, 4), (MetronomePhase{0, 0}));
    EXPECT_EQ(PlaybackLoopMath::metronomePhase(22050 * 7, 22050, 4), (MetronomePhase{0, 3}));
    EXPECT_TRUE(PlaybackLoopMath::passEngagesLoop(3, 4));
    // Equal values already fail: the first must be strictly below the second.
    EXPECT_FALSE(PlaybackLoopMath::passEngagesLoop(4, 4));
    EXPECT_FALSE(PlaybackLoopMath::passEngagesLoop(5, 4));
}

}  // namespace
}  // namespace qarn
