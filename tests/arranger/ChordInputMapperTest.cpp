/*
 * Feeds JSON chord entries, a tempo and time signatures to the mapper and compares the resulting
 * slots tick by tick. A 4/4 bar is 1920 ticks throughout. The tests cover in turn where a slot
 * starts, how long it lasts, what replaces unusable values and which entries are dropped.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arranger/ChordInputMapper.h"

namespace qarn {
namespace {

const std::vector<TimeSignatureSlot> fourFour{TimeSignatureSlot(0, 4, 4)};

struct Expected {
    double start;
    double length;
    std::string root;
    std::string type;
};

// The ASSERT keeps the loop from indexing past the shorter list, but it leaves only this helper,
// so the calling test goes on. A trace with the index tells which slot failed.
void expectSlots(const std::vector<ChordSlot>& slots, const std::vector<Expected>& expected) {
    ASSERT_EQ(slots.size(), expected.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(slots[i].startTick, expected[i].start);
        EXPECT_EQ(slots[i].lengthTicks, expected[i].length);
        EXPECT_EQ(slots[i].chord.root, expected[i].root);
        EXPECT_EQ(slots[i].chord.type, expected[i].type);
        EXPECT_FALSE(slots[i].chord.bass);
    }
}

// A first entry at bar 1 makes 1 the base, so bar 3 starts two bars in, at 3840. A first entry at
// bar 0 makes 0 the base, and bar 2 gives the same tick. The first chord lasts until the second,
// 3840 ticks; the last takes the default of one bar.
TEST(ChordInputMapper, BarsCountFromOneWhenTheFirstEntrySaysOne) {
    const std::vector<Expected> expected{{0, 3840, "C", "maj"}, {3840, 1920, "G", "maj"}};
    expectSlots(
        ChordInputMapper::slots({Json{{"bar", 1}, {"chord", "C"}}, Json{{"bar", 3}, {"chord", "G"}}}, 120, fourFour),
        expected);
    expectSlots(
        ChordInputMapper::slots({Json{{"bar", 0}, {"chord", "C"}}, Json{{"bar", 2}, {"chord", "G"}}}, 120, fourFour),
        expected);
    // Only the first entry decides: a later bar 1 counts from 0.
    expectSlots(
        ChordInputMapper::slots({Json{{"bar", 2}, {"chord", "C"}}, Json{{"bar", 1}, {"chord", "G"}}}, 120, fourFour),
        {{3840, 960, "C", "maj"}, {1920, 1920, "G", "maj"}});
}

// Entry i without a bar lands on bar 4 * i, so the second starts at 4 * 1920 = 7680. The gap to
// such an entry does not set a length: the first chord gets the tempo default of 960, not 7680.
TEST(ChordInputMapper, MissingBarsFallOnEveryFourthBarWithTheTempoDefault) {
    expectSlots(ChordInputMapper::slots({Json{{"chord", "Am"}}, Json{{"chord", "F"}}}, 100, fourFour),
                {{0, 960, "A", "min"}, {7680, 960, "F", "maj"}});
    // The default length steps at two tempos: half a bar below 120, one bar from 120, two bars
    // from 160. The values 159.9 and 119.9 sit just under the steps.
    expectSlots(ChordInputMapper::slots({Json{{"chord", "E"}}}, 160, fourFour), {{0, 3840, "E", "maj"}});
    expectSlots(ChordInputMapper::slots({Json{{"chord", "E"}}}, 159.9, fourFour), {{0, 1920, "E", "maj"}});
    expectSlots(ChordInputMapper::slots({Json{{"chord", "E"}}}, 119.9, fourFour), {{0, 960, "E", "maj"}});
}

TEST(ChordInputMapper, LengthsFromTheEntryTheNextBarOrTheDefault) {
    // Zero and negative lengths count as not given and fall back to the default of one bar at
    // tempo 120.
    expectSlots(ChordInputMapper::slots({Json{{"bar", 0}, {"lengthBars", 0}, {"chord", "D"}}}, 120, fourFour),
                {{0, 1920, "D", "maj"}});
    expectSlots(ChordInputMapper::slots({Json{{"bar", 0}, {"lengthBars", -2}, {"chord", "D"}}}, 120, fourFour),
                {{0, 1920, "D", "maj"}});
    // A positive length wins over the next entry's bar, so the first slot runs to 5760 and
    // overlaps the second, which starts at 1920.
    expectSlots(
        ChordInputMapper::slots({Json{{"bar", 0}, {"lengthBars", 3}, {"chord", "D"}}, Json{{"bar", 1}, {"chord", "E"}}},
                                120, fourFour),
        {{0, 5760, "D", "maj"}, {1920, 1920, "E", "maj"}});
    // The next entry starts earlier: half a bar.
    expectSlots(
        ChordInputMapper::slots({Json{{"bar", 4}, {"chord", "D"}}, Json{{"bar", 2}, {"chord", "E"}}}, 120, fourFour),
        {{7680, 960, "D", "maj"}, {3840, 1920, "E", "maj"}});
    // 0.0001 of a bar is 0.192 ticks, which is raised to the minimum of one tick.
    expectSlots(ChordInputMapper::slots({Json{{"bar", 0}, {"lengthBars", 0.0001}, {"chord", "D"}}}, 120, fourFour),
                {{0, 1, "D", "maj"}});
}

TEST(ChordInputMapper, WronglyTypedValuesTakeTheDefaults) {
    // Texts in number fields are ignored, so the first entry starts at bar 0 for one bar; a chord
    // that is no text becomes C major. The entry that is no object still yields a slot, at bar 4
    // by its position.
    expectSlots(ChordInputMapper::slots({Json{{"bar", "2"}, {"lengthBars", "1"}, {"chord", 7}}, Json("not an object"),
                                         Json{{"bar", true}, {"chord", "Bb7"}}},
                                        120, fourFour),
                // A JSON true reads as bar 1, so the second chord gets half a bar.
                {{0, 1920, "C", "maj"}, {7680, 960, "C", "maj"}, {1920, 1920, "Bb", "7"}});
}

TEST(ChordInputMapper, LaysBarsOnTheTimeSignatures) {
    // Two bars from the start span the change of signature: 1920 ticks of 4/4 plus 3 * 480 = 1440
    // ticks of 3/4.
    const std::vector<TimeSignatureSlot> changing{TimeSignatureSlot(0, 4, 4), TimeSignatureSlot(1920, 3, 4)};
    expectSlots(ChordInputMapper::slots({Json{{"bar", 1}, {"lengthBars", 2}, {"chord", "G"}}}, 120, changing),
                {{0, 1920 + 1440, "G", "maj"}});
}

TEST(ChordInputMapper, EntriesBeyondAnyFiniteTickAreLeftOut) {
    // 1e308 bars times 1920 ticks exceeds the largest double, so an infinite start drops D and an
    // infinite length drops E. The entries around them keep their places.
    expectSlots(ChordInputMapper::slots(
                    {Json{{"bar", 0}, {"lengthBars", 1}, {"chord", "C"}}, Json{{"bar", 1e308}, {"chord", "D"}},
                     Json{{"bar", 2}, {"lengthBars", 1e308}, {"chord", "E"}}, Json{{"bar", 3}, {"chord", "F"}}},
                    120, fourFour),
                {{0, 1920, "C", "maj"}, {5760, 1920, "F", "maj"}});
}

TEST(ChordInputMapper, AnEmptyListGivesNoSlots) { EXPECT_TRUE(ChordInputMapper::slots({}, 120, fourFour).empty()); }

}  // namespace
}  // namespace qarn
