/*
 * Checks how the arranger turns a finished MIDI recording into blocks, either by adding a new
 * block or by merging into one that is already there. The fixture loads one small song, and the
 * tests record onto its tracks by index, then read the result back from the arranger's document.
 * Bars are counted from zero and last 1920 ticks here, while note and controller ticks count from
 * the start of their block. Undo labels, the mutation log and published changes serve as evidence
 * of which path an edit took, or that nothing was recorded.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn::recording_test {
namespace {

using testing::PublicationProbe;
using testing::undoLabels;

MIDINote note(uint32_t start, uint32_t duration, uint8_t pitch = 60) {
    MIDINote n;
    n.startTick = start;
    n.durationTicks = duration;
    n.note = pitch;
    n.velocity = 90;
    return n;
}

MIDICCEvent cc(uint32_t start, uint8_t value = 64) {
    MIDICCEvent e;
    e.controller = 64;
    e.value = value;
    e.startTick = start;
    return e;
}

// These strings are matched exactly against the undo labels, so a label changed in the arranger
// must change here too. A merge that finds no block to extend is recorded under the add label.
constexpr const char* addLabel = "addRecordedMIDIBlock(trackID:notes:ccEvents:atBar:)";
constexpr const char* mergeLabel = "mergeRecordedMIDINotes(trackID:notes:ccEvents:atBar:)";

class ArrangerRecording : public ::testing::Test {
protected:
    testing::ArrangerClock clock;
    Arranger arranger;

    void SetUp() override {
        // The tests rely on these positions: 0 is a plain track with a one-bar block at bar 4, 1
        // is an aggregate parent, 2 is its layer, and 3 is a layer whose parent ID matches no
        // track.
        Arrangement doc;
        Track plain("gm-0");
        plain.blocks = {testing::blockAt(7680, 1920)};
        Track parent("gm-0");
        parent.isAggregate = true;
        Track layer("gm-1");
        layer.aggregateID = parent.id;
        // The link is set up in both directions: the layer names its parent and the parent lists
        // the layer.
        parent.layerIDs = {layer.id};
        Track orphan("gm-2");
        orphan.aggregateID = UUID::random();
        doc.tracks = {plain, parent, layer, orphan};
        arranger.setArrangement(doc);
    }
    const Track& track(size_t i) const { return arranger.arrangement().tracks[i]; }
    std::string id(size_t i) const { return track(i).id.string(); }
    // Searches a single track and returns null if the block is not on it, which lets a test tell
    // which track received a recording. The pointer leads into the arranger's document, so look
    // the block up again after an edit.
    const Block* block(size_t t, const UUID& blockID) const {
        for (const auto& b : track(t).blocks) {
            if (b.id == blockID) return &b;
        }
        return nullptr;
    }
    size_t depth() const { return arranger.undoStack().depth(); }
};

TEST_F(ArrangerRecording, NewBlockSpansTheContentWhateverTheBarLength) {
    // The notes end at 600 and 1000 and the last controller event sits at 1200, so the event
    // decides the length. The result stays 1200 and is not rounded up to the 1920 ticks of a bar.
    const std::vector<MIDINote> notes{note(0, 600), note(400, 600)};
    const std::vector<MIDICCEvent> events{cc(0), cc(1200, 0)};
    clock.advance(1);
    const auto made = arranger.addRecordedMIDIBlock(id(0), notes, events, 2);
    ASSERT_TRUE(made);
    ASSERT_EQ(track(0).blocks.size(), 2u);
    const Block& b = track(0).blocks[0];  // sorted before the block at bar 4
    EXPECT_EQ(b.id, *made);
    EXPECT_EQ(b.startTick, 3840);
    EXPECT_EQ(b.lengthTicks, 1200);
    EXPECT_EQ(b.notes, notes);
    EXPECT_EQ(b.ccEvents, events);
    EXPECT_FALSE(b.annotation);
    EXPECT_FALSE(b.name);
    EXPECT_EQ(b.transpose, 0);
    EXPECT_FALSE(b.isMuted);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{addLabel});
    EXPECT_EQ(arranger.mutationLog().back().name, addLabel);
}

TEST_F(ArrangerRecording, ControllerEventsAtZeroMakeAOneTickBlock) {
    // The content ends at tick 0, which would give an empty block, so the length is raised to 1.
    // Bar 0.5 becomes tick 960, showing that fractional bars are not snapped.
    const auto made = arranger.addRecordedMIDIBlock(id(0), {}, {cc(0)}, 0.5);
    ASSERT_TRUE(made);
    EXPECT_EQ(block(0, *made)->lengthTicks, 1);
    EXPECT_EQ(block(0, *made)->startTick, 960);
}

TEST_F(ArrangerRecording, ALayerRecordsOntoItsParent) {
    const auto made = arranger.addRecordedMIDIBlock(id(2), {note(0, 100)}, {}, 0);
    ASSERT_TRUE(made);
    EXPECT_TRUE(block(1, *made));
    EXPECT_TRUE(track(2).blocks.empty());
    // Merging redirects the layer to its parent in the same way. It therefore finds the block just
    // made at tick 0 and returns that block's ID.
    const auto merged = arranger.mergeRecordedMIDINotes(id(2), {note(50, 100)}, {}, 0);
    EXPECT_EQ(merged, made);
    EXPECT_EQ(block(1, *made)->notes.size(), 2u);
}

TEST_F(ArrangerRecording, NothingToPlaceOrNowhereToPlaceItRecordsNothing) {
    PublicationProbe probe(arranger);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both operations share one signature, so a member pointer can run the same refusals through
    // each of them.
    for (auto op : {&Arranger::addRecordedMIDIBlock, &Arranger::mergeRecordedMIDINotes}) {
        EXPECT_FALSE((arranger.*op)(id(0), {}, {}, 0));
        EXPECT_FALSE((arranger.*op)("nope", {note(0, 10)}, {}, 0));
        EXPECT_FALSE((arranger.*op)(id(3), {note(0, 10)}, {}, 0));  // a layer without its parent
        EXPECT_FALSE((arranger.*op)(id(0), {note(0, 10)}, {}, nan));
        EXPECT_FALSE((arranger.*op)(id(0), {note(0, 10)}, {}, std::numeric_limits<double>::infinity()));
    }
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(depth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
}

TEST_F(ArrangerRecording, APassBeforeTheSongStartsAtTickZero) {
    // Bar -2 would be tick -3840; the start is clamped to 0 and the pass is still recorded.
    const auto made = arranger.addRecordedMIDIBlock(id(0), {note(0, 10)}, {}, -2);
    ASSERT_TRUE(made);
    EXPECT_EQ(block(0, *made)->startTick, 0);
}

TEST_F(ArrangerRecording, MergeAppendsToTheBlockAtTheBarAndNeverShrinksIt) {
    const MIDINote a = note(0, 1000);
    const MIDINote b2 = note(500, 200);
    const MIDICCEvent e1 = cc(10);
    const MIDICCEvent e2 = cc(5);
    const auto first = arranger.addRecordedMIDIBlock(id(0), {a}, {e1}, 1);
    ASSERT_TRUE(first);
    // The same note recorded again is stored twice.
    const auto again = arranger.mergeRecordedMIDINotes(id(0), {a, b2}, {e2}, 1);
    EXPECT_EQ(again, first);
    const Block* b = block(0, *first);
    ASSERT_TRUE(b);
    // New content goes after the old in recording order without sorting: the event at tick 10
    // stays ahead of the one at tick 5.
    EXPECT_EQ(b->notes, (std::vector<MIDINote>{a, a, b2}));
    EXPECT_EQ(b->ccEvents, (std::vector<MIDICCEvent>{e1, e2}));
    // The merged notes end at 1000 and 700, so the existing length already covers them.
    EXPECT_EQ(b->lengthTicks, 1000);

    // This note ends at 1500 + 100 = 1600, past the current 1000, so the block grows to fit.
    arranger.mergeRecordedMIDINotes(id(0), {note(1500, 100)}, {}, 1);
    EXPECT_EQ(block(0, *first)->lengthTicks, 1600);
    EXPECT_EQ(undoLabels(arranger), (std::vector<std::string>{addLabel, mergeLabel, mergeLabel}));

    // The bar-4 block of the setup is longer than what is merged into it.
    const UUID long4 = track(0).blocks.back().id;
    EXPECT_EQ(arranger.mergeRecordedMIDINotes(id(0), {note(0, 10)}, {}, 4), std::optional<UUID>(long4));
    EXPECT_EQ(block(0, long4)->lengthTicks, 1920);
}

TEST_F(ArrangerRecording, MergeOnlyMatchesTheExactStartElseMakesANewBlock) {
    Arrangement doc = arranger.arrangement();
    // The block starts one tick after bar 1 (1920). Covering nearly the same span is not enough
    // for a match, so the merge adds a second block that overlaps it.
    doc.tracks[0].blocks = {testing::blockAt(1921, 4000)};
    arranger.setArrangement(doc);
    const auto made = arranger.mergeRecordedMIDINotes(id(0), {note(0, 10)}, {}, 1);
    ASSERT_TRUE(made);
    EXPECT_EQ(track(0).blocks.size(), 2u);
    EXPECT_EQ(block(0, *made)->startTick, 1920);
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{addLabel});
}

}  // namespace
}  // namespace qarn::recording_test
