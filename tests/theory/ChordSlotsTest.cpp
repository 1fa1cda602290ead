/*
 * Checks how a row of degree cells, one per beat, becomes timed chord slots. Equal neighbouring
 * cells and dashes join into runs, a run's start is placed through the time signature map, and its
 * text is read as a degree in the given key and mode. Runs that name no chord leave a gap, and the
 * last run reaches to the end bar. Slots are reduced to position, length and chord before
 * comparison because their identifiers differ on each creation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "theory/ChordProgressionGenerator.h"

namespace qarn {
namespace {

namespace Gen = ChordProgressionGenerator;
using SlotCells = std::vector<std::string>;

// A slot without its identifier, compared with a tolerance of a millionth of a tick.
struct Placed {
    double startTick, lengthTicks;
    Chord chord;
    // Ticks come through bar positions, so they may be off by rounding.
    bool operator==(const Placed& o) const {
        return std::abs(startTick - o.startTick) < 1e-6 && std::abs(lengthTicks - o.lengthTicks) < 1e-6 &&
               chord == o.chord;
    }
};

std::vector<Placed> placed(const std::vector<ChordSlot>& slots) {
    std::vector<Placed> out;
    for (const ChordSlot& slot : slots) out.push_back({slot.startTick, slot.lengthTicks, slot.chord});
    return out;
}

// GoogleTest finds this by argument-dependent lookup and uses it to print values when a comparison
// fails.
void PrintTo(const Placed& p, std::ostream* os) {
    *os << "(" << p.startTick << ", " << p.lengthTicks << ", " << p.chord.root << p.chord.type << ")";
}

TEST(ChordSlots, CompressMarksRepeats) {
    // The first cell of a run keeps its text and each equal cell after it becomes a dash. Dashes
    // already there stay, even at the front, and an empty string is treated like other text: two
    // of them become one empty cell and a dash.
    const std::pair<SlotCells, SlotCells> cases[] = {
        {{"1", "1", "4", "4", "4", "1"}, {"1", "-", "4", "-", "-", "1"}},
        {{}, {}},
        {{"-", "-", "5"}, {"-", "-", "5"}},
        {{"5", "5", "57", "57"}, {"5", "-", "57", "-"}},
        {{"", "", "2"}, {"", "-", "2"}},
    };
    for (const auto& [cells, expected] : cases) EXPECT_EQ(Gen::compress(cells), expected);
}

TEST(ChordSlots, RunsBecomeSlots) {
    // Each entry holds the tick where the metre starts, then its numerator and denominator.
    const std::vector<TimeSignatureSlot> fourFour = {{0, 4, 4}};
    struct Case {
        const char* name;
        SlotCells cells;
        // An empty map acts as 4/4, so a bar is 1920 ticks and a cell 480. In 6/8 a cell is an
        // eighth, 240 ticks.
        std::vector<TimeSignatureSlot> ts;
        int64_t totalBars;
        // Counted from 0. Cell 0 sits here, so a start of 1 puts it at tick 1920; a negative start
        // acts as 0.
        double startBar;
        // May fall inside a bar: 1.5 is tick 2880 in 4/4, and a run starting there or later is
        // dropped. When empty, totalBars is the end; when set, it wins, as in the first row, which
        // ends at bar 2 of 4.
        std::optional<double> endBar;
        std::vector<Placed> expected;
    };
    const SlotCells eight = {"1", "-", "-", "-", "5", "5", "4", "-"};
    // In the metre change row, tick 960 is two thirds of a 3/4 bar. The remaining 4/3 bars at 1920
    // ticks take 2560 more, so bar 2 falls on 3520 and the last run lasts 3520 - 1440 = 2080.
    const Case cases[] = {
        {"runs",
         eight,
         fourFour,
         4,
         0,
         2.0,
         {{0, 1920, {"C", "maj"}}, {1920, 960, {"G", "maj"}}, {2880, 960, {"F", "maj"}}}},
        {"end cuts a run", eight, fourFour, 4, 0, 1.5, {{0, 1920, {"C", "maj"}}, {1920, 960, {"G", "maj"}}}},
        {"total bars as the end",
         eight,
         {},
         2,
         0,
         std::nullopt,
         {{0, 1920, {"C", "maj"}}, {1920, 960, {"G", "maj"}}, {2880, 960, {"F", "maj"}}}},
        {"invalid run", {"x", "1"}, fourFour, 1, 0, 1.0, {{480, 1440, {"C", "maj"}}}},
        {"literal with no name", {"=", "5"}, fourFour, 1, 0, 1.0, {{480, 1440, {"G", "maj"}}}},
        {"literal name", {"=Cadd9", "-"}, fourFour, 1, 0, 0.5, {{0, 960, {"Cadd9", "maj"}}}},
        {"fewer cells stretch to the end",
         {"1", "5"},
         fourFour,
         2,
         0,
         2.0,
         {{0, 480, {"C", "maj"}}, {480, 3360, {"G", "maj"}}}},
        {"more cells are clipped", {"1", "-", "-", "-", "5"}, fourFour, 1, 0, 1.0, {{0, 1920, {"C", "maj"}}}},
        {"six-eight",
         {"1", "-", "-", "4", "-", "-"},
         {{0, 6, 8}},
         1,
         0,
         1.0,
         {{0, 720, {"C", "maj"}}, {720, 720, {"F", "maj"}}}},
        {"negative start", {"1", "5"}, fourFour, 1, -2, 0.5, {{0, 480, {"C", "maj"}}, {480, 480, {"G", "maj"}}}},
        {"start inside",
         {"2", "5/B"},
         fourFour,
         4,
         1,
         1.5,
         {{1920, 480, {"D", "min"}}, {2400, 480, {"G", "maj", "B"}}}},
        {"equal text only",
         {"5", "57", "-", "5"},
         fourFour,
         1,
         0,
         1.0,
         {{0, 480, {"G", "maj"}}, {480, 960, {"G", "7"}}, {1440, 480, {"G", "maj"}}}},
        {"dash between equal",
         {"5", "-", "5", "4"},
         fourFour,
         1,
         0,
         1.0,
         {{0, 1440, {"G", "maj"}}, {1440, 480, {"F", "maj"}}}},
        // Beats follow the metre where each cell starts: two 3/4 beats, then 4/4 from tick 960; the
        // last run ends at bar 2 of that map (tick 3520).
        {"metre change",
         {"1", "4", "5", "6"},
         {{0, 3, 4}, {960, 4, 4}},
         2,
         0,
         std::nullopt,
         {{0, 480, {"C", "maj"}}, {480, 480, {"F", "maj"}}, {960, 480, {"G", "maj"}}, {1440, 2080, {"A", "min"}}}},
        {"empty cells", {}, fourFour, 4, 0, 2.0, {}},
        {"start at the end", {"1"}, fourFour, 4, 3, 3.0, {}},
        {"start past the end", {"1"}, fourFour, 4, 3, 2.0, {}},
        {"only rests", {"-", ""}, fourFour, 1, 0, std::nullopt, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(placed(Gen::chordSlots(c.cells, c.ts, c.totalBars, c.startBar, c.endBar, "C", "major")), c.expected)
            << c.name;
}

TEST(ChordSlots, KeyModeAndFreshIdentifiers) {
    // Eb is 3, so degree 6 of minor is 3 + 8 = 11, B, and b7 is 3 + 10 - 1 = 12, which wraps to C.
    const auto slots = Gen::chordSlots({"6", "b7"}, {}, 1, 0, 0.5, "Eb", "minor");
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].chord, Chord("B", "maj"));
    EXPECT_EQ(slots[1].chord, Chord("C", "maj"));
    EXPECT_NE(slots[0].id, slots[1].id);
    // A run shorter than a sixteenth of a bar still spans at least that much.
    const auto tiny = Gen::chordSlots({"1", "5"}, {}, 1, 0, 1e-3, "C", "major");
    // The end lies at 1.92 ticks, so the second cell, at tick 480, makes no slot. The first is
    // widened to 1920 / 16 = 120 ticks.
    ASSERT_EQ(tiny.size(), 1u);
    EXPECT_EQ(tiny[0].lengthTicks, 120);
}

}  // namespace
}  // namespace qarn
