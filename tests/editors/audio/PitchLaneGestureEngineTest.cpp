/*
 * Checks how a drag turns pointer positions into edits of the notes in a PitchEditStore. A test
 * loads the store, calls one of the engine's begin methods to choose what the gesture works on,
 * then passes drag a vertical position, a time and a scale of 10 per semitone. drag answers
 * whether it made an edit, and the test reads the notes back. The store reports undo steps through
 * a callback that the fixture counts, which shows that a gesture records its step with the first
 * drag that answers true, and no second one after that.
 */
#include "editors/audio/PitchLaneGestureEngine.h"

#include <gtest/gtest.h>

#include "editors/audio/PitchTestVoice.h"

namespace qarn {
namespace {

using Edge = PitchEditStore::BoundaryEdge;
using testing::note;

class PitchLaneGestureEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The gaps matter to the boundary test: note 1 ends at 2 and note 2 starts at 2.3, so note
        // 1's end has 0.3 s of room.
        store.load(PitchAnalyzer::Result({}, {note(0, 0, 0.5, 55), note(1, 1, 2, 60), note(2, 2.3, 3, 64)}));
        store.onUndoCheckpoint = [this] { ++checkpoints; };
    }

    PitchEditStore store;
    PitchLaneGestureEngine engine;
    int checkpoints = 0;
};

// Upward travel is positive: y 114 is (100 - 114) / 10 = -1.4 rows and rounds to -1, while 115 is
// exactly -1.5 and rounds away from zero to -2. Both selected notes take the same shift.
TEST_F(PitchLaneGestureEngineTest, TargetDragsRoundRowsFromTheAnchor) {
    const struct {
        double y;
        int64_t target;
    } cases[]{{114, -1}, {115, -2}, {86, 1}, {100, 0}};
    for (const auto& c : cases) {
        store.load(PitchAnalyzer::Result({}, {note(0, 0, 0.5, 55), note(1, 1, 2, 60)}));
        store.selectSegments({0, 1});
        engine.beginTargets(store, 100);
        EXPECT_EQ(engine.drag(store, c.y, 0, 10), c.target != 0);
        EXPECT_EQ(store.notes()[0].targetSemis, c.target) << c.y;
        EXPECT_EQ(store.notes()[1].targetSemis, c.target) << c.y;
    }
}

TEST_F(PitchLaneGestureEngineTest, AGestureRecordsOneStepHoldingTheNotesFromBeforeIt) {
    const auto before = store.notes();
    store.selectSegments({1});
    engine.beginTargets(store, 100);
    // y 130 gives -3 and y 150 gives -5; adding the second drag to the first would give -8.
    EXPECT_TRUE(engine.drag(store, 130, 0, 10));
    EXPECT_TRUE(engine.drag(store, 150, 0, 10));
    EXPECT_EQ(store.notes()[1].targetSemis, -5);   // from the base, not accumulated
    EXPECT_FALSE(engine.drag(store, 100, 0, 10));  // back at the start row: no edit
    EXPECT_EQ(store.notes()[1].targetSemis, -5);
    engine.end();
    EXPECT_EQ(checkpoints, 1);
    ASSERT_TRUE(store.undo());
    EXPECT_EQ(store.notes(), before);
    EXPECT_FALSE(store.canUndo());
}

// A begin call that finds nothing to work on leaves the engine without an anchor, and a drag after
// it answers false instead of editing.
TEST_F(PitchLaneGestureEngineTest, NoSelectionNoAnchor) {
    engine.beginTargets(store, 0);
    EXPECT_FALSE(engine.anchor());
    EXPECT_FALSE(engine.drag(store, 50, 0, 10));
    engine.beginGain(store, 7, 0);
    EXPECT_FALSE(engine.anchor());
    engine.beginBendMove(store, 1, 0, 0.5, 0);  // the note has no bend point
    EXPECT_FALSE(engine.anchor());
}

TEST_F(PitchLaneGestureEngineTest, BoundaryGesturesStepOnlyWhenAMoveIsAccepted) {
    const auto before = store.notes();
    engine.beginBoundary(1, Edge::end);
    EXPECT_FALSE(engine.drag(store, 0, 2.5, 10));  // past the next note
    EXPECT_EQ(checkpoints, 0);
    EXPECT_TRUE(engine.drag(store, 0, 2.2, 10));
    // 2.3 is exactly where note 2 starts, so touching notes are allowed and overlapping ones, as
    // with 2.5 above, are refused.
    EXPECT_TRUE(engine.drag(store, 0, 2.3, 10));
    EXPECT_EQ(checkpoints, 1);
    EXPECT_DOUBLE_EQ(store.notes()[1].endSec, 2.3);
    ASSERT_TRUE(store.undo());
    EXPECT_EQ(store.notes(), before);

    engine.beginBoundary(9, Edge::start);
    EXPECT_FALSE(engine.drag(store, 0, 1, 10));
    EXPECT_EQ(checkpoints, 1);
}

// Gain starts at 1 and changes by 1 per 100 units of travel, held within 0 to 2: travel 150 would
// give 2.5 and ends at 2, travel -200 would give -1 and ends at 0. Straighten starts at 0, and 40
// units bring it to 0.5. Tiny travel makes no edit and no undo step.
TEST_F(PitchLaneGestureEngineTest, GainAndStraightenFollowTheVerticalTravel) {
    const struct {
        const char* name;
        bool straighten;
        double y;
        bool edited;
        float value;
    } cases[]{
        {"gain +50", false, 50, true, 1.5f},       {"gain +150", false, -50, true, 2.0f},
        {"gain +0.03", false, 99.97, false, 1.0f}, {"gain -200", false, 300, true, 0.0f},
        {"straighten +40", true, 60, true, 0.5f},  {"straighten +0.1", true, 99.9, false, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reloads the notes so that a row doesn't start from the gain or straighten value the
        // previous row left; the checkpoint counter isn't part of SetUp and is cleared separately.
        SetUp();
        checkpoints = 0;
        if (c.straighten) engine.beginStraighten(store, 1, 100);
        else engine.beginGain(store, 1, 100);
        EXPECT_EQ(engine.drag(store, c.y, 0, 10), c.edited);
        EXPECT_FLOAT_EQ(c.straighten ? store.notes()[1].straighten : store.notes()[1].gain, c.value);
        EXPECT_EQ(checkpoints, c.edited ? 1 : 0);
    }
}

TEST_F(PitchLaneGestureEngineTest, BendGesturesDrawFromTheCurrentCurve) {
    // A bend gesture on a note that does not exist still answers true and records its step.
    engine.beginBend(store, 9, 0.5, 100);
    EXPECT_TRUE(engine.drag(store, 100, 0, 10));
    EXPECT_EQ(checkpoints, 1);

    TunedNote bent = note(1, 1, 2, 60);
    bent.bend = {{0.25, 2}, {0.75, 0}};
    store.load(PitchAnalyzer::Result({}, {note(0, 0, 0.5, 55), bent}));
    engine.beginBend(store, 1, 0.5, 100);  // the curve reads 1 semitone halfway between the points
    // 20 units up is 2 semitones on top of the curve's 1, hence 3. The next drag counts from the
    // same start and gives 1 + 1 = 2.
    EXPECT_TRUE(engine.drag(store, 80, 0, 10));
    ASSERT_EQ(store.notes()[1].bend.size(), 3u);
    EXPECT_DOUBLE_EQ(store.notes()[1].bend[1].u, 0.5);
    EXPECT_DOUBLE_EQ(store.notes()[1].bend[1].semis, 3);
    EXPECT_TRUE(engine.drag(store, 90, 0, 10));  // the same point, replaced
    ASSERT_EQ(store.notes()[1].bend.size(), 3u);
    EXPECT_DOUBLE_EQ(store.notes()[1].bend[1].semis, 2);
    EXPECT_EQ(checkpoints, 2);
}

TEST_F(PitchLaneGestureEngineTest, BendMovesKeepTheGrabOffset) {
    TunedNote bent = note(1, 1, 2, 60);
    bent.bend = {{0.4, 1}};
    store.load(PitchAnalyzer::Result({}, {note(0, 0, 0.5, 55), bent}));
    engine.beginBendMove(store, 1, 0, 0.5, 100);     // grabbed 0.1 after the point
    EXPECT_FALSE(engine.drag(store, 100, 1.5, 10));  // not moved yet
    EXPECT_EQ(checkpoints, 0);
    EXPECT_TRUE(engine.drag(store, 90, 1.7, 10));
    // Time 1.7 is 0.7 of the way through the note, less the grab offset of 0.1. The subtraction
    // isn't exact in binary, hence the tolerance.
    EXPECT_NEAR(store.notes()[1].bend[0].u, 0.6, 1e-12);
    EXPECT_DOUBLE_EQ(store.notes()[1].bend[0].semis, 2);
    EXPECT_EQ(checkpoints, 1);

    // An undo during the gesture takes the point away: the drag has nothing to move.
    ASSERT_TRUE(store.undo());
    store.clearBend(1);
    EXPECT_FALSE(engine.drag(store, 50, 1.9, 10));
    EXPECT_TRUE(store.notes()[1].bend.empty());
}

}  // namespace
}  // namespace qarn
