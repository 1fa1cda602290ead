/*
 * Checks undo, redo and the brackets beginAITurn and finishAITurn, which fold the edits between
 * them into a single undo step. Opening a turn pushes a snapshot and returns the depth from before
 * it; the caller hands that depth back when finishing, along with whether the turn was applied.
 * The tests read the result from the stack depth, the step labels and the restored document. They
 * also cover full stacks, nested turns, turns that change nothing, and what the mix player and
 * notification observers receive.
 */
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/RecordingPlayer.h"
#include "platform/NotificationCenter.h"
#include "support/LogCapture.h"

namespace qarn {
namespace {

using testing::PublicationProbe;

// Counts the two turn notifications and checks that the arranger is their object.
class TurnNotes {
public:
    // The callbacks hold this object and the arranger by address, so neither may move or go away
    // while the notifications can still arrive.
    explicit TurnNotes(const Arranger& arranger) {
        for (const char* name : {Arranger::aiTurnStarted, Arranger::aiTurnFinished}) {
            subs_.push_back(
                NotificationCenter::defaultCenter().addObserver(name, [this, &arranger](const Notification& n) {
                    names.push_back(n.name);
                    auto object = n.userInfo.find("object");
                    // The end check comes first, so a missing entry records false instead of being
                    // dereferenced. The cast needs the stored type to be exactly Arranger*;
                    // another type would throw.
                    objectIsArranger.push_back(object != n.userInfo.end() &&
                                               std::any_cast<Arranger*>(object->second) == &arranger);
                    otherInfo = otherInfo || n.userInfo.size() != 1;
                }));
        }
    }
    std::vector<std::string> names;
    std::vector<bool> objectIsArranger;
    bool otherInfo = false;

private:
    // Declared last and so destroyed first, before the vectors the callbacks write to.
    std::vector<Subscription> subs_;
};

void fillUndoStack(Arranger& arranger, size_t steps) {
    for (size_t i = 0; i < steps; ++i) arranger.pushUndoSnapshot();
}

TEST(ArrangerUndo, UndoWithNothingToUndoDoesNothing) {
    Arranger arranger;
    PublicationProbe probe(arranger);
    arranger.undo();
    arranger.redo();
    EXPECT_FALSE(arranger.undoReportingAction());
    EXPECT_FALSE(arranger.redoReportingAction());
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
}

// The returned label names the step that was undone or redone, while the log names the call that
// did it. For a tempo step that is setTempo(_:) returned and undoReportingAction() logged.
TEST(ArrangerUndo, ReportingVariantsReturnTheStepLabelAndLogTheirOwn) {
    Arranger arranger;
    ASSERT_TRUE(arranger.setTempo(140));
    const Date stampAfterEdit = arranger.arrangement().modifiedAt;
    PublicationProbe probe(arranger);

    EXPECT_EQ(arranger.undoReportingAction(), "setTempo(_:)");
    EXPECT_EQ(arranger.arrangement().tempo(), 120);
    EXPECT_EQ(arranger.mutationLog().back().name, "undoReportingAction()");
    EXPECT_EQ(probe.count(), 1u);
    EXPECT_TRUE(arranger.canRedo());

    EXPECT_EQ(arranger.redoReportingAction(), "setTempo(_:)");
    EXPECT_EQ(arranger.arrangement().tempo(), 140);
    // Redo restores the document's own stamp; nothing is stamped anew.
    EXPECT_EQ(arranger.arrangement().modifiedAt, stampAfterEdit);
    EXPECT_EQ(arranger.mutationLog().back().name, "redoReportingAction()");

    arranger.undo();
    arranger.redo();
    const auto& log = arranger.mutationLog();
    EXPECT_EQ(log[log.size() - 2].name, "undo()");
    EXPECT_EQ(log.back().name, "redo()");
}

TEST(ArrangerUndo, UndoHandsTheEngineTheRestoredMuteAndSolo) {
    Arranger arranger;
    auto player = std::make_shared<testing::RecordingPlayer>();
    arranger.setMixPlayer(player);
    Arrangement doc;
    Track track;
    doc.tracks = {track};
    arranger.setArrangement(doc);
    // The snapshot is taken while solo is off. The solo switched on afterwards goes in without a
    // step, so undo has to bring back the off state and tell the player.
    arranger.pushUndoSnapshot();
    doc.tracks[0].isSolo = true;
    arranger.setArrangement(doc);

    arranger.undo();
    ASSERT_EQ(player->soloMuteStates.size(), 1u);
    EXPECT_EQ(player->soloMuteStates[0], (SoloMuteStateMap{{track.id.string(), {false, true}}}));
}

// The key edit leaves depth 1, which beginAITurn returns before pushing its snapshot on top.
// Finishing keeps that snapshot and drops the steps of the edits above it, so the depth ends at 2
// and one undo goes back to the document before the turn.
TEST(ArrangerUndo, AnAppliedTurnBecomesOneStepUnderTheTurnsLabel) {
    Arranger arranger;
    arranger.setKey("D");
    const Arrangement beforeTurn = arranger.arrangement();
    const size_t depth = arranger.undoStack().depth();

    const int64_t preDepth = arranger.beginAITurn();
    EXPECT_EQ(preDepth, static_cast<int64_t>(depth));
    ASSERT_TRUE(arranger.setTempo(100));
    arranger.setMode("minor");
    arranger.setLoopRange(1, 3);
    arranger.finishAITurn(preDepth, true);

    EXPECT_EQ(arranger.undoStack().depth(), depth + 1);
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
    EXPECT_EQ(arranger.undoReportingAction(), "pushUndoSnapshot()");
    EXPECT_EQ(arranger.arrangement(), beforeTurn);
    EXPECT_EQ(arranger.undoReportingAction(), "setKey(_:)");
}

// A turn that left the document as it was leaves the redo as it was, whatever it reports applied.
TEST(ArrangerUndo, ATurnThatChangedNothingLeavesNoStepAndTheRedoAsItWas) {
    for (const bool applied : {false, true}) {
        SCOPED_TRACE(applied);
        Arranger arranger;
        arranger.setKey("D");
        const Arrangement keyed = arranger.arrangement();
        arranger.undo();
        ASSERT_TRUE(arranger.canRedo());
        // The stack is empty here and one redo waits. Opening the turn lifts the depth to 1, and
        // finishing has to take that step away without clearing the redo.
        const int64_t preDepth = arranger.beginAITurn();
        EXPECT_TRUE(arranger.canRedo()) << "the turn's opening is no edit: the redo still waits while the turn is open";
        arranger.finishAITurn(preDepth, applied);
        EXPECT_EQ(arranger.undoStack().depth(), 0u);
        EXPECT_FALSE(arranger.canUndo());
        ASSERT_TRUE(arranger.canRedo());
        EXPECT_EQ(arranger.redoReportingAction(), "setKey(_:)");
        EXPECT_EQ(arranger.arrangement(), keyed);
    }
}

TEST(ArrangerUndo, TurnBracketsPushNeitherLogNorPublication) {
    Arranger arranger;
    PublicationProbe probe(arranger);
    const int64_t preDepth = arranger.beginAITurn();
    EXPECT_EQ(arranger.aiTurnDepth(), 1);
    // The opening snapshot is on the stack, yet it is no edit of the document: nothing is
    // published or logged for it.
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    arranger.finishAITurn(preDepth, true);
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
}

// The turn counter goes 0, 1, 2, 1, 0. Observers hear about it when it leaves 0 and when it
// returns there, not when the inner turn begins or ends.
TEST(ArrangerUndo, NestedTurnsNotifyOnceAtEachEnd) {
    Arranger arranger;
    TurnNotes notes(arranger);
    const int64_t outer = arranger.beginAITurn();
    const int64_t inner = arranger.beginAITurn();
    EXPECT_EQ(notes.names, std::vector<std::string>{"AITurnStarted"});
    EXPECT_EQ(arranger.aiTurnDepth(), 2);
    // An edit, so that the turns leave a step: one that changed nothing keeps none.
    arranger.setKey("E");
    arranger.finishAITurn(inner, true);
    EXPECT_EQ(notes.names.size(), 1u);
    arranger.finishAITurn(outer, true);
    EXPECT_EQ(notes.names, (std::vector<std::string>{"AITurnStarted", "AITurnFinished"}));
    EXPECT_EQ(notes.objectIsArranger, (std::vector<bool>{true, true}));
    EXPECT_FALSE(notes.otherInfo);
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
}

TEST(ArrangerUndo, FinishWithoutBeginStaysAtZeroAndNotifies) {
    Arranger arranger;
    arranger.setKey("E");
    arranger.setKey("F");
    TurnNotes notes(arranger);
    // Two key edits give depth 2. Folding to the given depth 0 keeps one step above it, so 1
    // remains; the call below passes false and drops that one too.
    arranger.finishAITurn(0, true);
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
    EXPECT_EQ(notes.names, std::vector<std::string>{"AITurnFinished"});
    // Without a turn to count, the depth the caller gives is folded to.
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    arranger.finishAITurn(0, false);
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_EQ(notes.names.size(), 2u);
}

TEST(ArrangerUndo, ATurnOnAFullStackStillFoldsToTheDocumentBeforeIt) {
    testing::LogCapture log;
    Arranger arranger;
    fillUndoStack(arranger, UndoStack::maxSteps);
    arranger.setKey("G");
    const Arrangement beforeTurn = arranger.arrangement();

    // This returns the full depth, but the turn's four pushes evict four older steps, so the
    // number no longer marks where the turn began. Of the original steps maxSteps - 4 remain, and
    // the turn's snapshot makes maxSteps - 3.
    const int64_t preDepth = arranger.beginAITurn();
    ASSERT_TRUE(arranger.setTempo(90));
    arranger.setMode("minor");
    arranger.setKey("A");
    arranger.finishAITurn(preDepth, true);
    // The edit before the turn and every push of the turn evicted the oldest step; only the first
    // eviction is logged.
    EXPECT_EQ(log.messages(LogLevel::info).size(), 1u);

    EXPECT_EQ(arranger.undoStack().depth(), UndoStack::maxSteps - 3);
    EXPECT_EQ(arranger.undoReportingAction(), "pushUndoSnapshot()");
    EXPECT_EQ(arranger.arrangement(), beforeTurn);
    EXPECT_EQ(arranger.undoReportingAction(), "setKey(_:)");
}

// A turn whose edits changed nothing but the edit stamp (a tempo set to the tempo it had) leaves
// no step, applied or not: an undo of it would answer success and change nothing.
TEST(ArrangerUndo, ATurnThatChangedNothingButTheStampLeavesNoStep) {
    for (const bool applied : {true, false}) {
        SCOPED_TRACE(applied ? "applied" : "not applied");
        Arranger arranger;
        arranger.setKey("G");
        const int64_t preDepth = arranger.beginAITurn();
        // Setting the tempo to its present value still succeeds, which gives the turn an edit
        // without a change of content.
        ASSERT_TRUE(arranger.setTempo(arranger.arrangement().tempo()));
        arranger.finishAITurn(preDepth, applied);
        ASSERT_EQ(arranger.undoStack().depth(), 1u);
        EXPECT_EQ(arranger.undoReportingAction(), "setKey(_:)");
    }
}

// An unapplied turn drops the steps it pushed, unless it changed the document: that change keeps a
// step of its own, or the undo of the step before would take it along.
TEST(ArrangerUndo, AnUnappliedTurnDropsTheStepsItPushedUnlessItChangedTheDocument) {
    for (const bool changes : {false, true}) {
        SCOPED_TRACE(changes ? "changed" : "unchanged");
        Arranger arranger;
        arranger.setKey("G");
        const Arrangement afterKey = arranger.arrangement();
        const int64_t preDepth = arranger.beginAITurn();
        if (changes) arranger.setMode("minor");
        // Adds a step beyond the turn's opening one, so dropping has to remove more than that.
        // With the mode edit the stack reaches 4 and ends at 2; without it, it goes from 3 to 1.
        arranger.pushUndoSnapshot();
        arranger.finishAITurn(preDepth, false);
        ASSERT_EQ(arranger.undoStack().depth(), changes ? 2u : 1u);
        if (changes) {
            EXPECT_EQ(arranger.undoReportingAction(), "pushUndoSnapshot()");
            EXPECT_EQ(arranger.arrangement(), afterKey);
        }
        EXPECT_EQ(arranger.undoReportingAction(), "setKey(_:)");
    }
}

// Up to the inner finish there are five pushes on a full stack: outer opening, key, inner opening,
// mode, key. They evict five old steps. The inner turn folds to one step, and the outer then keeps
// just its own snapshot, which gives maxSteps - 5 + 1.
TEST(ArrangerUndo, NestedTurnsOnAFullStackFoldIntoTheOuterTurn) {
    testing::LogCapture log;
    Arranger arranger;
    fillUndoStack(arranger, UndoStack::maxSteps);
    const Arrangement beforeTurn = arranger.arrangement();

    const int64_t outer = arranger.beginAITurn();
    arranger.setKey("B");
    const int64_t inner = arranger.beginAITurn();
    arranger.setMode("minor");
    arranger.setKey("C#");
    arranger.finishAITurn(inner, true);
    ASSERT_TRUE(arranger.setTempo(77));
    arranger.finishAITurn(outer, true);

    // The outer turn keeps its own snapshot; the inner turn's steps and the edits went.
    EXPECT_EQ(arranger.undoStack().depth(), UndoStack::maxSteps - 4);
    arranger.undo();
    EXPECT_EQ(arranger.arrangement(), beforeTurn);
}

// The depth runs 1 before the turn, 2 after its opening, 4 after both tempo edits, 2 after the
// undos and 3 after the redo. The tempo of 100 remains as a change, so finishing folds to 2 and
// keeps the turn's snapshot.
TEST(ArrangerUndo, UndoAndRedoInsideATurnAreCounted) {
    Arranger arranger;
    arranger.setKey("D");
    const Arrangement beforeTurn = arranger.arrangement();
    const int64_t preDepth = arranger.beginAITurn();
    ASSERT_TRUE(arranger.setTempo(100));
    ASSERT_TRUE(arranger.setTempo(110));
    arranger.undo();
    arranger.undo();
    arranger.redo();
    arranger.finishAITurn(preDepth, true);
    EXPECT_EQ(arranger.undoStack().depth(), 2u);
    arranger.undo();
    EXPECT_EQ(arranger.arrangement(), beforeTurn);
}

TEST(ArrangerUndo, ReplaceArrangementKeepsTheHistory) {
    Arranger arranger;
    auto player = std::make_shared<testing::RecordingPlayer>();
    arranger.setMixPlayer(player);
    arranger.setKey("E");
    PublicationProbe probe(arranger);

    Arrangement other("Opened");
    AudioTrackItem audio = testing::makeAudioTrack();
    audio.isEnabled = false;
    other.audioTracks = {audio};
    // Replacing keeps the stamp the incoming document brought along, unlike an edit, which sets a
    // new one.
    const Date ownStamp = other.modifiedAt;
    arranger.replaceArrangement(other);

    EXPECT_EQ(probe.count(), 1u);
    EXPECT_EQ(arranger.arrangement().name, "Opened");
    EXPECT_EQ(arranger.arrangement().modifiedAt, ownStamp);
    EXPECT_TRUE(arranger.canUndo());
    // The single step comes from the key edit; the replacement itself pushes none.
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    EXPECT_EQ(arranger.mutationLog().back().name, "replaceArrangement(_:)");
    ASSERT_EQ(player->soloMuteStates.size(), 1u);
    EXPECT_EQ(player->soloMuteStates[0], (SoloMuteStateMap{{audio.id.string(), {false, false}}}));

    // That step holds the document from before the key edit, so undo skips over the opened one and
    // returns to the original name and key.
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().name, "New Arrangement");
    EXPECT_EQ(arranger.arrangement().keys[0].key, "C");
}

// The token belongs to the document and travels with its snapshots. Replacing the document brings
// in a different token, and undoing to a snapshot of the first one brings the first token back.
TEST(ArrangerUndo, SnapshotsCarryTheirWorldToken) {
    Arranger arranger;
    const UUID liveToken = arranger.arrangement().worldToken();
    arranger.setKey("F");
    Arrangement other("Other");
    arranger.replaceArrangement(other);
    EXPECT_NE(arranger.arrangement().worldToken(), liveToken);
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().worldToken(), liveToken);
}

}  // namespace
}  // namespace qarn
