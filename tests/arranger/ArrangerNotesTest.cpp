/*
 * Exercises an Arranger through its note, controller, annotation, coalescing and transposition
 * calls, with small documents built in memory. Each fixture installs its document with
 * setArrangement and then moves its clock forward, so a later edit carries a different time from
 * the setup. The tests look past the returned result to the traces a call leaves: undo steps,
 * mutation log entries, the modifiedAt stamp, publications and feedback counts. These traces vary
 * from call to call, and even a refused or empty edit may leave some, so each test pins down the
 * exact set. Preview calls are run beside the real edits to show where they differ, above all in
 * leaving no undo step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "theory/BlockFeedbackRecorder.h"

namespace qarn {
namespace arranger_notes_test {

using NoteEditor::NoteInput;
using testing::ArrangerClock;
using testing::PublicationProbe;
using testing::undoLabels;

// A document with a single track holding the given blocks. The clock is declared before the
// arranger, so it is constructed first and destroyed last. Tests address the track by the string
// trackID and read the result back through track(), which looks at the arranger's current document
// on each call.
struct NotesFixture {
    ArrangerClock clock;
    Arranger arranger;
    std::string trackID;

    explicit NotesFixture(std::vector<Block> blocks = {}) {
        Arrangement doc;
        doc.tracks.push_back(Track("gm-0", std::move(blocks)));
        trackID = doc.tracks[0].id.string();
        arranger.setArrangement(doc);
        // Time moves on once the document is in place. Without this step, a modifiedAt equal to
        // clock.now() could not be told apart from a time recorded during setup.
        clock.advance(1);
    }
    const Track& track() const { return arranger.arrangement().tracks[0]; }
    // Compares whole labels, so an edit and its preview are counted separately when their labels
    // differ.
    size_t logCount(const std::string& label) const {
        size_t n = 0;
        for (const auto& entry : arranger.mutationLog()) n += entry.name == label ? 1 : 0;
        return n;
    }
};

// Builds a block 1920 ticks long. Note starts are relative to the block, not to the song: in a
// block at 1920, a note starting at 480 sounds at tick 2400.
Block blockWithNotes(double start, std::vector<MIDINote> notes, std::vector<MIDICCEvent> events = {}) {
    return Block(start, 1920, std::move(notes), std::move(events));
}

// The undo step is pushed before the track and the inputs are checked. A refused addNotes
// therefore leaves one step behind, and undoing it gives back an equal document.
TEST(ArrangerNotes, AddNotesPushesBeforeCheckingAndLogsTheSharedLabel) {
    NotesFixture f;
    const Arrangement before = f.arranger.arrangement();
    const auto refused = f.arranger.addNotes("NOT-A-TRACK", {NoteInput(0, 480, 60, 100)});
    EXPECT_EQ(refused.errorMessage, "轨道不存在");
    EXPECT_EQ(refused.requested, 0);
    ASSERT_EQ(undoLabels(f.arranger), std::vector<std::string>{"addNotes(trackID:inputs:)"});
    EXPECT_EQ(f.arranger.arrangement(), before);
    // Takes the step of the refused call off the stack and returns its label. The stack is empty
    // again here, which the depth check further down relies on.
    EXPECT_EQ(f.arranger.undoReportingAction(), "addNotes(trackID:inputs:)");
    EXPECT_EQ(f.arranger.arrangement(), before);

    const auto empty = f.arranger.addNotes(f.trackID, {});
    EXPECT_EQ(empty.errorMessage, "addNotes notes 不能为空");
    // The earlier step has been undone, so this single step belongs to the call with the empty
    // list: that refusal pushes first as well.
    EXPECT_EQ(f.arranger.undoStack().depth(), 1u);

    // The preview refuses without any trace.
    const size_t logSize = f.arranger.mutationLog().size();
    EXPECT_EQ(f.arranger.addNotesPreview("NOT-A-TRACK", {NoteInput(0, 480, 60, 100)}).errorMessage, "轨道不存在");
    EXPECT_EQ(f.arranger.addNotesPreview(f.trackID, {}).errorMessage, "addNotes notes 不能为空");
    EXPECT_EQ(f.arranger.undoStack().depth(), 1u);
    EXPECT_EQ(f.arranger.mutationLog().size(), logSize);
}

// The two notes start 7680 ticks apart, four lengths of 1920, and each gets a new block. addNotes
// then merges the blocks it touched into one, while the preview leaves two. createdBlocks is 2 on
// both paths because it tells how many blocks were made, not how many remain after the merge.
TEST(ArrangerNotes, AddNotesMergesTheTouchedBlocksWhileThePreviewDoesNot) {
    const std::vector<NoteInput> inputs{NoteInput(0, 480, 60, 100), NoteInput(7680, 480, 64, 90)};
    for (bool preview : {false, true}) {
        SCOPED_TRACE(preview);
        // A new fixture for each pass keeps the undo depth and the log counts of one path out of
        // the other.
        NotesFixture f;
        const auto result = preview ? f.arranger.addNotesPreview(f.trackID, inputs)
                                    : f.arranger.addNotes(f.trackID, inputs);
        EXPECT_FALSE(result.errorMessage);
        EXPECT_EQ(result.requested, 2);
        EXPECT_EQ(result.createdBlocks, 2);
        EXPECT_EQ(f.track().blocks.size(), preview ? 2u : 1u);
        EXPECT_EQ(f.arranger.undoStack().depth(), preview ? 0u : 1u);
        // Both paths log this label once. It differs from the label of the undo step, which names
        // addNotes, so the log alone does not tell a preview from an edit.
        EXPECT_EQ(f.logCount("applyNotes(trackID:inputs:coalesce:)"), 1u);
        EXPECT_EQ(f.arranger.arrangement().modifiedAt, f.clock.now());
    }
}

TEST(ArrangerNotes, NotesGoToTheNamedLayerWhileControllerDataGoesToItsParent) {
    ArrangerClock clock;
    Arranger arranger;
    Arrangement doc;
    Track parent("gm-0", {blockWithNotes(0, {MIDINote(60, 100, 0, 480)})});
    parent.isAggregate = true;
    Track layer("gm-1", {blockWithNotes(0, {MIDINote(62, 100, 0, 480)})});
    layer.aggregateID = parent.id;
    // The link runs both ways: the layer names its parent in aggregateID and the parent lists the
    // layer in layerIDs. Both need the ids of finished tracks, so they are set after construction.
    parent.layerIDs = {layer.id};
    doc.tracks = {parent, layer};
    arranger.setArrangement(doc);

    // The call names the layer, yet the event lands in the block of tracks[0], the parent. Code
    // that looks for the new event on the addressed track would not find it.
    const auto cc = arranger.writeCCEvents(layer.id.string(), 64, {CCEditor::CCInput(240, 127)},
                                           CCEditor::WriteMode::merge);
    EXPECT_EQ(cc.addedCount, 1);
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].ccEvents.size(), 1u);
    EXPECT_TRUE(arranger.arrangement().tracks[1].blocks[0].ccEvents.empty());

    // Notes are not redirected: the layer's block grows from one note to two and the parent keeps
    // its one.
    arranger.addNotes(layer.id.string(), {NoteInput(960, 240, 67, 100)});
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].notes.size(), 1u);
    EXPECT_EQ(arranger.arrangement().tracks[1].blocks[0].notes.size(), 2u);

    // A layer whose parent is gone has no write target.
    Arrangement orphaned = arranger.arrangement();
    // The layer keeps its aggregateID, which now points at no track. Controller calls for it must
    // refuse rather than fall back to the layer itself.
    orphaned.tracks.erase(orphaned.tracks.begin());
    arranger.setArrangement(orphaned);
    const size_t depth = arranger.undoStack().depth();
    EXPECT_EQ(arranger.writeCCEvents(layer.id.string(), 64, {CCEditor::CCInput(0, 1)}, CCEditor::WriteMode::merge)
                  .errorMessage,
              "轨道不存在");
    EXPECT_EQ(arranger.writeCCEventsPreview(layer.id.string(), 64, {CCEditor::CCInput(0, 1)}).errorMessage,
              "轨道不存在");
    // clearCCEvents returns just a number, so a missing target looks the same as nothing to clear.
    // The unchanged undo depth is what shows the refusal, since a clear that merely finds no
    // events does push a step.
    EXPECT_EQ(arranger.clearCCEvents(layer.id.string(), 64, std::nullopt, std::nullopt), 0);
    EXPECT_EQ(arranger.undoStack().depth(), depth);
}

// Absent ids and filter count as no selection and are refused, while an empty id set counts as a
// selection that matches nothing. These checks run before the undo step is pushed, the reverse of
// the order in addNotes.
TEST(ArrangerNotes, DeleteAndUpdateNeedASelectionAndUpdateNeedsAChange) {
    NotesFixture f({blockWithNotes(0, {MIDINote(60, 100, 0, 480), MIDINote(64, 100, 480, 480)})});
    // The recorder is reached through static calls, so its counts are shared across tests and have
    // to start from zero here.
    BlockFeedbackRecorder::reset();
    EXPECT_EQ(f.arranger.deleteNotes(f.trackID, std::nullopt, std::nullopt).errorMessage,
              "deleteNotes 需要 ids 或 filter 定位音符");
    EXPECT_EQ(f.arranger
                  .updateNotes(f.trackID, std::nullopt, std::nullopt,
                               NoteEditor::NoteChanges(std::nullopt, 90, std::nullopt, std::nullopt))
                  .errorMessage,
              "updateNotes 需要 ids 或 filter 定位音符");
    NoteEditor::NoteChanges lyricsOnly;
    lyricsOnly.lyrics = "la";  // without lyricsSet this is no change
    // The empty id set gets past the selection check, so the message that comes back is about the
    // missing change.
    EXPECT_EQ(f.arranger.updateNotes(f.trackID, NoteEditor::NoteIDs{}, std::nullopt, lyricsOnly).errorMessage,
              "updateNotes 未提供任何修改项");
    EXPECT_EQ(f.arranger.deleteNotes("NOPE", NoteEditor::NoteIDs{}, std::nullopt).errorMessage, "轨道不存在");
    EXPECT_EQ(f.arranger.undoStack().depth(), 0u);
    EXPECT_EQ(BlockFeedbackRecorder::count(BlockFeedbackRecorder::Action::deleted), 0);

    // An empty identifier set is a selection: nothing is deleted, yet the step and feedback count.
    const auto none = f.arranger.deleteNotes(f.trackID, NoteEditor::NoteIDs{}, std::nullopt);
    EXPECT_FALSE(none.errorMessage);
    EXPECT_EQ(f.track().blocks[0].notes.size(), 2u);
    EXPECT_EQ(BlockFeedbackRecorder::count(BlockFeedbackRecorder::Action::deleted), 1);
    EXPECT_EQ(undoLabels(f.arranger), std::vector<std::string>{"deleteNotes(trackID:ids:filter:)"});

    const std::string secondID = f.track().blocks[0].notes[1].id.string();
    // Just the second value of NoteChanges is given, and it becomes the velocity. The pitch stays
    // 64 because the other values are absent.
    const auto updated = f.arranger.updateNotes(f.trackID, NoteEditor::NoteIDs{secondID}, std::nullopt,
                                                NoteEditor::NoteChanges(std::nullopt, 33, std::nullopt, std::nullopt));
    EXPECT_EQ(updated.changed, 1);
    EXPECT_EQ(BlockFeedbackRecorder::count(BlockFeedbackRecorder::Action::edited), 1);
    EXPECT_EQ(f.logCount("updateNotes(trackID:ids:filter:changes:)"), 1u);
    bool found = false;
    // Looks for the note by its content, so the check does not depend on where the edit leaves it
    // in the list.
    for (const auto& note : f.track().blocks[0].notes) found = found || (note.note == 64 && note.velocity == 33);
    EXPECT_TRUE(found);
    EXPECT_EQ(undoLabels(f.arranger).back(), "updateNotes(trackID:ids:filter:changes:)");
}

// The three blocks hold one note, one controller event and nothing at all. Each figure in the
// result is 3 apart from createdBlocks, which shows that blocks are counted rather than notes, and
// that blocks without notes are removed too.
TEST(ArrangerNotes, ClearNotesCountsBlocksAndThePreviewLeavesNoStep) {
    std::vector<Block> blocks{blockWithNotes(0, {MIDINote(60, 100, 0, 480)}),
                              blockWithNotes(1920, {}, {MIDICCEvent(64, 127, 0)}), blockWithNotes(3840, {})};
    for (bool preview : {false, true}) {
        SCOPED_TRACE(preview);
        // The fixture takes its blocks by value, so the list stays intact for the second pass.
        NotesFixture f(blocks);
        const auto result = preview ? f.arranger.clearNotesPreview(f.trackID) : f.arranger.clearNotes(f.trackID);
        EXPECT_EQ(result.requested, 3);
        EXPECT_EQ(result.matched, 3);
        EXPECT_EQ(result.changed, 3);
        EXPECT_EQ(result.removedBlocks, 3);
        EXPECT_EQ(result.createdBlocks, 0);
        EXPECT_FALSE(result.errorMessage);
        EXPECT_TRUE(f.track().blocks.empty());
        EXPECT_EQ(f.arranger.undoStack().depth(), preview ? 0u : 1u);
        EXPECT_EQ(f.logCount(preview ? "clearNotesPreview(trackID:)" : "clearNotes(trackID:)"), 1u);
    }
    NotesFixture empty;
    const auto result = empty.arranger.clearNotes(empty.trackID);
    EXPECT_EQ(result, NoteEditor::EditResult());
    // Clearing a track without blocks returns a default result but still costs an undo step.
    EXPECT_EQ(empty.arranger.undoStack().depth(), 1u);
}

TEST(ArrangerNotes, DeleteNotesPreviewTakesBackMatchingNotesOnly) {
    NotesFixture f({blockWithNotes(1920, {MIDINote(60, 100, 0, 480), MIDINote(62, 100, 480, 480)})});
    const size_t logSize = f.arranger.mutationLog().size();
    // An empty list returns at once with a default result and adds nothing to the log.
    EXPECT_EQ(f.arranger.deleteNotesPreview(f.trackID, {}), NoteEditor::EditResult());
    EXPECT_EQ(f.arranger.mutationLog().size(), logSize);

    // Inputs use song ticks. The block starts at 1920 and its second note at 480, so the input at
    // 2400 matches it. The input at tick 0 has the same pitch, velocity and length but finds no
    // note there, so changed is 1 for two inputs.
    const auto result = f.arranger.deleteNotesPreview(f.trackID,
                                                      {NoteInput(2400, 480, 62, 100), NoteInput(0, 480, 62, 100)});
    EXPECT_EQ(result.changed, 1);
    ASSERT_EQ(f.track().blocks[0].notes.size(), 1u);
    EXPECT_EQ(f.track().blocks[0].notes[0].note, 60);
    EXPECT_EQ(f.arranger.undoStack().depth(), 0u);
    EXPECT_EQ(f.logCount("deleteNotesPreview(trackID:inputs:)"), 1u);
}

TEST(ArrangerNotes, ControllerWritesAndClears) {
    NotesFixture f({blockWithNotes(0, {}, {MIDICCEvent(1, 10, 0), MIDICCEvent(7, 100, 0)})});
    EXPECT_EQ(f.arranger.writeCCEvents(f.trackID, 1, {}, CCEditor::WriteMode::merge).errorMessage,
              "writeCC events 不能为空");
    // The preview treats an empty list as nothing to do and gives no message, where writeCCEvents
    // reports an error. Neither pushes a step.
    EXPECT_EQ(f.arranger.writeCCEventsPreview(f.trackID, 1, {}), CCEditor::EditResult());
    EXPECT_EQ(f.arranger.undoStack().depth(), 0u);

    // Replace drops the controller 1 event at tick 0 and adds one at 480. The event of controller
    // 7 is left alone, which the last count in this test depends on.
    const auto replaced = f.arranger.writeCCEvents(f.trackID, 1, {CCEditor::CCInput(480, 64)},
                                                   CCEditor::WriteMode::replace);
    EXPECT_EQ(replaced.addedCount, 1);
    EXPECT_EQ(replaced.removedCount, 1);
    EXPECT_EQ(undoLabels(f.arranger).back(), "writeCCEvents(trackID:controller:events:mode:)");

    // Controller 1 already has an event at 480. The new value takes its place without counting as
    // removed, so the block now holds controller 1 at 480 and 960 plus controller 7.
    const auto preview = f.arranger.writeCCEventsPreview(f.trackID, 1,
                                                         {CCEditor::CCInput(480, 70), CCEditor::CCInput(960, 80)});
    EXPECT_EQ(preview.addedCount, 2);
    EXPECT_EQ(preview.removedCount, 0);
    EXPECT_EQ(f.arranger.undoStack().depth(), 1u);
    EXPECT_EQ(f.logCount("writeCCEventsPreview(trackID:controller:events:)"), 1u);

    // Nothing to clear still makes an undo step and a stamp.
    f.clock.advance(1);
    EXPECT_EQ(f.arranger.clearCCEvents(f.trackID, 11, std::nullopt, std::nullopt), 0);
    EXPECT_EQ(f.arranger.undoStack().depth(), 2u);
    EXPECT_EQ(f.arranger.arrangement().modifiedAt, f.clock.now());
    // A bar bound that is not a number is refused before the undo step, so the depth stays at 2.
    EXPECT_EQ(f.arranger.clearCCEvents(f.trackID, 1, std::nan(""), std::nullopt), 0);
    EXPECT_EQ(f.arranger.undoStack().depth(), 2u);
    // With bars of 1920 ticks, 0.25 is tick 480, and the lower bound is inclusive. The absent
    // upper bound leaves the range open, so the events at 480 and 960 both go and just controller
    // 7 remains.
    EXPECT_EQ(f.arranger.clearCCEvents(f.trackID, 1, 0.25, std::nullopt), 2);
    EXPECT_EQ(f.track().blocks[0].ccEvents.size(), 1u);
    EXPECT_EQ(undoLabels(f.arranger).back(), "clearCCEvents(trackID:controller:barFrom:barTo:)");
}

TEST(ArrangerNotes, AnnotateBlockPicksTheFirstTouchingBlockWithoutStamping) {
    NotesFixture f({Block(0, 1920), Block(1920, 1920)});
    const Date stamped = f.arranger.arrangement().modifiedAt;
    f.clock.advance(1);
    BlockFeedbackRecorder::reset();
    BlockAnnotation annotation;
    annotation.role = BlockAnnotation::Role::bass;

    // The blocks end at 1920 and 3840, so a range starting at 4000 touches neither.
    EXPECT_FALSE(f.arranger.annotateBlock(f.trackID, 4000, 5000, annotation));
    EXPECT_FALSE(f.arranger.annotateBlock("NOPE", 0, 10, annotation));
    // Begins exactly at the first block's end, which also touches the second: the first wins.
    EXPECT_TRUE(f.arranger.annotateBlock(f.trackID, 1920, 2000, annotation));
    EXPECT_EQ(f.track().blocks[0].annotation, annotation);
    EXPECT_FALSE(f.track().blocks[1].annotation);
    EXPECT_EQ(f.arranger.arrangement().modifiedAt, stamped);
    EXPECT_EQ(f.arranger.undoStack().depth(), 0u);
    // One entry after three calls: the two refused ones left nothing in the log. The same holds
    // for the feedback count below.
    EXPECT_EQ(f.logCount("annotateBlock(trackID:minTick:maxEndTick:annotation:)"), 1u);
    EXPECT_EQ(BlockFeedbackRecorder::count(BlockFeedbackRecorder::Action::created), 1);
}

TEST(ArrangerNotes, CoalesceLogsAndStampsOnlyWhenItMerged) {
    // The first two blocks meet at 1920, while the third stands apart from 7680 to 9600. A region
    // that reaches just the third has no pair to merge.
    NotesFixture f({blockWithNotes(0, {MIDINote(60, 100, 0, 480)}), blockWithNotes(1920, {MIDINote(62, 100, 0, 480)}),
                    Block(7680, 1920)});
    const Date stamped = f.arranger.arrangement().modifiedAt;
    f.clock.advance(1);
    {
        // The probe lives in its own scope, so it observes this one call and none of the merges
        // below.
        PublicationProbe probe(f.arranger);
        EXPECT_EQ(f.arranger.coalesceTrackRegion(f.trackID, 7000, 8000), 0);
        EXPECT_EQ(probe.count(), 1u);  // published all the same
        EXPECT_EQ(f.arranger.arrangement().modifiedAt, stamped);
        EXPECT_EQ(f.logCount("coalesceTrackRegion(trackID:minTick:maxEndTick:)"), 0u);
    }
    EXPECT_EQ(f.arranger.coalesceTrackRegion("NOPE", 0, 4000), 0);
    // The region up to 2400 reaches into the second block, which is merged into the first along
    // with its note. The return value counts the merge, leaving two of three blocks, and no undo
    // step is pushed for it.
    EXPECT_EQ(f.arranger.coalesceTrackRegion(f.trackID, 0, 2400), 1);
    EXPECT_EQ(f.track().blocks.size(), 2u);
    EXPECT_EQ(f.track().blocks[0].notes.size(), 2u);
    EXPECT_EQ(f.arranger.arrangement().modifiedAt, f.clock.now());
    EXPECT_EQ(f.logCount("coalesceTrackRegion(trackID:minTick:maxEndTick:)"), 1u);
    EXPECT_EQ(f.arranger.undoStack().depth(), 0u);
}

TEST(ArrangerNotes, StampEditLogsThenStamps) {
    NotesFixture f;
    PublicationProbe probe(f.arranger);
    f.arranger.stampEdit("custom");
    ASSERT_EQ(probe.count(), 1u);
    // The probe noted the log size at the moment of publication. It equals the final size, so the
    // entry was already in the log when observers were told.
    EXPECT_EQ(probe.logSizes[0], f.arranger.mutationLog().size());
    EXPECT_EQ(f.arranger.mutationLog().back().name, "custom");
    EXPECT_EQ(f.arranger.arrangement().modifiedAt, f.clock.now());
}

// --- Block transposition -------------------------------------------------------------------

struct TransposeFixture {
    ArrangerClock clock;
    Arranger arranger;
    std::string first;
    std::string second;
    // Puts one block on each of two tracks. The first block has a second note of pitch 60, which
    // stays between 36 and 84 for transpositions within 24 either way, so just the chosen pitches
    // can add to the count of clamped notes.
    TransposeFixture(int64_t firstTranspose, uint8_t firstPitch, int64_t secondTranspose = 0,
                     uint8_t secondPitch = 60) {
        Block a = blockWithNotes(0, {MIDINote(firstPitch, 100, 0, 480), MIDINote(60, 100, 480, 480)});
        a.transpose = firstTranspose;
        Block b = blockWithNotes(0, {MIDINote(secondPitch, 100, 0, 480)});
        b.transpose = secondTranspose;
        // Ids are read before the blocks are copied into the tracks. The tests rely on the copies
        // keeping them.
        first = a.id.string();
        second = b.id.string();
        Arrangement doc;
        doc.tracks = {Track("gm-0", {a}), Track("gm-1", {b})};
        arranger.setArrangement(doc);
        clock.advance(1);
    }
    int64_t transposeOf(size_t track) const { return arranger.arrangement().tracks[track].blocks[0].transpose; }
};

TEST(ArrangerTranspose, ShiftClampsCountsNotesAndRepeatsAsANoOp) {
    TransposeFixture f(20, 120);
    const BlockTransposeSetReceipt expected{1, 1, 0};
    // 20 + 10 is held at 24. The stored pitch 120 would then sound at 144, above 127, so the
    // receipt reads one block changed, one note clamped, no id missing.
    EXPECT_EQ(f.arranger.shiftBlocksTranspose({f.first}, 10), expected);
    EXPECT_EQ(f.transposeOf(0), 24);
    EXPECT_EQ(f.arranger.arrangement().tracks[0].blocks[0].notes[0].note, 120);  // stored pitch kept
    EXPECT_EQ(f.arranger.arrangement().modifiedAt, f.clock.now());
    EXPECT_EQ(f.arranger.mutationLog().back().name, "shiftBlocksTranspose(ids:by:)");
    EXPECT_EQ(f.arranger.undoStack().depth(), 0u);

    f.clock.advance(1);
    const size_t logSize = f.arranger.mutationLog().size();
    // 24 + 10 is held at 24 again, so the block does not change. The receipt is the default one,
    // with no log entry and no new stamp.
    EXPECT_EQ(f.arranger.shiftBlocksTranspose({f.first}, 10), BlockTransposeSetReceipt());
    EXPECT_EQ(f.arranger.mutationLog().size(), logSize);
    EXPECT_NE(f.arranger.arrangement().modifiedAt, f.clock.now());
}

TEST(ArrangerTranspose, EarlyReturnsAndMissingIdentifiers) {
    TransposeFixture f(0, 60);
    // A shift by zero returns before the ids are looked up, so the unknown ones are not reported
    // as missing. With a shift of 3 they are.
    EXPECT_EQ(f.arranger.shiftBlocksTranspose({"X", "Y"}, 0), BlockTransposeSetReceipt());
    EXPECT_EQ(f.arranger.shiftBlocksTranspose({}, 3), BlockTransposeSetReceipt());
    EXPECT_EQ(f.arranger.setBlocksTranspose({}, 3), BlockTransposeSetReceipt());
    EXPECT_EQ(f.arranger.shiftBlocksTranspose({"X", "Y"}, 3), (BlockTransposeSetReceipt{0, 0, 2}));
    EXPECT_EQ(f.arranger.setBlocksTranspose({"X", "Y"}, 3), (BlockTransposeSetReceipt{0, 0, 2}));
    EXPECT_EQ(f.arranger.shiftBlocksTranspose({f.first, "X", "Y"}, 3), (BlockTransposeSetReceipt{1, 0, 2}));
    // The shift just above left the first block at 3. Setting it to 3 changes nothing, but the two
    // unknown ids are still counted.
    EXPECT_EQ(f.arranger.setBlocksTranspose({f.first, "X", "Y"}, 3), (BlockTransposeSetReceipt{0, 0, 2}));
}

TEST(ArrangerTranspose, SetClampsToTheRangeAndSumsOverTracks) {
    struct Case {
        int64_t to;
        int64_t stored;
        int64_t clamped;  // note 5 in the first block, note 126 in the second
    };
    // At 24 the upper note reaches 150, and at -24 the lower one reaches -19. Even -12 takes 5
    // down to -7, and 2 takes 126 up to 128. At 1 the result is 127, still in range, so no note is
    // counted.
    for (const Case& c : {Case{100, 24, 1}, Case{-100, -24, 1}, Case{-12, -12, 1}, Case{2, 2, 1}, Case{1, 1, 0}}) {
        SCOPED_TRACE(c.to);
        TransposeFixture f(0, 5, 0, 126);
        PublicationProbe probe(f.arranger);
        const auto receipt = f.arranger.setBlocksTranspose({f.first, f.second}, c.to);
        EXPECT_EQ(receipt, (BlockTransposeSetReceipt{2, c.clamped, 0}));
        EXPECT_EQ(f.transposeOf(0), c.stored);
        EXPECT_EQ(f.transposeOf(1), c.stored);
        EXPECT_EQ(probe.count(), 3u);  // each block, then the stamp
        EXPECT_EQ(f.arranger.mutationLog().back().name, "setBlocksTranspose(ids:to:)");
    }
}

TEST(ArrangerTranspose, HugeIntervalsSaturateIntoTheRange) {
    TransposeFixture f(3, 60, -3, 60);
    // 3 plus the largest value does not fit in 64 bits. The sum has to saturate instead of
    // wrapping to a negative number, which would end at -24.
    f.arranger.shiftBlocksTranspose({f.first, f.second}, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(f.transposeOf(0), 24);
    EXPECT_EQ(f.transposeOf(1), 24);
    f.arranger.shiftBlocksTranspose({f.first}, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(f.transposeOf(0), -24);
}

}  // namespace arranger_notes_test
}  // namespace qarn
