#include <gtest/gtest.h>

#include "edit/CCPattern.h"

namespace qarn {
namespace {

using namespace CCPattern;
using Points = std::vector<ControllerPoint>;

Context fourFour() { return Context{{TimeSignatureSlot(0, 4, 4)}, {}, {}, 480}; }

ChordSlot chordAt(double startTick, double lengthTicks) {
    return ChordSlot(UUID::random(), startTick, lengthTicks, Chord());
}

TEST(CCPatternTest, ParseBars) {
    using R = std::vector<BarRange>;
    struct Case {
        const char* text;
        std::optional<R> ranges;
    };
    const Case cases[] = {
        {"1-4, 9,12-16", R{{1, 4}, {9, 9}, {12, 16}}},
        {"3,,5,", R{{3, 3}, {5, 5}}},
        {"+7", R{{7, 7}}},
        {"0", R{{0, 0}}},
        {" 2 ,\n3-3\t", R{{2, 2}, {3, 3}}},
        {"5,1,5", R{{5, 5}, {1, 1}, {5, 5}}},
        {"+1-+2", R{{1, 2}}},
        {"", std::nullopt},
        {",", std::nullopt},
        {"4-2", std::nullopt},
        {"1 - 4", std::nullopt},
        {"-3", std::nullopt},
        {"2-", std::nullopt},
        {"x", std::nullopt},
        {"1, ,2", std::nullopt},
        {"1.5", std::nullopt},
        {"1-2-3", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseBars(c.text), c.ranges) << '"' << c.text << '"';
}

TEST(CCPatternTest, HoldBarAndBeat) {
    const Context ctx = fourFour();
    struct Case {
        Pattern pattern;
        BarRange bars;
        bool toggle;
        Points points;
    };
    const Case cases[] = {
        {Pattern::hold, {0, 1}, false, {{0, 100}}},
        {Pattern::hold, {0, 1}, true, {{10, 100}, {3840, 0}}},
        {Pattern::bar, {0, 1}, true, {{10, 100}, {1905, 0}, {1930, 100}, {3840, 0}}},
        {Pattern::bar, {0, 1}, false, {{0, 100}, {1920, 100}}},
        {Pattern::beat,
         {0, 0},
         true,
         {{10, 100}, {465, 0}, {490, 100}, {945, 0}, {970, 100}, {1425, 0}, {1450, 100}, {1920, 0}}},
        {Pattern::beat, {1, 1}, false, {{1920, 100}, {2400, 100}, {2880, 100}, {3360, 100}}},
        {Pattern::off, {0, 3}, true, {}},
        {Pattern::phrase, {0, 3}, true, {}},
        {Pattern::chord, {0, 3}, false, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(events(c.pattern, c.bars, 100, ctx, c.toggle, 15, 10), c.points) << toString(c.pattern);
}

TEST(CCPatternTest, BeatsInSixEight) {
    const Context ctx{{TimeSignatureSlot(0, 6, 8)}, {}, {}, 480};
    const Points points = events(Pattern::beat, BarRange{0, 0}, 90, ctx, false, 15, 10);
    ASSERT_EQ(points.size(), 6u);
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(points[k], (ControllerPoint{static_cast<uint32_t>(k * 240), 90}));
    // A bar whose signature has no beats produces nothing.
    const Context none{{TimeSignatureSlot(0, 0, 4)}, {}, {}, 480};
    EXPECT_TRUE(events(Pattern::beat, BarRange{0, 0}, 90, none, false, 15, 10).empty());
}

TEST(CCPatternTest, ReleaseGapRule) {
    Context ctx = fourFour();
    // releaseBefore 0: the release falls on the next start, before the press of the same tick.
    EXPECT_EQ(events(Pattern::bar, BarRange{0, 1}, 100, ctx, true, 0, 0),
              (Points{{0, 100}, {1920, 0}, {1920, 100}, {3840, 0}}));
    EXPECT_EQ(events(Pattern::bar, std::vector<BarRange>{{0, 1}}, 100, ctx, true, 0, 0),
              (Points{{0, 100}, {1920, 100}, {3840, 0}}));
    // Short chord spans: 2 ticks release one tick early, 30 ticks with releaseBefore 15 ten early.
    ctx.chords = {chordAt(0, 2), chordAt(2, 30), chordAt(32, 1888)};
    EXPECT_EQ(events(Pattern::chord, BarRange{0, 0}, 100, ctx, true, 15, 0),
              (Points{{0, 100}, {1, 0}, {2, 100}, {22, 0}, {32, 100}, {1920, 0}}));
    EXPECT_EQ(events(Pattern::chord, BarRange{0, 0}, 100, ctx, true, 0, 0),
              (Points{{0, 100}, {2, 0}, {2, 100}, {32, 0}, {32, 100}, {1920, 0}}));
    // A release that would come before its press falls on the press.
    EXPECT_EQ(events(Pattern::chord, BarRange{0, 0}, 100, ctx, true, 15, 20),
              (Points{{20, 100}, {20, 0}, {22, 100}, {22, 0}, {52, 100}, {1920, 0}}));
}

TEST(CCPatternTest, ChordsAndSections) {
    Context ctx = fourFour();
    ctx.chords = {chordAt(3840, 1920), chordAt(0, 3840), chordAt(9600, 1920)};
    EXPECT_EQ(events(Pattern::chord, BarRange{1, 2}, 100, ctx, false, 15, 10), (Points{{0, 100}, {3840, 100}}));
    EXPECT_EQ(events(Pattern::chord, BarRange{1, 2}, 100, ctx, true, 15, 10),
              (Points{{10, 100}, {3825, 0}, {3850, 100}, {5760, 0}}));
    SectionMarker verse;
    verse.startTick = 1920;
    verse.lengthTicks = 7680;
    ctx.sections = {verse};
    EXPECT_EQ(events(Pattern::phrase, BarRange{0, 1}, 64, ctx, true, 15, 10), (Points{{1930, 64}, {9600, 0}}));
    EXPECT_TRUE(events(Pattern::phrase, BarRange{0, 0}, 64, ctx, true, 15, 10).empty());  // touching is no overlap
    EXPECT_TRUE(events(Pattern::phrase, BarRange{5, 9}, 64, ctx, true, 15, 10).empty());
}

TEST(CCPatternTest, ListOfRangesKeepsOneValuePerTick) {
    const Context ctx = fourFour();
    EXPECT_EQ(events(Pattern::bar, std::vector<BarRange>{{0, 0}, {1, 1}}, 100, ctx, true, 0, 0),
              (Points{{0, 100}, {1920, 100}, {3840, 0}}));
    EXPECT_EQ(events(Pattern::hold, std::vector<BarRange>{{2, 2}, {0, 0}}, 7, ctx, false, 0, 0),
              (Points{{0, 7}, {3840, 7}}));
    EXPECT_TRUE(events(Pattern::hold, std::vector<BarRange>{}, 7, ctx, false, 0, 0).empty());
}

TEST(CCPatternTest, FarAndHugeRanges) {
    const Context ctx = fourFour();
    // Bars past the 32-bit tick range produce nothing; a range that starts inside keeps its part.
    EXPECT_TRUE(events(Pattern::hold, BarRange{3000000, 3000001}, 1, ctx, false, 0, 0).empty());
    EXPECT_EQ(events(Pattern::bar, BarRange{2236961, 2236970}, 1, ctx, false, 0, 0),
              (Points{{4294965120u, 1}, {4294967040u, 1}}));
    // A request for millions of statements is refused rather than built.
    EXPECT_TRUE(events(Pattern::beat, BarRange{0, 2000000}, 1, ctx, true, 15, 10).empty());
    EXPECT_TRUE(events(Pattern::bar, BarRange{0, INT64_MAX}, 1, ctx, false, 0, 0).empty());
    // Bars of 1,920,000 ticks: the open-ended range stops at the end of the tick range.
    const Context wide{{TimeSignatureSlot(0, 1000, 1)}, {}, {}, 480};
    const Points bars = events(Pattern::bar, BarRange{0, INT64_MAX}, 1, wide, false, 0, 0);
    ASSERT_EQ(bars.size(), 2237u);
    EXPECT_EQ(bars.back(), (ControllerPoint{4293120000u, 1}));
    EXPECT_EQ(events(Pattern::hold, BarRange{0, INT64_MAX}, 1, wide, true, 0, 0), (Points{{0, 1}}));
}

TEST(CCPatternTest, OffsetsNeverCarryPositionsBackIntoTheTickRange) {
    const Context ctx = fourFour();
    const int64_t huge[] = {INT64_MAX, INT64_MAX - 1, int64_t{1} << 62, 4611686018427387904 + 12345};
    for (const int64_t bar : huge) {
        for (const Pattern pattern : {Pattern::hold, Pattern::bar, Pattern::beat}) {
            for (const uint32_t pressAfter : {10u, UINT32_MAX}) {
                EXPECT_TRUE(events(pattern, BarRange{bar, bar}, 100, ctx, true, UINT32_MAX, pressAfter).empty())
                    << toString(pattern) << " at bar " << bar << " pressed after " << pressAfter;
            }
        }
    }
    // A range that starts inside keeps its part; its end beyond the range is left out.
    EXPECT_EQ(events(Pattern::hold, BarRange{1, INT64_MAX - 1}, 100, ctx, true, 15, 10), (Points{{1930, 100}}));
}

TEST(CCPatternTest, RangesOfMoreBarsThanPointsAreRefusedWithoutWalkingThem) {
    const Context ctx = fourFour();
    const auto bars = parseBars("1-555555555553,151-5555555555554,1");
    ASSERT_TRUE(bars);
    EXPECT_EQ(events(Pattern::bar, *bars, 100, ctx, true, 15, 10), (Points{{1930, 100}, {3840, 0}}));
    EXPECT_EQ(events(Pattern::beat, *bars, 100, ctx, false, 15, 10),
              (Points{{1920, 100}, {2400, 100}, {2880, 100}, {3360, 100}}));
    // Bars without beats (one tick long) over the whole tick range: refused, not walked.
    const Context none{{TimeSignatureSlot(0, 0, 4)}, {}, {}, 480};
    EXPECT_TRUE(events(Pattern::beat, BarRange{0, INT64_MAX}, 90, none, false, 15, 10).empty());
    EXPECT_TRUE(events(Pattern::bar, BarRange{0, INT64_MAX}, 90, none, false, 15, 10).empty());
    // Bars without beats before a signature that has some: only the later bars yield beats.
    const Context later{{TimeSignatureSlot(0, 0, 4), TimeSignatureSlot(100, 4, 4)}, {}, {}, 480};
    EXPECT_EQ(events(Pattern::beat, BarRange{0, 100}, 90, later, false, 15, 10),
              (Points{{100, 90}, {580, 90}, {1060, 90}, {1540, 90}}));
}

TEST(CCPatternTest, RangesTogetherProduceNoMoreThanTheLimit) {
    const Context ctx = fourFour();
    const auto repeated = [](const std::string& range, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += (i ? "," : "") + range;
        return *parseBars(text);
    };
    // Under the limit together: merged one per tick.
    const Points some = events(Pattern::bar, repeated("0-999", 3), 5, ctx, false, 0, 0);
    ASSERT_EQ(some.size(), 1000u);
    EXPECT_EQ(some.back(), (ControllerPoint{999u * 1920u, 5}));
    // A million bars, stated again and again: refused once the repeats pass the limit, without
    // building each repeat (a toggle's range alone is over the limit and yields nothing).
    for (const bool toggle : {false, true})
        for (const int times : {2, 100})
            EXPECT_TRUE(events(Pattern::bar, repeated("0-1000000", times), 5, ctx, toggle, 0, 0).empty())
                << toggle << " " << times;
    EXPECT_EQ(events(Pattern::bar, repeated("0-1000000", 1), 5, ctx, false, 0, 0).size(), 1000001u);
    EXPECT_EQ(events(Pattern::bar, *parseBars("0-1000000,7"), 5, ctx, true, 0, 0), (Points{{13440, 5}, {15360, 0}}));
}

TEST(CCPatternTest, Names) {
    const char* names[] = {"hold", "bar", "beat", "chord", "phrase", "off"};
    for (size_t i = 0; i < allPatterns.size(); ++i) {
        EXPECT_EQ(toString(allPatterns[i]), names[i]);
        EXPECT_EQ(fromString<Pattern>(names[i]), allPatterns[i]);
    }
    EXPECT_EQ(fromString<Pattern>("Hold"), std::nullopt);
}

}  // namespace
}  // namespace qarn
