/*
 * Checks the store that holds the pitch edits of one audio clip: analysed notes are loaded as a
 * fixed base, and a working copy takes the edits. Edits address notes by position, so removing,
 * splitting and gluing renumber the list and adjust the selection. Discrete edits record an undo
 * step, while drag-like edits leave recording to the caller, either through a flag or through
 * pushUndo before the gesture. Times are in seconds, and bend positions are fractions of their
 * note's length.
 */
#include "editors/audio/PitchEditStore.h"

#include <gtest/gtest.h>

#include <cmath>

#include "editors/audio/PitchTestVoice.h"

namespace qarn {
namespace {

using Edge = PitchEditStore::BoundaryEdge;
using testing::note;
using testing::voicedFrame;

// A store holding these notes and frames, as a fresh analysis.
void loadNotes(PitchEditStore& store, std::vector<TunedNote> notes, std::vector<HumFrame> frames = {}) {
    store.load(PitchAnalyzer::Result(std::move(frames), std::move(notes)));
}

// Extracts the positions in list order without sorting, so that tests can see how the store
// ordered them.
std::vector<double> bendUs(const TunedNote& n) {
    std::vector<double> us;
    for (const BendPoint& p : n.bend) us.push_back(p.u);
    return us;
}

TEST(PitchEditStoreTest, LoadsAnAnalysisOfAGeneratedVoice) {
    const PitchAnalyzer::Result analysis = testing::analysedVoice();
    ASSERT_GE(analysis.notes.size(), 2u);
    PitchEditStore store;
    // Puts a key, a selection and an undo step into the store first, so that the load has
    // something to keep or clear.
    store.setKey(5);
    store.selectSegments({0});
    store.pushUndo();
    const UUID before = store.analysisID();
    store.load(analysis);
    EXPECT_NE(store.analysisID(), before);
    EXPECT_EQ(store.notes(), analysis.notes);
    EXPECT_EQ(store.baseNotes(), analysis.notes);
    EXPECT_EQ(store.frames, analysis.frames);
    EXPECT_DOUBLE_EQ(store.voicedRatio, analysis.voicedRatio());
    EXPECT_TRUE(store.selectedIndices().empty());
    EXPECT_FALSE(store.canUndo());
    EXPECT_FALSE(store.undo());
    EXPECT_EQ(store.key(), 5);  // the key survives a load
    // The analysed tones are A3 and E4.
    EXPECT_NEAR(store.notes().front().centerMidi, 57, 0.3);
    EXPECT_NEAR(store.notes().back().centerMidi, 64, 0.3);
}

TEST(PitchEditStoreTest, KeepsAtMostOneHundredUndoStepsAndAnnouncesEach) {
    PitchEditStore store;
    loadNotes(store, {note(0, 0, 1, 60)});
    int checkpoints = 0;
    store.onUndoCheckpoint = [&] { ++checkpoints; };
    // The target alternates between 1 and 0, so neighbouring snapshots differ and the final value
    // shows which snapshot was dropped. The step past the limit is still announced, hence 101
    // callbacks for 100 kept steps.
    for (int i = 0; i < 101; ++i) store.nudgeTargets({0}, i % 2 == 0 ? 1 : -1);
    EXPECT_EQ(checkpoints, 101);
    int undos = 0;
    while (store.undo()) ++undos;
    EXPECT_EQ(undos, 100);
    EXPECT_FALSE(store.canUndo());
    EXPECT_TRUE(store.canRedo());
    // The oldest step (target 0) is gone: the last undo restores the state after the first nudge.
    EXPECT_EQ(store.notes()[0].targetSemis, 1);
    int redos = 0;
    while (store.redo()) ++redos;
    EXPECT_EQ(redos, 100);
    EXPECT_EQ(checkpoints, 101);  // undo and redo record nothing
}

TEST(PitchEditStoreTest, ANewStepAfterAnUndoEmptiesTheRedoStack) {
    PitchEditStore store;
    loadNotes(store, {note(0, 0, 1, 60)});
    store.nudgeTargets({0}, 2);
    ASSERT_TRUE(store.undo());
    EXPECT_TRUE(store.canRedo());
    // Muting is a different kind of edit from the one undone, yet it discards the redo step too:
    // after a new edit the old future no longer follows from the present state.
    store.toggleMute({0});
    EXPECT_FALSE(store.canRedo());
    EXPECT_FALSE(store.redo());
}

TEST(PitchEditStoreTest, UndoAndRedoKeepOnlySelectedPositionsThatExist) {
    PitchEditStore store;
    loadNotes(store, {note(0, 0, 1, 60), note(1, 1, 2, 62), note(2, 2, 3, 64)});
    store.remove({1});
    store.selectSegments({0, 1});
    store.pushUndo();  // two notes
    // Shrinks the list after the snapshot was taken. Undo then goes to two notes, where both
    // selected positions exist, and redo goes to one note, where position 1 would point past the
    // end and has to be dropped.
    store.setNotes({note(0, 0, 1, 60)});
    ASSERT_TRUE(store.undo());
    EXPECT_EQ(store.selectedIndices(), (std::set<int64_t>{0, 1}));
    ASSERT_TRUE(store.redo());  // back to one note
    EXPECT_EQ(store.selectedIndices(), (std::set<int64_t>{0}));
}

TEST(PitchEditStoreTest, RestoresStoredEditsThatBelongToTheAnalysis) {
    const std::vector<TunedNote> analysed{note(0, 0, 1, 60), note(1, 1, 2, 62)};
    TunedNote edited = note(0, 0, 1, 60);
    edited.targetSemis = 3;
    // A matching asset key is enough even if the number of notes differs, as with one stored note
    // against two analysed ones. Without a stored key an equal count is accepted instead.
    // Differing keys refuse the notes although the count matches, and an empty stored list never
    // replaces the analysis.
    const struct {
        const char* name;
        std::vector<TunedNote> stored;
        std::optional<std::string> storedKey;
        std::optional<std::string> givenKey;
        bool restored;
    } cases[]{
        {"same asset key, other count", {edited}, "a", "a", true},
        {"other asset key", {edited, note(1, 1, 2, 62)}, "a", "b", false},
        {"no stored key, same count", {edited, note(1, 1, 2, 62)}, std::nullopt, "a", true},
        {"no given key, other count", {edited}, "a", std::nullopt, false},
        {"empty list", {}, "a", "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PitchEditStore store;
        store.load(PitchAnalyzer::Result({}, analysed), AudioClipPitchEdit(c.stored, 7, false, c.storedKey),
                   c.givenKey);
        EXPECT_EQ(store.key(), 7);  // taken even when the notes are not
        EXPECT_FALSE(store.isMajor());
        EXPECT_EQ(store.notes(), c.restored ? c.stored : analysed);
        // The base stays the fresh analysis in every case, so later comparisons do not start from
        // edited notes.
        EXPECT_EQ(store.baseNotes(), analysed);
    }
}

TEST(PitchEditStoreTest, ReloadTakesTheClipsEditAndKeepsTheHistory) {
    PitchEditStore store;
    loadNotes(store, {note(0, 0, 1, 60), note(1, 1, 2, 62)});
    store.nudgeTargets({0}, 1);
    store.selectSegments({1});
    // The edit holds one note against two analysed ones and is passed without an asset key, yet it
    // is taken: reload does not apply the ownership test that load does.
    store.reload(AudioClipPitchEdit({note(0, 0, 1, 61)}, 2, false));
    EXPECT_EQ(store.notes().size(), 1u);
    EXPECT_TRUE(store.selectedIndices().empty());
    EXPECT_EQ(store.key(), 2);
    // No edit means the defaults: key 0, major and the base notes.
    store.reload(std::nullopt);
    EXPECT_EQ(store.key(), 0);
    EXPECT_TRUE(store.isMajor());
    EXPECT_EQ(store.notes(), store.baseNotes());
    ASSERT_TRUE(store.undo());  // the snapshot from before the reload
    EXPECT_EQ(store.notes()[0].targetSemis, 0);
}

TEST(PitchEditStoreTest, ResetEmptiesButKeepsTheOwnersSwitches) {
    PitchEditStore store;
    loadNotes(store, {note(0, 0, 1, 60)}, {voicedFrame(0.5, 60)});
    store.setAuditionEnabled(false);
    store.setRenderError("x");
    store.setKey(3);
    store.pushUndo();
    // Unlike a load, a reset also returns the key to 0. The audition switch is the one setting
    // here that survives.
    store.reset();
    EXPECT_TRUE(store.notes().empty());
    EXPECT_TRUE(store.frames.empty());
    EXPECT_EQ(store.key(), 0);
    EXPECT_FALSE(store.renderError());
    EXPECT_FALSE(store.auditionEnabled());
    EXPECT_FALSE(store.canUndo());
}

TEST(PitchEditStoreTest, ClickSelection) {
    PitchEditStore store;
    loadNotes(store, {note(0, 0, 1, 60), note(1, 1, 2, 62)});
    store.pickSelection(0, false);
    // The second argument makes the pick additive: it toggles that note and leaves the others
    // selected. Without it the pick replaces the selection, and picking nothing clears it. An
    // additive pick of a position that does not exist changes nothing.
    store.pickSelection(1, true);
    EXPECT_EQ(store.selectedIndices(), (std::set<int64_t>{0, 1}));
    store.pickSelection(0, true);
    EXPECT_EQ(store.selectedIndices(), (std::set<int64_t>{1}));
    store.pickSelection(5, true);
    EXPECT_EQ(store.selectedIndices(), (std::set<int64_t>{1}));
    store.pickSelection(std::nullopt, false);
    EXPECT_TRUE(store.selectedIndices().empty());
}

TEST(PitchEditStoreTest, CentrePitchIsTheUpperMedianOfVoicedFramesWithEndsIncluded) {
    PitchEditStore store;
    store.frames = {voicedFrame(1.0, 60), voicedFrame(1.1, 63), voicedFrame(1.2, 61), voicedFrame(1.3, 62),
                    HumFrame{1.15, 0, 90, 0, 0, false}};
    // The voiced pitches in order are 60, 61, 62, 63, and position 4 / 2 holds 62. Leaving out the
    // frame at exactly 1.3 would give 61, so the inclusive end matters.
    EXPECT_DOUBLE_EQ(store.centerMidi(1.0, 1.3, 0), 62);
    // With no voiced frame in the span, the third argument is returned as the fallback.
    EXPECT_DOUBLE_EQ(store.centerMidi(1.31, 2, 55.5), 55.5);
    EXPECT_DOUBLE_EQ(store.centerMidi(1.3, 1.3, 0), 62);
}

TEST(PitchEditStoreTest, HasTargetsForAnyKindOfEdit) {
    PitchEditStore store;
    EXPECT_FALSE(store.hasTargets());
    loadNotes(store, {note(0, 0, 1, 60)});
    EXPECT_FALSE(store.hasTargets());
    store.toggleMute({0});
    EXPECT_TRUE(store.hasTargets());
    store.resetSegment(0);
    store.setBendPoint(0, 0.5, 1, true);
    EXPECT_TRUE(store.hasTargets());
}

TEST(PitchEditStoreTest, ObserversHearEveryPublishedChange) {
    PitchEditStore store;
    int changes = 0;
    auto subscription = store.objectWillChange.subscribe([&] { ++changes; });
    loadNotes(store, {note(0, 0, 1, 60)});
    const int afterLoad = changes;
    store.setSegmentGain(1.5f, {0}, false);
    // Asks for more notifications rather than an exact number, since one edit may publish several
    // changes.
    EXPECT_GT(changes, afterLoad);
}

// --- Note edits -----------------------------------------------------------------------------

TEST(PitchEditStoreTest, TargetEditsClampAndRecordAsTheyShould) {
    PitchEditStore store;
    loadNotes(store, {note(0, 0, 1, 60), note(1, 1, 2, 62)});
    // The map holds the targets at the start of the drag, and the distance is subtracted from
    // them: 11 + 3 = 14 is clamped to 12, and -12 + 3 gives -9. Working from the start values
    // keeps repeated drag events from adding up.
    store.dragTargets({0, 1}, -3, {{0, 11}, {1, -12}});
    EXPECT_EQ(store.notes()[0].targetSemis, 12);
    EXPECT_EQ(store.notes()[1].targetSemis, -9);
    store.dragTargets({1}, 1, {{1, -12}});
    EXPECT_EQ(store.notes()[1].targetSemis, -12);
    // A distance of zero leaves the note untouched; otherwise the start value 0 would have
    // replaced 12.
    store.dragTargets({0}, 0, {{0, 0}});
    EXPECT_EQ(store.notes()[0].targetSemis, 12);
    EXPECT_FALSE(store.canUndo());  // drags record nothing

    store.nudgeTargets({0}, 1);  // already at 12: unchanged, but a step all the same
    EXPECT_EQ(store.notes()[0].targetSemis, 12);
    EXPECT_TRUE(store.canUndo());
    PitchEditStore empty;
    // An empty set of positions or a zero step records nothing, but snapping below records a step
    // even when there are no notes.
    empty.nudgeTargets({}, 1);
    empty.nudgeTargets({0}, 0);
    EXPECT_FALSE(empty.canUndo());
    empty.snapToKey();
    EXPECT_TRUE(empty.canUndo());
}

TEST(PitchEditStoreTest, SnapsTargetsIntoTheKey) {
    const struct {
        int64_t key;
        bool major;
        double centre;
        // The centre is rounded to a semitone before the nearest note of the key is sought. 61.2
        // becomes 61, equally far from 60 and 62, and the lower one wins, giving -1 although 62 is
        // closer to the raw centre. 68 in A minor likewise goes down to 67.
        int64_t target;
    } cases[]{{0, true, 61.2, -1}, {0, true, 62.4, 0}, {9, false, 68.0, -1}};
    for (const auto& c : cases) {
        PitchEditStore store;
        TunedNote n = note(0, 0, 1, c.centre);
        n.targetSemis = 5;  // replaced, not added to
        loadNotes(store, {n});
        store.setKey(c.key);
        store.setIsMajor(c.major);
        store.snapToKey();
        EXPECT_EQ(store.notes()[0].targetSemis, c.target) << c.centre;
    }
}

TEST(PitchEditStoreTest, LevelStraighteningAndBendValuesAreClamped) {
    PitchEditStore store;
    loadNotes(store, {note(0, 0, 1, 60)});
    const struct {
        float gain;
        float expected;
    } gains[]{{3.5f, 2.0f}, {-1.0f, 0.0f}, {1.25f, 1.25f}};
    for (const auto& g : gains) {
        // The last argument decides whether the change records an undo step; with false the caller
        // can send many values during one slider drag.
        store.setSegmentGain(g.gain, {0}, false);
        EXPECT_FLOAT_EQ(store.notes()[0].gain, g.expected);
    }
    store.setSegmentStraighten(1.7f, {0}, false);
    EXPECT_FLOAT_EQ(store.notes()[0].straighten, 1.0f);
    EXPECT_FALSE(store.canUndo());
    store.setSegmentGain(1, {0}, true);
    EXPECT_TRUE(store.canUndo());

    // A position of 0 is moved in to 0.02, and 30 semitones are limited to 24.
    store.setBendPoint(0, 0, 30, false);
    ASSERT_EQ(store.notes()[0].bend.size(), 1u);
    EXPECT_DOUBLE_EQ(store.notes()[0].bend[0].u, 0.02);
    EXPECT_DOUBLE_EQ(store.notes()[0].bend[0].semis, 24);
}

TEST(PitchEditStoreTest, BendPointsReplaceTheNearestWithinTheRadius) {
    const struct {
        const char* name;
        std::vector<double> existing;
        double u;
        // An existing point is replaced when it is 0.0625 away, but not when it is 0.1 away. The
        // values 0.4375 and 0.5625 are exact in binary, so their distances to 0.5 are truly equal
        // and the tie does not hang on rounding.
        std::vector<double> expected;
    } cases[]{
        {"0.45 is nearer than 0.56", {0.45, 0.56}, 0.5, {0.5, 0.56}},
        {"beyond the radius: a third point", {0.45, 0.56}, 0.7, {0.45, 0.56, 0.7}},
        {"both 0.1 away: inserted between", {0.4, 0.6}, 0.5, {0.4, 0.5, 0.6}},
        {"a tie replaces the earlier", {0.4375, 0.5625}, 0.5, {0.5, 0.5625}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PitchEditStore store;
        TunedNote n = note(0, 0, 1, 60);
        for (double u : c.existing) n.bend.push_back({u, 1});
        loadNotes(store, {n});
        store.setBendPoint(0, c.u, 2, false);
        EXPECT_EQ(bendUs(store.notes()[0]), c.expected);
    }
}

TEST(PitchEditStoreTest, MovingABendPointPastItsNeighbourReordersTheList) {
    PitchEditStore store;
    TunedNote n = note(0, 0, 1, 60);
    n.bend = {{0.3, 1}, {0.6, 2}};
    loadNotes(store, {n});
    // The list is sorted again after the move, so the moved point changes from place 0 to place 1.
    // A caller that keeps dragging has to find its new place, or it would move the other point.
    store.moveBendPoint(0, 0, 0.8, 50);
    EXPECT_EQ(bendUs(store.notes()[0]), (std::vector<double>{0.6, 0.8}));
    EXPECT_DOUBLE_EQ(store.notes()[0].bend[1].semis, 24);
    store.moveBendPoint(0, 5, 0.1, 0);  // no such point
    EXPECT_EQ(bendUs(store.notes()[0]), (std::vector<double>{0.6, 0.8}));
    EXPECT_FALSE(store.canUndo());
    store.clearBend(0);
    EXPECT_TRUE(store.notes()[0].bend.empty());
    EXPECT_TRUE(store.canUndo());
}

TEST(PitchEditStoreTest, MuteResetAndRemoval) {
    PitchEditStore store;
    TunedNote muted = note(1, 1, 2, 62);
    muted.muted = true;
    loadNotes(store, {note(0, 0, 1, 60), muted, note(2, 2, 3, 64), note(3, 3, 4, 65)});
    // A mixed group is first muted as a whole; a group that is already fully muted is unmuted.
    store.toggleMute({0, 1});
    EXPECT_TRUE(store.notes()[0].muted && store.notes()[1].muted);
    store.toggleMute({0, 1});
    EXPECT_FALSE(store.notes()[0].muted || store.notes()[1].muted);
    store.toggleMute({1});
    store.toggleMute({1, 9});  // a missing position counts as unmuted
    EXPECT_TRUE(store.notes()[1].muted);

    PitchEditStore plain;
    loadNotes(plain, {note(0, 0, 1, 60)});
    // Resetting a note without edits records nothing, so it leaves no undo step that would seem to
    // do nothing.
    plain.resetSegment(0);
    EXPECT_FALSE(plain.canUndo());
    plain.setSegmentStraighten(0.5f, {0}, false);
    plain.resetSegment(0);
    EXPECT_TRUE(plain.canUndo());
    EXPECT_FALSE(plain.notes()[0].hasOverlay());

    store.selectSegments({1});
    // Both positions refer to the list before the removal. Taking them out one after the other
    // from the front would shift the notes and drop the one starting at 3 instead of the one
    // starting at 2.
    store.remove({0, 2});
    ASSERT_EQ(store.notes().size(), 2u);
    EXPECT_DOUBLE_EQ(store.notes()[0].startSec, 1);
    EXPECT_DOUBLE_EQ(store.notes()[1].startSec, 3);
    EXPECT_EQ(store.notes()[0].index, 0);
    EXPECT_EQ(store.notes()[1].index, 1);
    EXPECT_TRUE(store.selectedIndices().empty());
}

// --- Boundaries, split and glue --------------------------------------------------------------

TEST(PitchEditStoreTest, BoundaryMovesStayBetweenTheNeighbours) {
    const struct {
        Edge edge;
        double sec;
        // The middle note runs from 1 to 2, between neighbours that end at 0.5 and begin at 2.3.
        // Touching a neighbour is allowed, overlapping is not. The end at 1.03 and the start at
        // 1.95 leave too short a note, and an end of 2.0 is refused because nothing would change.
        bool accepted;
    } cases[]{
        {Edge::end, 2.5, false}, {Edge::end, 2.3, true},    {Edge::end, 1.03, false}, {Edge::end, 1.2, true},
        {Edge::end, 2.0, false}, {Edge::start, 0.4, false}, {Edge::start, 0.6, true}, {Edge::start, 1.95, false},
    };
    for (const auto& c : cases) {
        PitchEditStore store;
        loadNotes(store, {note(0, 0, 0.5, 55), note(1, 1, 2, 60), note(2, 2.3, 3, 64)});
        EXPECT_EQ(store.setBoundary(1, c.edge, c.sec, true), c.accepted) << c.sec;
        // A refused move must not record a step, even when recording was asked for.
        EXPECT_EQ(store.canUndo(), c.accepted) << c.sec;
    }
    PitchEditStore first;
    loadNotes(first, {note(0, 0.3, 4, 60)});
    // Without neighbours there are still limits: a note cannot start before 0, and its end, at 4,
    // may go to 6 but not to 6.5. A position without a note is refused.
    EXPECT_FALSE(first.setBoundary(0, Edge::start, -0.01, false));
    EXPECT_TRUE(first.setBoundary(0, Edge::start, 0, false));
    EXPECT_FALSE(first.setBoundary(0, Edge::end, 6.5, false));
    EXPECT_TRUE(first.setBoundary(0, Edge::end, 6.0, false));
    EXPECT_FALSE(first.setBoundary(3, Edge::end, 6.0, false));
}

TEST(PitchEditStoreTest, ABoundaryMoveRecomputesTheCentreAndKeepsTheCorrections) {
    PitchEditStore store;
    TunedNote n = note(0, 1, 2, 60);
    n.targetSemis = 2;
    n.gain = 1.5f;
    n.straighten = 0.3f;
    n.muted = true;
    n.bend = {{0.5, 1}};
    loadNotes(store, {n}, {voicedFrame(1.1, 60), voicedFrame(1.5, 60), voicedFrame(2.2, 67), voicedFrame(2.4, 67)});
    // Extending the end brings in the two frames at 67. The bend keeps its fraction 0.5 and so
    // moves in time with the note, from 1.5 s to 1.75 s.
    ASSERT_TRUE(store.setBoundary(0, Edge::end, 2.5, false));
    EXPECT_DOUBLE_EQ(store.notes()[0].centerMidi, 67);  // frames 60, 60, 67, 67: the upper middle
    EXPECT_EQ(store.notes()[0].targetSemis, 2);
    EXPECT_FLOAT_EQ(store.notes()[0].gain, 1.5f);
    EXPECT_FLOAT_EQ(store.notes()[0].straighten, 0.3f);
    EXPECT_TRUE(store.notes()[0].muted);
    EXPECT_EQ(store.notes()[0].bend, n.bend);
}

TEST(PitchEditStoreTest, SplitsInsideTheNoteAndDividesTheBends) {
    PitchEditStore store;
    TunedNote n = note(0, 1, 2, 60);
    n.bend = {{0.75, 2}, {0.25, 1}, {0.5, 3}};
    n.targetSemis = 4;
    loadNotes(store, {note(0, 0, 0.5, 50), n});
    // A cut 0.03 s from either edge is refused, as it would leave a tiny note, and a refused cut
    // records nothing.
    EXPECT_FALSE(store.splitNote(1, 1.03));
    EXPECT_FALSE(store.splitNote(1, 1.97));
    EXPECT_FALSE(store.canUndo());
    ASSERT_TRUE(store.splitNote(1, 1.5));
    ASSERT_EQ(store.notes().size(), 3u);
    const TunedNote& left = store.notes()[1];
    const TunedNote& right = store.notes()[2];
    EXPECT_DOUBLE_EQ(left.endSec, 1.5);
    EXPECT_DOUBLE_EQ(right.startSec, 1.5);
    EXPECT_EQ(right.index, 2);
    EXPECT_EQ(left.targetSemis, 4);
    EXPECT_EQ(right.targetSemis, 4);
    // Positions are rescaled to each half: 0.25 / 0.5 = 0.5 on the left, and (0.75 - 0.5) / 0.5 =
    // 0.5 on the right. The points were given out of order and come out sorted.
    EXPECT_EQ(left.bend, (std::vector<BendPoint>{{0.5, 1}}));
    EXPECT_EQ(right.bend, (std::vector<BendPoint>{{0, 3}, {0.5, 2}}));  // the point at the cut starts the right
    // The left half keeps the position of the old note and becomes the selection.
    EXPECT_EQ(store.selectedIndices(), (std::set<int64_t>{1}));
    ASSERT_TRUE(store.undo());
    EXPECT_EQ(store.notes().size(), 2u);
}

TEST(PitchEditStoreTest, GlueJoinsCloseNeighboursAndMergesTheirBends) {
    const struct {
        double secondStart;
        bool glued;
    } gaps[]{{1.55, true}, {1.6, false}, {1.4, true}};
    for (const auto& g : gaps) {
        PitchEditStore store;
        loadNotes(store, {note(0, 1, 1.5, 60), note(1, g.secondStart, 2, 62)});
        EXPECT_EQ(store.glueNote(0), g.glued) << g.secondStart;
        // The last note has nothing to its right to join with; after a successful glue that is the
        // joined note itself.
        EXPECT_FALSE(store.glueNote(store.notes().size() - 1));
    }

    PitchEditStore store;
    TunedNote a = note(0, 1, 1.5, 60);
    a.bend = {{0.5, 1}};
    a.gain = 1.5f;
    a.targetSemis = 3;
    a.straighten = 0.2f;
    TunedNote b = note(1, 1.5, 2.5, 62);
    b.bend = {{0.5, -1}};
    b.gain = 1.5f;
    b.muted = true;
    b.targetSemis = -4;
    loadNotes(store, {a, b, note(2, 3, 4, 64)});
    ASSERT_TRUE(store.glueNote(0));
    ASSERT_EQ(store.notes().size(), 2u);
    const TunedNote& joined = store.notes()[0];
    EXPECT_DOUBLE_EQ(joined.startSec, 1);
    EXPECT_DOUBLE_EQ(joined.endSec, 2.5);
    // The level goes back to 1 even though both parts had 1.5. Target and straightening come from
    // the first note, while a mute on the second is enough to mute the result.
    EXPECT_FLOAT_EQ(joined.gain, 1.0f);
    EXPECT_TRUE(joined.muted);
    EXPECT_EQ(joined.targetSemis, 3);
    EXPECT_FLOAT_EQ(joined.straighten, 0.2f);
    ASSERT_EQ(joined.bend.size(), 2u);
    // The bends keep their times: the first is at 1.25 s, 0.25 s into the joined 1.5 s, and the
    // second is at 2 s, 1 s into it.
    EXPECT_NEAR(joined.bend[0].u, 1.0 / 6, 1e-12);
    EXPECT_NEAR(joined.bend[1].u, 2.0 / 3, 1e-12);
    EXPECT_EQ(store.notes()[1].index, 1);
    EXPECT_EQ(store.selectedIndices(), (std::set<int64_t>{0}));
}

TEST(PitchEditStoreTest, GlueKeepsTheMergedBendsInPartOrder) {
    PitchEditStore store;
    TunedNote a = note(0, 0, 1, 60);
    a.bend = {{0.9, 1}};
    TunedNote b = note(1, 1, 2, 60);
    b.bend = {{0.8, 2}, {0.2, 3}};  // as a caller may leave them: not sorted
    loadNotes(store, {a, b});
    ASSERT_TRUE(store.glueNote(0));
    // The points of the first note come first and those of the second follow in their own order:
    // 0.9 / 2 = 0.45, then (1 + 0.8) / 2 = 0.9, then (1 + 0.2) / 2 = 0.6. Gluing does not sort,
    // unlike splitting, so code that reads the bends after a glue cannot count on ascending
    // positions.
    const std::vector<double> us = bendUs(store.notes()[0]);
    ASSERT_EQ(us.size(), 3u);
    EXPECT_DOUBLE_EQ(us[0], 0.45);
    EXPECT_DOUBLE_EQ(us[1], 0.9);
    EXPECT_DOUBLE_EQ(us[2], 0.6);
}

}  // namespace
}  // namespace qarn
