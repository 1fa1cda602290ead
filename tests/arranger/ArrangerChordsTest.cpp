/*
 * Tests edits to the chord track of Arranger, where positions are given in bars or in ticks,
 * depending on the call. The tests load slots, call one edit and compare the outcome as a list of
 * start, length and root. They pin down how neighbours give way, stretch or swap, and which calls
 * leave the document alone. They also fix the undo label and log name of an edit, since setChords
 * and the previews go through applyChords and so log its name, but differ in whether undo is
 * possible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn {
namespace {

using testing::PublicationProbe;

constexpr double bar = 1920;  // ticks per bar in 4/4

// Each slot gets a fresh random id, so a test that needs to refer to a slot later must keep its
// own copy.
ChordSlot slot(double startTick, double lengthTicks, const std::string& root) {
    return ChordSlot(UUID::random(), startTick, lengthTicks, Chord(root, "maj"));
}

// Leaves out the id and the chord type, so a list of spans can be compared without knowing ids
// made during the edit. Tests that care about either check it separately.
struct Span {
    double start;
    double length;
    std::string root;
    bool operator==(const Span&) const = default;
};

// Lets GoogleTest print a readable span when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Span& span) {
    return os << "{" << span.start << ", " << span.length << ", " << span.root << "}";
}

std::vector<Span> spans(const Arranger& arranger) {
    std::vector<Span> out;
    for (const auto& c : arranger.arrangement().chords) out.push_back({c.startTick, c.lengthTicks, c.chord.root});
    return out;
}

// Replaces the whole document, not just its chords, and returns the same arranger it was given.
Arranger& withChords(Arranger& arranger, std::vector<ChordSlot> chords) {
    Arrangement doc;
    doc.chords = std::move(chords);
    arranger.setArrangement(doc);
    return arranger;
}

TEST(ArrangerChords, SetChordInsideAChordShortensItAndLastsToTheSongEnd) {
    Arranger arranger;
    withChords(arranger, {slot(0, 4 * bar, "A")});
    // Bars count from 0. The new chord starts at bar 2 inside A, which is cut from four bars to
    // two, and with no chord after it lasts until the song ends at bar 8, so 8 - 2 = 6 bars.
    arranger.setChord(2, Chord("G", "7"), 8);
    EXPECT_EQ(spans(arranger), (std::vector<Span>{{0, 2 * bar, "A"}, {2 * bar, 6 * bar, "G"}}));
    EXPECT_EQ(arranger.arrangement().chords[1].chord.type, "7");
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"pushUndoSnapshot()"});
    EXPECT_EQ(arranger.mutationLog().back().name, "setChord(atBar:chord:totalBars:)");
}

TEST(ArrangerChords, SetChordReachesTheNextChordOrAtLeast48Ticks) {
    Arranger arranger;
    withChords(arranger, {slot(0, bar, "A"), slot(2 * bar, bar, "B"), slot(4 * bar + 10, bar, "E")});
    arranger.setChord(1, Chord("C", "maj"), 8);
    // The next chord is only 10 ticks away, so the minimum length of 48 applies and D overlaps E.
    // At bar 1 above, the next chord starts a full bar later and sets the length.
    arranger.setChord(4, Chord("D", "maj"), 8);
    EXPECT_EQ(spans(arranger),
              (std::vector<Span>{
                  {0, bar, "A"}, {bar, bar, "C"}, {2 * bar, bar, "B"}, {4 * bar, 48, "D"}, {4 * bar + 10, bar, "E"}}));
}

TEST(ArrangerChords, SetChordAtTheLastBarLastsOneBarAndReplacesAChordStartingThere) {
    Arranger arranger;
    const ChordSlot existing = slot(3 * bar, bar, "A");
    withChords(arranger, {existing});
    // The song ends at bar 2, before the chord even starts, so the length falls back to one bar.
    // The chord already there is replaced by a slot with a new id.
    arranger.setChord(3, Chord("F", "maj"), 2);
    ASSERT_EQ(spans(arranger), (std::vector<Span>{{3 * bar, bar, "F"}}));
    EXPECT_NE(arranger.arrangement().chords[0].id, existing.id);
}

TEST(ArrangerChords, RemoveChordLetsThePreviousChordTakeItsRoom) {
    Arranger arranger;
    withChords(arranger, {slot(0, bar, "A"), slot(bar, bar, "B"), slot(3 * bar, bar, "C")});
    PublicationProbe probe(arranger);
    // Bar 2 is an empty gap between B and C, so the call publishes nothing and adds no undo step.
    arranger.removeChord(2, 8);  // no chord starts there
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_FALSE(arranger.canUndo());

    // A grows up to the start of C at bar 3, so it also fills the gap that followed B.
    arranger.removeChord(1, 8);
    EXPECT_EQ(spans(arranger), (std::vector<Span>{{0, 3 * bar, "A"}, {3 * bar, bar, "C"}}));
    // No chord is left after A, so it grows to the song end of eight bars.
    arranger.removeChord(3, 8);
    EXPECT_EQ(spans(arranger), (std::vector<Span>{{0, 8 * bar, "A"}}));
    EXPECT_EQ(testing::undoLabels(arranger), (std::vector<std::string>{"pushUndoSnapshot()", "pushUndoSnapshot()"}));

    Arranger first;
    withChords(first, {slot(0, bar, "A"), slot(bar, bar, "B")});
    first.removeChord(0, 8);
    // The removed chord had none before it to take its room, so the first bar stays empty and B
    // does not move.
    EXPECT_EQ(spans(first), (std::vector<Span>{{bar, bar, "B"}}));
    EXPECT_EQ(first.mutationLog().back().name, "removeChord(atBar:totalBars:)");
}

TEST(ArrangerChords, RemoveChordSlotsRestretchesEverySlot) {
    Arranger arranger;
    const auto a = slot(0, bar, "A");
    const auto b = slot(bar, bar, "B");
    const auto c = slot(3 * bar, 10, "C");
    withChords(arranger, {a, b, c});
    PublicationProbe probe(arranger);
    // An empty id list and an id that matches no slot both leave the track as it is, without
    // restretching.
    arranger.removeChordSlots({}, 8);
    arranger.removeChordSlots({UUID::random().string()}, 8);
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_FALSE(arranger.canUndo());

    // Here the length of the remaining slots is worked out anew: A reaches C at bar 3, and C,
    // stored with just 10 ticks, reaches the song end at bar 5.
    arranger.removeChordSlots({b.id.string()}, 5);
    EXPECT_EQ(spans(arranger), (std::vector<Span>{{0, 3 * bar, "A"}, {3 * bar, 2 * bar, "C"}}));
    EXPECT_EQ(arranger.mutationLog().back().name, "removeChordSlots(ids:totalBars:)");
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"pushUndoSnapshot()"});
}

TEST(ArrangerChords, MoveChordSlotSwapsWithAChordAtTheTarget) {
    Arranger arranger;
    const auto a = slot(0, bar, "A");
    const auto b = slot(bar, bar, "B");
    withChords(arranger, {a, b});
    EXPECT_FALSE(arranger.moveChordSlot(UUID::random().string(), 100));
    // The chord is already at tick 0, so the move counts as no change and returns false, just like
    // an unknown id or a NaN target.
    EXPECT_FALSE(arranger.moveChordSlot(a.id.string(), 0));
    EXPECT_FALSE(arranger.moveChordSlot(a.id.string(), std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(arranger.canUndo());

    // B starts exactly at the target, so it takes the old place of A at tick 0.
    EXPECT_TRUE(arranger.moveChordSlot(a.id.string(), bar));
    EXPECT_EQ(spans(arranger), (std::vector<Span>{{0, bar, "B"}, {bar, bar, "A"}}));
    EXPECT_TRUE(arranger.moveChordSlot(a.id.string(), -5));  // no clamping
    // No chord starts at -5, so nothing is swapped. A comes first again because the slots are put
    // back in order of start.
    EXPECT_EQ(spans(arranger).front(), (Span{-5, bar, "A"}));
    EXPECT_EQ(arranger.mutationLog().back().name, "moveChordSlot(id:toStartTick:)");
}

TEST(ArrangerChords, ReplaceChordSlotsSplitsAroundTheRange) {
    Arranger arranger;
    const auto longChord = slot(0, 8 * bar, "A");
    const auto after = slot(9 * bar, bar, "E");
    withChords(arranger, {longChord, after});
    const auto inserted = slot(bar, 10 * bar, "D");  // clipped to the range
    // The range from bar 2 to bar 4 cuts a hole into A. The head keeps the id of A and the tail
    // gets a new one, since two slots must not share an id. The inserted chord ran from bar 1 to
    // bar 11 and is trimmed to the range, but keeps its id.
    arranger.replaceChordSlots({inserted}, 2 * bar, 4 * bar);

    const auto& chords = arranger.arrangement().chords;
    EXPECT_EQ(
        spans(arranger),
        (std::vector<Span>{{0, 2 * bar, "A"}, {2 * bar, 2 * bar, "D"}, {4 * bar, 4 * bar, "A"}, {9 * bar, bar, "E"}}));
    EXPECT_EQ(chords[0].id, longChord.id);
    EXPECT_EQ(chords[1].id, inserted.id);
    EXPECT_NE(chords[2].id, longChord.id);
    EXPECT_EQ(chords[3].id, after.id);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"replaceChordSlots(_:in:endTick:)"});
}

TEST(ArrangerChords, ReplaceChordSlotsClampsTheStartAndRefusesAnEmptyRange) {
    Arranger arranger;
    withChords(arranger, {slot(0, bar, "A"), slot(bar, bar, "B")});
    PublicationProbe probe(arranger);
    // Start equal to end is an empty range, and the next call has its end before its start; both
    // are ignored.
    arranger.replaceChordSlots({slot(0, bar, "X")}, 500, 500);
    arranger.replaceChordSlots({slot(0, bar, "X")}, 500, 100);
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_FALSE(arranger.canUndo());

    // A negative start counts as 0. The first chord ends within the tolerance of the range end,
    // so it counts as inside and goes; the new one is clipped to the range.
    const double eps = std::ldexp(1.0, -21);
    arranger.replaceChordSlots({slot(-bar, 2 * bar, "X")}, -bar, bar + eps);
    // B begins just inside the range, so it loses its first eps ticks: it starts at bar + eps and
    // still ends at two bars.
    EXPECT_EQ(spans(arranger), (std::vector<Span>{{0, bar, "X"}, {bar + eps, bar - eps, "B"}}));
}

TEST(ArrangerChords, PositionsBeyondAnyFiniteTickAreRefused) {
    // The document file cannot hold such ticks; storing them would make the project unsavable.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Arranger arranger;
    const auto a = slot(0, bar, "A");
    withChords(arranger, {a});
    PublicationProbe probe(arranger);
    arranger.setChord(nan, Chord("C", "maj"), 8);
    // The bar number itself is finite, but turned into ticks it overflows a double.
    arranger.setChord(1e308, Chord("C", "maj"), 8);
    // The position is fine here; the infinite song length is what makes the call fail.
    arranger.setChord(1, Chord("C", "maj"), inf);
    arranger.removeChord(0, inf);
    arranger.removeChordSlots({a.id.string()}, 1e308);
    EXPECT_FALSE(arranger.moveChordSlot(a.id.string(), inf));
    arranger.replaceChordSlots({slot(0, bar, "X")}, 0, inf);
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_TRUE(arranger.mutationLog().empty());
}

TEST(ArrangerChords, SetChordSlotsStoresTheListAsPassed) {
    Arranger arranger;
    std::vector<ChordSlot> unsorted{slot(bar, bar, "B"), slot(0, bar, "A")};
    arranger.setChordSlots(unsorted);
    // The slots stay in the order passed, without the sorting seen in the other edits.
    EXPECT_EQ(arranger.arrangement().chords, unsorted);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"setChordSlots(_:)"});
    EXPECT_EQ(arranger.mutationLog().back().name, "setChordSlots(_:)");
}

TEST(ArrangerChords, SetChordsPushesItsOwnStepButLogsApplyChords) {
    Arranger arranger;
    withChords(arranger, {slot(20 * bar, bar, "E")});
    arranger.setChords({Json{{"bar", 0}, {"chord", "Am"}}, Json{{"bar", 2}, {"chord", "F"}}});
    // The first chord lasts until the next one at bar 2, and the last gets one bar. The E at bar
    // 20 is gone, as the new list replaces the whole track.
    EXPECT_EQ(spans(arranger), (std::vector<Span>{{0, 2 * bar, "A"}, {2 * bar, bar, "F"}}));
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"setChords(_:)"});
    // The date lies far in the past so that no entry is left out for its age.
    EXPECT_EQ(arranger.mutations(Date(-1e9)), std::vector<std::string>{"applyChords(_:)"});
    arranger.undo();
    EXPECT_EQ(spans(arranger), (std::vector<Span>{{20 * bar, bar, "E"}}));
}

TEST(ArrangerChords, PreviewsReplaceTheChordTrackWithoutUndo) {
    Arranger arranger;
    Arrangement doc;
    doc.tempos.clear();  // defaults then use 120 BPM
    doc.chords = {slot(0, bar, "E")};
    arranger.setArrangement(doc);

    EXPECT_EQ(arranger.setChordsPreview({Json{{"chord", "C"}}, Json{{"chord", "G"}}}), 2);
    // Must be a copy: the next preview replaces the slots, and the old ids are needed for the
    // comparison.
    const auto firstIDs = arranger.arrangement().chords;
    EXPECT_EQ(arranger.setChordsPreview({Json{{"chord", "C"}}, Json{{"chord", "G"}}, Json{{"chord", "F"}}}), 3);
    const auto& chords = arranger.arrangement().chords;
    ASSERT_EQ(chords.size(), 3u);
    EXPECT_NE(chords[0].id, firstIDs[0].id);
    EXPECT_EQ(chords[2].lengthTicks, bar);  // the one-bar default at 120 BPM

    // An empty list is a valid preview that clears the track, not a refusal.
    EXPECT_EQ(arranger.setChordsPreview({}), 0);
    EXPECT_TRUE(arranger.arrangement().chords.empty());
    EXPECT_FALSE(arranger.canUndo());
    // Three previews ran, yet the name is listed once.
    EXPECT_EQ(arranger.mutations(Date(-1e9)), std::vector<std::string>{"applyChords(_:)"});
}

TEST(ArrangerChords, ApplyChordsPublishesTwiceAndLogsInBetween) {
    Arranger arranger;
    PublicationProbe probe(arranger);
    arranger.applyChords({slot(0, bar, "A")});
    // The probe notes the log size at each publication: 0 before the entry is written and 1 after,
    // so a listener sees the first change ahead of its log entry.
    EXPECT_EQ(probe.logSizes, (std::vector<size_t>{0, 1}));
    EXPECT_FALSE(arranger.canUndo());
}

}  // namespace
}  // namespace qarn
