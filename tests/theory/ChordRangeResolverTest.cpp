/*
 * Checks how a range typed in bars or beats becomes ticks, fractional bar positions and a cell
 * count, and how beats are walked through a map of time signatures. resolve takes numbers that
 * start at 1 and include both ends, while its result starts at 0 and stops at the end position.
 * The walking functions are also tested alone, including with signatures of no length, where a
 * step limit has to end the loop.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "model/document/AppConstants.h"
#include "theory/ChordRangeResolver.h"

namespace qarn {
namespace {

// Lets a braced list be stored with auto as a vector, which auto could not deduce from nested
// braces.
std::vector<TimeSignatureSlot> signatures(std::initializer_list<TimeSignatureSlot> slots) { return slots; }

TEST(ChordRangeResolver, ResolvesBarsAndBeats) {
    struct Case {
        int64_t start, end;
        ChordRangeUnit unit;
        std::vector<TimeSignatureSlot> ts;
        ChordGenerationRange expected;
    };
    const std::vector<TimeSignatureSlot> fourFour = signatures({{0, 4, 4}});
    const std::vector<TimeSignatureSlot> threeThenSix = signatures({{0, 3, 4}, {2880, 6, 8}});
    // Beats 3 to 6 in 4/4 skip two beats of 480 ticks and cover four, so ticks 960 to 2880 and
    // bars 0.5 to 1.5. In the last row six quarters fill the two 3/4 bars, so beats 7 and 8 are
    // eighths of 240 ticks and end 2/6 into the third bar.
    const Case cases[] = {
        {1, 4, ChordRangeUnit::bars, fourFour, {0, 7680, 0, 4, 16}},
        {3, 6, ChordRangeUnit::beats, fourFour, {960, 2880, 0.5, 1.5, 4}},
        {1, 4, ChordRangeUnit::bars, {}, {0, 7680, 0, 4, 16}},
        {3, 6, ChordRangeUnit::bars, fourFour, {3840, 11520, 2, 6, 16}},
        {1, 9999, ChordRangeUnit::bars, fourFour, {0, 9999 * 1920.0, 0, 9999, 9999 * 4}},
        // Two 3/4 bars, then 6/8 bars of six eighths each.
        {1, 3, ChordRangeUnit::bars, threeThenSix, {0, 2880 + 1440, 0, 3, 12}},
        {7, 8, ChordRangeUnit::beats, threeThenSix, {2880, 3360, 2, 2 + 1.0 / 3, 2}},
    };
    for (const Case& c : cases) {
        const auto range = ChordRangeResolver::resolve(c.start, c.end, c.unit, c.ts);
        ASSERT_TRUE(range.has_value()) << c.start << "-" << c.end << " " << toString(c.unit);
        EXPECT_EQ(range->startTick, c.expected.startTick) << c.start << "-" << c.end;
        EXPECT_EQ(range->endTick, c.expected.endTick) << c.start << "-" << c.end;
        // Bar positions can be fractions such as 2 + 1/3, so they are compared with a small
        // tolerance, unlike the ticks.
        EXPECT_DOUBLE_EQ(range->startBar, c.expected.startBar) << c.start << "-" << c.end;
        EXPECT_DOUBLE_EQ(range->endBar, c.expected.endBar) << c.start << "-" << c.end;
        EXPECT_EQ(range->cells, c.expected.cells) << c.start << "-" << c.end;
    }
}

TEST(ChordRangeResolver, RefusesBadRanges) {
    // The end must lie above the start, the start must be at least 1 and the end at most 9999. The
    // same limits hold for both units.
    const std::pair<int64_t, int64_t> cases[] = {{2, 2}, {0, 3}, {1, 10000}, {5, 3}, {-1, 2}, {10000, 10001}};
    for (ChordRangeUnit unit : allChordRangeUnits)
        for (const auto& [start, end] : cases)
            EXPECT_FALSE(ChordRangeResolver::resolve(start, end, unit, {}).has_value())
                << start << "-" << end << " " << toString(unit);
}

TEST(ChordRangeResolver, GlobalBeatsWalkTheSignatureMap) {
    const auto threeThenSix = signatures({{0, 3, 4}, {2880, 6, 8}});
    // The beat index starts at 0 here: six quarters reach tick 2880, and the seventh step is an
    // eighth, 2880 + 240 = 3120.
    EXPECT_EQ(ChordRangeResolver::tickForGlobalBeat(7, threeThenSix), 3120);
    EXPECT_EQ(ChordRangeResolver::tickForGlobalBeat(6, threeThenSix), 2880);
    EXPECT_EQ(ChordRangeResolver::tickForGlobalBeat(2, threeThenSix), 960);
    EXPECT_EQ(ChordRangeResolver::tickForGlobalBeat(5, {}), 2400);
    EXPECT_EQ(ChordRangeResolver::tickForGlobalBeat(0, {}), 0);
    EXPECT_EQ(ChordRangeResolver::tickForGlobalBeat(-3, {}), 0);
    // Before the first change the metre is 4/4, whatever the first slot says.
    EXPECT_EQ(ChordRangeResolver::tickForGlobalBeat(5, signatures({{1920, 3, 4}})), 1920 + 480);
    // A signature of no length stops after the bar limit instead of walking for ever.
    EXPECT_EQ(ChordRangeResolver::tickForGlobalBeat(int64_t(1) << 40, signatures({{0, 0, 4}})), 0);
}

TEST(ChordRangeResolver, BeatCellCounts) {
    EXPECT_EQ(ChordRangeResolver::beatCellCount(0, 1920, {}), 4);
    EXPECT_EQ(ChordRangeResolver::beatCellCount(100, 100, {}), 0);
    EXPECT_EQ(ChordRangeResolver::beatCellCount(200, 100, {}), 0);
    EXPECT_EQ(ChordRangeResolver::beatCellCount(0, 10, {}), 1);  // a partial beat counts
    // An excess this tiny is taken as rounding noise and does not open a second beat.
    EXPECT_EQ(ChordRangeResolver::beatCellCount(0, 480.0000005, {}), 1);
    const auto threeThenSix = signatures({{0, 3, 4}, {2880, 6, 8}});
    EXPECT_EQ(ChordRangeResolver::beatCellCount(0, 2880 + 1440, threeThenSix), 12);
    // A beat that runs across a change is measured where it starts.
    EXPECT_EQ(ChordRangeResolver::beatCellCount(2400, 3120, threeThenSix), 2);
    // A beat of no length is counted up to the step limit, never for ever.
    EXPECT_EQ(ChordRangeResolver::beatCellCount(0, 10, signatures({{0, 0, 4}})), 1000000);
}

TEST(ChordRangeResolver, UnitTexts) {
    EXPECT_EQ(chordRangeUnitFromString("beats"), ChordRangeUnit::beats);
    EXPECT_EQ(chordRangeUnitFromString("bars"), ChordRangeUnit::bars);
    EXPECT_EQ(chordRangeUnitFromString("Bars"), std::nullopt);
    // toString and the parser must stay inverse for each unit; the match is case-sensitive.
    for (ChordRangeUnit unit : allChordRangeUnits) EXPECT_EQ(chordRangeUnitFromString(toString(unit)), unit);
    EXPECT_EQ(allChordRangeUnits[0], ChordRangeUnit::bars);
}

}  // namespace
}  // namespace qarn
