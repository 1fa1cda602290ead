/*
 * Checks the Arranger calls that concern a whole session: setting the creative brief, exporting
 * and importing the document with its undo history, and swapping in a saved take. Publications,
 * logged names and stack depths tell whether a call was recorded. Changing the brief leaves no
 * undo step, while restoring a take adds exactly one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/RecordingPlayer.h"
#include "storage/AlternateTakeStore.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

TEST(ArrangerSession, CreativeBriefChangesOnlyWhenItDiffers) {
    testing::ArrangerClock clock;
    Arranger arranger;
    testing::PublicationProbe probe(arranger);
    arranger.setCreativeBrief(std::nullopt);
    EXPECT_EQ(probe.count(), 0u);

    CreativeBrief brief;
    brief.vibe = "warm";
    clock.advance(10);
    arranger.setCreativeBrief(brief);
    EXPECT_EQ(arranger.arrangement().creativeBrief, brief);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    // One change publishes twice. A call that changes nothing adds no publication, so the count
    // goes 0, 2, 2, 4 through this test.
    EXPECT_EQ(probe.count(), 2u);
    EXPECT_EQ(arranger.mutations(Date(0)), std::vector<std::string>{"setCreativeBrief(_:)"});

    arranger.setCreativeBrief(brief);
    EXPECT_EQ(probe.count(), 2u);
    // Moving updatedAt by one second is enough to make the briefs unequal, so the same text with a
    // new time counts as a change.
    brief.updatedAt = Date(brief.updatedAt.timeIntervalSinceReferenceDate() + 1);
    arranger.setCreativeBrief(brief);
    EXPECT_EQ(probe.count(), 4u);
    arranger.setCreativeBrief(std::nullopt);
    EXPECT_FALSE(arranger.arrangement().creativeBrief.has_value());
    EXPECT_FALSE(arranger.canUndo());
}

TEST(ArrangerSession, ExportThenImportRestoresDocumentAndHistory) {
    Arranger source;
    source.setArrangement(Arrangement());
    // The hook writes into the exported copy. The exported name becomes "captured" while the live
    // document keeps its own, so exporting does not alter the session.
    source.externalStateCapture = [](Arrangement& a) { a.name = "captured"; };
    source.pushUndoSnapshot();
    source.setProjectName("one");
    source.pushUndoSnapshot();
    source.setProjectName("two");
    source.undo();
    const auto state = source.exportSessionState();
    EXPECT_EQ(state.arrangement.name, "captured");
    EXPECT_NE(source.arrangement().name, "captured");

    Arranger target;
    auto player = std::make_shared<testing::RecordingPlayer>();
    target.setMixPlayer(player);
    // Empties the recorder after the player is attached, so the single entry expected below can
    // come only from the import.
    player->soloMuteStates.clear();
    target.importSessionState(state);
    EXPECT_EQ(target.arrangement(), state.arrangement);
    EXPECT_EQ(target.undoStack().depth(), source.undoStack().depth());
    EXPECT_EQ(target.undoStack().redoDepth(), source.undoStack().redoDepth());
    const std::vector<std::string> labels = testing::undoLabels(target);
    // The steps survive the import but their labels do not: each one reads "restored".
    EXPECT_EQ(labels, std::vector<std::string>(source.undoStack().depth(), "restored"));
    // Reading the labels leaves both stacks as they were.
    EXPECT_EQ(target.undoStack().depth(), source.undoStack().depth());
    EXPECT_EQ(target.undoStack().redoDepth(), source.undoStack().redoDepth());
    const auto [undoSnaps, redoSnaps] = target.undoStack().exportSnapshots();
    // The imported steps carry the world token of the imported document, so undo and redo do not
    // bring in a different one.
    for (const auto& snap : undoSnaps) EXPECT_EQ(snap.worldToken(), state.arrangement.worldToken());
    for (const auto& snap : redoSnaps) EXPECT_EQ(snap.worldToken(), state.arrangement.worldToken());
    EXPECT_EQ(target.mutations(Date(0)), std::vector<std::string>{"importSessionState(_:)"});
    // The engine's mute and solo sets follow the imported document.
    ASSERT_EQ(player->soloMuteStates.size(), 1u);
    EXPECT_EQ(player->soloMuteStates[0], target.soloMuteStateMap());
}

TEST(ArrangerSession, ImportKeepsTheNewestTwoHundredSteps) {
    std::vector<Arrangement> undo(250);
    for (size_t i = 0; i < undo.size(); ++i) undo[i].name = "step " + std::to_string(i);
    Arranger arranger;
    arranger.importSessionState({Arrangement(), UndoStack::makeState(undo, {})});
    EXPECT_EQ(arranger.undoStack().depth(), 200u);
    // Of 250 steps the oldest 50, numbered 0 to 49, are dropped, which leaves "step 50" as the
    // oldest.
    EXPECT_EQ(arranger.undoStack().exportSnapshots().first.front().name, "step 50");
}

TEST(ArrangerSession, RestoringATakeIsOneUndoableStep) {
    testing::ArrangerClock clock;
    testing::TempDir root;
    Arrangement saved;
    saved.name = "take";
    const AlternateTake take = AlternateTakeStore::capture(saved, root.path(), AlternateTake{});

    Arranger arranger;
    arranger.setProjectName("live");
    const UUID token = arranger.arrangement().worldToken();
    const size_t depthBefore = arranger.undoStack().depth();
    int calls = 0;
    // An unknown take id returns false before anything happens: the callback does not run and no
    // undo step is added.
    EXPECT_FALSE(arranger.restoreTakeSnapshot(UUID::random(), root.path(), [&] { ++calls; }));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(arranger.undoStack().depth(), depthBefore);

    clock.advance(60);
    ASSERT_TRUE(arranger.restoreTakeSnapshot(take.id, root.path(), [&] { ++calls; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(arranger.arrangement().name, "take");
    // The content comes from the take, but the world token stays that of the live document.
    EXPECT_EQ(arranger.arrangement().worldToken(), token);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    EXPECT_EQ(arranger.undoStack().depth(), depthBefore + 1);
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().name, "live");
}

}  // namespace
}  // namespace qarn
