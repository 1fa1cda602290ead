/*
 * Drives an undo history of whole-document snapshots through its public interface, mostly with
 * documents told apart by name alone. The calling pattern is the same throughout: push stores the
 * document as it was before an edit along with a label, while undo and redo take the current
 * document, file it on the opposite side and return the stored one. Around that core the tests pin
 * the 200-step limit, the running push count, folding and withdrawing steps, and the trip through
 * exported state and JSON. A test that fills the history to its limit sets up a log capture before
 * the stack, because passing the limit writes a log line.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storage/UndoStack.h"
#include "support/LogCapture.h"

namespace qarn {
namespace {

// The name is the document's whole identity here, so a test can tell from one string which
// snapshot came back.
Arrangement undoDoc(const std::string& name) { return Arrangement(name); }

// Reduces a snapshot list to its names in the same order, so a failed comparison prints readable
// strings.
std::vector<std::string> names(const std::vector<Arrangement>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.name);
    return out;
}

// The tests look for this text as part of a message, so the logger may add something around it,
// but the wording itself must match the stack's exactly.
const char* limitLine = "[UndoStack] 已达 200 步上限，最早的撤销快照被丢弃";

TEST(UndoStack, NewStackIsEmpty) {
    UndoStack stack;
    EXPECT_EQ(stack.depth(), 0u);
    EXPECT_EQ(stack.redoDepth(), 0u);
    EXPECT_FALSE(stack.canUndo());
    EXPECT_FALSE(stack.canRedo());
    EXPECT_FALSE(stack.commandLabel);
    // With nothing stored, undo and redo return an empty result, so a caller has to test the
    // result before dereferencing it.
    EXPECT_FALSE(stack.undo(undoDoc("now")));
    EXPECT_FALSE(stack.redo(undoDoc("now")));
}

TEST(UndoStack, UndoAndRedoWalkTheHistoryWithLabels) {
    UndoStack stack;
    // Two edits lead from v0 over v1 to v2. Each push holds the document before its edit, so v2 is
    // never pushed and exists only as the live document handed to the first undo.
    stack.push(undoDoc("v0"), "setChordSlots(_:)");
    stack.push(undoDoc("v1"), "mutateTrack(_:undo:_:)");
    EXPECT_EQ(stack.depth(), 2u);
    EXPECT_TRUE(stack.canUndo());

    // Undo needs the live document because that becomes the redo target: v2 goes to the redo side
    // here and comes back from the last redo below.
    auto step = stack.undoWithLabel(undoDoc("v2"));
    ASSERT_TRUE(step);
    EXPECT_EQ(step->arrangement.name, "v1");
    EXPECT_EQ(step->label, "mutateTrack(_:undo:_:)");
    EXPECT_TRUE(stack.canUndo());
    EXPECT_TRUE(stack.canRedo());

    step = stack.undoWithLabel(undoDoc("v1"));
    ASSERT_TRUE(step);
    EXPECT_EQ(step->arrangement.name, "v0");
    EXPECT_EQ(step->label, "setChordSlots(_:)");
    EXPECT_FALSE(stack.canUndo());
    EXPECT_EQ(stack.redoDepth(), 2u);

    step = stack.redoWithLabel(undoDoc("v0"));
    ASSERT_TRUE(step);
    EXPECT_EQ(step->arrangement.name, "v1");
    // A label belongs to the edit, not to the snapshot it was pushed with. Redoing the step from
    // v0 to v1 returns document v1, yet with the label pushed beside v0, which is the edit being
    // repeated.
    EXPECT_EQ(step->label, "setChordSlots(_:)");
    EXPECT_TRUE(stack.canRedo());
    auto redone = stack.redo(undoDoc("v1"));
    ASSERT_TRUE(redone);
    EXPECT_EQ(redone->name, "v2");
    EXPECT_FALSE(stack.canRedo());
    EXPECT_EQ(stack.depth(), 2u);
    // Redo must also put the label back on the undo side, otherwise a second undo of the same edit
    // would lose its name.
    EXPECT_EQ(stack.undoWithLabel(undoDoc("v2"))->label, "mutateTrack(_:undo:_:)");
}

TEST(UndoStack, SnapshotsAreIndependentCopies) {
    UndoStack stack;
    Arrangement a = undoDoc("before");
    stack.push(a, "edit");
    // Changing the caller's document after the push must not reach the stored snapshot.
    a.name = "after";
    EXPECT_EQ(stack.undo(a)->name, "before");
}

TEST(UndoStack, SnapshotsShareUnchangedNotesWithTheDocument) {
    UndoStack stack;
    // Two blocks, so that one can be edited while the other stays untouched and its storage can be
    // compared between snapshot and live document.
    Arrangement live("Song", {Track("gm-0", {Block(0, 3840, {MIDINote(60, 100, 0, 480)}),
                                             Block(3840, 3840, {MIDINote(62, 90, 0, 480)}, {MIDICCEvent(1, 5, 0)})})});
    stack.push(live, "mutateTrack(_:undo:_:)");
    // Writing through mutate() has to detach the live list from the one the snapshot still shares.
    // Without that the write of 7 would appear in the history as well, and undo would restore 7
    // instead of 100.
    live.tracks[0].blocks[0].notes.mutate()[0].velocity = 7;

    auto restored = stack.undo(live);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->tracks[0].blocks[0].notes[0].velocity, 100);
    EXPECT_EQ(live.tracks[0].blocks[0].notes[0].velocity, 7);
    EXPECT_FALSE(restored->tracks[0].blocks[0].notes.sharesStorageWith(live.tracks[0].blocks[0].notes));
    // The block nobody wrote is one list in both documents.
    EXPECT_TRUE(restored->tracks[0].blocks[1].notes.sharesStorageWith(live.tracks[0].blocks[1].notes));
    EXPECT_TRUE(restored->tracks[0].blocks[1].ccEvents.sharesStorageWith(live.tracks[0].blocks[1].ccEvents));
    EXPECT_NE(*restored, live);
    // Redo hands back the edited document, not the shared original.
    auto redone = stack.redo(*restored);
    ASSERT_TRUE(redone);
    EXPECT_EQ(redone->tracks[0].blocks[0].notes[0].velocity, 7);
}

TEST(UndoStack, PushCountCountsEveryPushAndNothingElse) {
    UndoStack stack;
    EXPECT_EQ(stack.pushCount(), 0u);
    // A mark is the push count at some moment, and pushesSince subtracts it later. outer is 0 and
    // inner is 1, so after three pushes they report 3 and 2.
    const uint64_t outer = stack.pushCount();
    stack.push(undoDoc("v0"), "a");
    const uint64_t inner = stack.pushCount();
    stack.push(undoDoc("v1"), "b");
    stack.push(undoDoc("v2"), "c");
    EXPECT_EQ(stack.pushesSince(outer), 3u);
    EXPECT_EQ(stack.pushesSince(inner), 2u);

    // Undo, redo, folding, dropping, import and reset move steps but push nothing.
    stack.undo(undoDoc("v3"));
    stack.redo(undoDoc("v2"));
    // Undo and redo have brought the depth back to three, so folding to 0 leaves one step and the
    // withdrawal below removes that one. The count must stay at 3 although no step is left.
    stack.collapse(0);
    stack.dropLastPush();
    stack.importState(UndoStack::makeState({undoDoc("r0")}, {}));
    stack.reset();
    EXPECT_EQ(stack.pushesSince(outer), 3u);
    EXPECT_EQ(stack.pushesSince(stack.pushCount()), 0u);
    // A mark from the future counts nothing rather than wrapping.
    EXPECT_EQ(stack.pushesSince(stack.pushCount() + 5), 0u);
}

TEST(UndoStack, PushCountKeepsCountingPastTheStepLimit) {
    testing::LogCapture log;
    UndoStack stack;
    // Stops one short of the limit, so the turn that follows crosses it partway through.
    for (int i = 0; i < 199; ++i) stack.push(undoDoc("d" + std::to_string(i)), "l");
    const uint64_t turn = stack.pushCount();
    for (int i = 0; i < 5; ++i) stack.push(undoDoc("t" + std::to_string(i)), "t");
    // 204 pushes against a limit of 200 evict d0 to d3. The depth grew by just one, from 199 to
    // 200, so a difference of depths would miss four of the turn's five pushes. This is why a turn
    // is measured by push count.
    EXPECT_EQ(stack.depth(), UndoStack::maxSteps);
    EXPECT_EQ(stack.pushesSince(turn), 5u);
    // The turn's pushes are exactly the newest five steps, wherever the evictions left them.
    const auto held = stack.exportSnapshots().first;
    // The index is 200 - 5 = 195, which holds t0, and d198 sits right below it at 194.
    const size_t firstOfTurn = held.size() - stack.pushesSince(turn);
    EXPECT_EQ(held[firstOfTurn].name, "t0");
    EXPECT_EQ(held[firstOfTurn - 1].name, "d198");
}

TEST(UndoStack, UndoOnEmptySideChangesNothing) {
    UndoStack stack;
    stack.push(undoDoc("v0"), "a");
    ASSERT_TRUE(stack.undo(undoDoc("v1")));
    ASSERT_TRUE(stack.canRedo());
    // An undo with nothing to restore must not file the document it was given either. If it did,
    // the redo depth would be 2 and a later redo would return a state that no edit produced.
    EXPECT_FALSE(stack.undo(undoDoc("v0")));
    EXPECT_TRUE(stack.canRedo());
    EXPECT_EQ(stack.redoDepth(), 1u);
    EXPECT_FALSE(stack.canUndo());
}

TEST(UndoStack, PushClearsRedo) {
    UndoStack stack;
    stack.push(undoDoc("v0"), "a");
    stack.undo(undoDoc("v1"));
    // A new edit starts another branch, so the undone step no longer follows from the current
    // document and redo has to be emptied.
    stack.push(undoDoc("v0"), "b");
    EXPECT_FALSE(stack.canRedo());
    EXPECT_EQ(stack.redoDepth(), 0u);
    EXPECT_FALSE(stack.redo(undoDoc("x")));
}

TEST(UndoStack, KeepsTwoHundredStepsAndLogsTheFirstDropOnly) {
    testing::LogCapture log;
    UndoStack stack;
    for (int i = 0; i < 200; ++i) stack.push(undoDoc("d" + std::to_string(i)), "l" + std::to_string(i));
    // Exactly 200 steps still fit. The limit is reached but nothing has been dropped, so no line
    // may be logged yet.
    EXPECT_EQ(stack.depth(), 200u);
    EXPECT_FALSE(log.contains(limitLine));

    stack.push(undoDoc("d200"), "l200");
    EXPECT_EQ(stack.depth(), 200u);
    auto infos = log.messages(LogLevel::info);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_NE(infos[0].find(limitLine), std::string::npos);
    auto held = stack.exportSnapshots().first;
    // The 201st push evicts from the old end: d0 is gone and d1 is now the oldest.
    EXPECT_EQ(held.front().name, "d1");
    EXPECT_EQ(held.back().name, "d200");

    // Every further edit drops a step too; a line for each would grow the log without bound.
    stack.push(undoDoc("d201"), "l201");
    EXPECT_EQ(stack.depth(), 200u);
    EXPECT_EQ(log.messages(LogLevel::info).size(), 1u);
    // The second eviction is silent but still happens, moving the oldest step on to d2.
    held = stack.exportSnapshots().first;
    EXPECT_EQ(held.front().name, "d2");

    // Labels stay parallel to the snapshots after trimming.
    for (int i = 201; i >= 2; --i) {
        // Unwinds from 201 down to 2, which is 200 steps. If trimming removed a snapshot without
        // its label, the pairs would be shifted by one or more from the first step on.
        auto step = stack.undoWithLabel(undoDoc("cur"));
        ASSERT_TRUE(step);
        EXPECT_EQ(step->arrangement.name, "d" + std::to_string(i));
        EXPECT_EQ(step->label, "l" + std::to_string(i));
    }
    EXPECT_FALSE(stack.canUndo());
}

TEST(UndoStack, RedoIsNotCapped) {
    testing::LogCapture log;
    UndoStack stack;
    for (int i = 0; i < 200; ++i) stack.push(undoDoc("d"), "l");
    // Moves the 200 steps to the redo side, filling it to the same number that limits undo.
    for (int i = 0; i < 200; ++i) stack.undo(undoDoc("r"));
    EXPECT_EQ(stack.redoDepth(), 200u);
    stack.push(undoDoc("x"), "x");  // clears redo
    // Together with x this makes 200 steps, the most that fit without an eviction. An empty log
    // therefore shows that neither the redo side nor this refill triggered the limit.
    for (int i = 0; i < 199; ++i) stack.push(undoDoc("d"), "l");
    EXPECT_TRUE(log.messages(LogLevel::info).empty());
}

TEST(UndoStack, CommandLabelOverridesPushLabels) {
    UndoStack stack;
    stack.push(undoDoc("v0"), "own");
    // While a command label is set, it replaces the label given to each push. One command may
    // cause several edits, and the history then shows them under one name.
    stack.commandLabel = "set_effect_chain";
    stack.push(undoDoc("v1"), "mutateTrack(_:undo:_:)");
    stack.push(undoDoc("v2"), "setChordSlots(_:)");
    stack.commandLabel.reset();
    stack.push(undoDoc("v3"), "after");
    std::vector<std::string> labels;
    while (auto step = stack.undoWithLabel(undoDoc("cur"))) labels.push_back(step->label);
    // Labels come back newest first. The two pushes made under the command keep its label after
    // the reset, since it is fixed at push time.
    EXPECT_EQ(labels, (std::vector<std::string>{"after", "set_effect_chain", "set_effect_chain", "own"}));
}

TEST(UndoStack, CollapseKeepsTheStepsUpToTheDepth) {
    // collapse takes a depth noted before a group of pushes. It keeps that many steps plus the
    // first of the group, so 2 leaves 3 and 0 leaves 1. A negative depth, or one at or above the
    // current depth, changes nothing. The parameter is signed so that -1 can be passed.
    struct Case {
        int64_t depth;
        size_t expected;
    };
    for (const Case& c : {Case{-1, 6}, Case{5, 6}, Case{6, 6}, Case{100, 6}, Case{2, 3}, Case{0, 1}, Case{4, 5}}) {
        SCOPED_TRACE(c.depth);
        UndoStack stack;
        for (int i = 0; i < 7; ++i) stack.push(undoDoc("d" + std::to_string(i)), "l" + std::to_string(i));
        stack.undo(undoDoc("d7"));  // one redo step, six undo steps
        ASSERT_EQ(stack.depth(), 6u);
        stack.collapse(c.depth);
        EXPECT_EQ(stack.depth(), c.expected);
        // Folding works on the undo side alone, so the redo step made by the undo above survives.
        EXPECT_EQ(stack.redoDepth(), 1u);
        EXPECT_TRUE(stack.canRedo());
        auto step = stack.undoWithLabel(undoDoc("cur"));
        ASSERT_TRUE(step);
        // The newest surviving step keeps its own snapshot and label. For depth 2 that is d2 with
        // l2, while d3 to d5 are discarded, so one undo jumps back to before the whole folded
        // group.
        EXPECT_EQ(step->label, "l" + std::to_string(c.expected - 1));
        EXPECT_EQ(step->arrangement.name, "d" + std::to_string(c.expected - 1));
    }
}

TEST(UndoStack, AssistantTurnFoldsIntoOneStep) {
    UndoStack stack;
    stack.push(undoDoc("v0"), "a");
    // Taken before the turn's first push, so it is 1. Collapsing to it keeps v0 and the turn's
    // opening snapshot and drops t1 and t2.
    const auto d = static_cast<int64_t>(stack.depth());
    stack.push(undoDoc("turn-start"), "pushUndoSnapshot()");
    stack.push(undoDoc("t1"), "mutateTrack(_:undo:_:)");
    stack.push(undoDoc("t2"), "setChordSlots(_:)");
    stack.collapse(d);
    EXPECT_EQ(stack.depth(), 2u);
    auto step = stack.undoWithLabel(undoDoc("end"));
    EXPECT_EQ(step->arrangement.name, "turn-start");
    EXPECT_EQ(step->label, "pushUndoSnapshot()");
}

TEST(UndoStack, DropLastPushWithdrawsOnlyTheUndoSide) {
    UndoStack stack;
    // Withdrawing from an empty history must be harmless, because there is nothing to remove.
    stack.dropLastPush();
    EXPECT_EQ(stack.depth(), 0u);
    EXPECT_FALSE(stack.canUndo());

    stack.push(undoDoc("v0"), "a");
    stack.push(undoDoc("v1"), "b");
    stack.undo(undoDoc("v2"));
    ASSERT_TRUE(stack.canRedo());
    stack.push(undoDoc("v1"), "failed edit");
    // The push before this one already emptied redo, and withdrawing it does not bring redo back.
    // The depth goes from 2 to 1 and the step labelled a is on top again.
    stack.dropLastPush();
    EXPECT_FALSE(stack.canRedo());
    EXPECT_EQ(stack.redoDepth(), 0u);
    EXPECT_EQ(stack.depth(), 1u);
    EXPECT_TRUE(stack.canUndo());
    EXPECT_EQ(stack.undoWithLabel(undoDoc("x"))->label, "a");
    stack.push(undoDoc("v"), "c");
    stack.dropLastPush();
    EXPECT_FALSE(stack.canUndo());
}

TEST(UndoStack, ResetKeepsTheCommandLabel) {
    UndoStack stack;
    stack.commandLabel = "clear_history";
    stack.push(undoDoc("v0"), "a");
    stack.push(undoDoc("v1"), "a");
    stack.undo(undoDoc("v2"));
    stack.reset();
    EXPECT_EQ(stack.depth(), 0u);
    EXPECT_EQ(stack.redoDepth(), 0u);
    EXPECT_FALSE(stack.canUndo());
    EXPECT_FALSE(stack.canRedo());
    // The label describes the command still running, perhaps the one that asked for the reset, so
    // clearing the history leaves it set.
    EXPECT_EQ(stack.commandLabel, "clear_history");
}

TEST(UndoStack, ExportThenImportGivesTheSameDocuments) {
    UndoStack stack;
    Arrangement a("Song", {Track("gm-0", {Block(0, 3840, {MIDINote(60, 100, 0, 480)})})}, 96);
    Arrangement b = undoDoc("second");
    Arrangement c = undoDoc("redo");
    stack.push(a, "x");
    stack.push(b, "y");
    stack.push(c, "z");
    // Takes c off the undo side and files the live document for redo, so the export has entries on
    // both sides: a and b to undo, "current" to redo.
    stack.undo(undoDoc("current"));
    auto state = stack.exportState();
    ASSERT_EQ(state.undoStack.size(), 2u);
    ASSERT_EQ(state.redoStack.size(), 1u);

    UndoStack restored;
    restored.commandLabel = "keep";
    restored.importState(state);
    EXPECT_EQ(restored.commandLabel, "keep");
    EXPECT_EQ(restored.depth(), 2u);
    EXPECT_EQ(restored.redoDepth(), 1u);
    EXPECT_TRUE(restored.canUndo());
    EXPECT_TRUE(restored.canRedo());
    auto [undo, redo] = restored.exportSnapshots();
    // Equality holds although the tokens compared below differ, so == on documents does not take
    // the world token into account.
    EXPECT_EQ(undo[0], a);
    EXPECT_EQ(undo[1], b);
    EXPECT_EQ(redo[0].name, "current");
    // Fresh lineage until restamped.
    EXPECT_NE(undo[0].worldToken(), a.worldToken());
    EXPECT_NE(undo[0].worldToken(), undo[1].worldToken());
    UUID live = UUID::random();
    // Gives the snapshots on both sides the live document's token. Before this, the two imported
    // undo snapshots have tokens that differ from each other.
    restored.restampWorldTokens(live);
    std::tie(undo, redo) = restored.exportSnapshots();
    for (const auto& s : undo) EXPECT_EQ(s.worldToken(), live);
    EXPECT_EQ(redo[0].worldToken(), live);
    // A re-export of the import is byte-identical.
    EXPECT_EQ(restored.exportState(), state);

    auto r = restored.redoWithLabel(undoDoc("now"));
    // Exported state carries no labels, so imported steps get this fixed one.
    EXPECT_EQ(r->label, "restored");
    auto u = restored.undoWithLabel(undoDoc("now"));
    EXPECT_EQ(u->label, "restored");
    // The redo before it filed "now" on the undo side, and this undo returns it, again with the
    // label the redone step had.
    EXPECT_EQ(u->arrangement.name, "now");
}

TEST(UndoStack, MakeStateMatchesExport) {
    Arrangement a = undoDoc("a"), b = undoDoc("b");
    UndoStack stack;
    stack.push(a, "x");
    stack.push(b, "y");
    EXPECT_EQ(stack.exportState(), UndoStack::makeState({a, b}, {}));
    EXPECT_EQ(UndoStack::makeState({}, {}), UndoStack::State::empty());
}

TEST(UndoStack, ImportSkipsUnreadableEntriesInOrder) {
    // The valid entries are a, b, c and d. The damaged ones go between b and c and at the end,
    // which shows that reading continues past a bad entry and keeps the order of the rest.
    auto state = UndoStack::makeState({undoDoc("a"), undoDoc("b"), undoDoc("c"), undoDoc("d")}, {});
    // This parses as JSON but has the wrong shape. The entries added below cover text that does
    // not parse and an entry with no bytes.
    std::string junk = R"({"tracks": 5})";
    state.undoStack.insert(state.undoStack.begin() + 2, std::vector<uint8_t>(junk.begin(), junk.end()));
    state.undoStack.push_back(std::vector<uint8_t>{'{'});
    state.undoStack.push_back({});
    UndoStack stack;
    stack.importState(state);
    EXPECT_EQ(names(stack.exportSnapshots().first), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(UndoStack, ImportTrimsOnlyTheUndoSide) {
    std::vector<Arrangement> many;
    for (int i = 0; i < 250; ++i) many.push_back(undoDoc("d" + std::to_string(i)));
    auto state = UndoStack::makeState(many, many);
    UndoStack stack;
    stack.push(undoDoc("old"), "old");
    // Import replaces what was there, so "old" is gone. Of 250 undo entries the newest 200 stay,
    // d50 to d249, while redo keeps its full 250 because the limit does not apply to that side.
    stack.importState(state);
    EXPECT_EQ(stack.depth(), 200u);
    EXPECT_EQ(stack.redoDepth(), 250u);
    auto undo = stack.exportSnapshots().first;
    EXPECT_EQ(undo.front().name, "d50");
    EXPECT_EQ(undo.back().name, "d249");

    stack.importState(UndoStack::State::empty());
    EXPECT_FALSE(stack.canUndo());
    EXPECT_FALSE(stack.canRedo());
}

TEST(UndoStack, StateJsonUsesBase64AndRequiresBothKeys) {
    auto state = UndoStack::makeState({undoDoc("a")}, {undoDoc("b"), undoDoc("c")});
    Json written = state.toJson();
    ASSERT_TRUE(written["undoStack"].is_array());
    EXPECT_TRUE(written["undoStack"][0].is_string());
    // Goes through written text rather than the in-memory value, so base64 encoding and decoding
    // are both exercised.
    EXPECT_EQ(UndoStack::State::fromJson(json::parse(json::write(written))), state);

    // In turn: a missing key, a null side, an element that is not a string, a string that is not
    // base64, an object in place of an array, and a top level that is no object. Damage in the
    // envelope throws, unlike a damaged snapshot inside it, which import skips.
    for (const char* bad : {R"({"undoStack": []})", R"({"redoStack": []})", R"({"undoStack": [], "redoStack": null})",
                            R"({"undoStack": [1], "redoStack": []})", R"({"undoStack": ["%%%"], "redoStack": []})",
                            R"({"undoStack": {}, "redoStack": []})", R"([])"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(UndoStack::State::fromJson(json::parse(bad)), JsonError);
    }
}

}  // namespace
}  // namespace qarn
