/*
 * Covers the setters that take a note id, the rules that fit notes and block length to each other
 * under an optional end limit, the record of how far a gesture went past tick zero, and the
 * vertical zoom bounds. Fitting works in two directions: the block grows to reach its content, and
 * notes are pulled back when they end past the limit. The overflow record is written by moves and
 * left resizes and read by consumeWantedLeftOverflow, which also clears it.
 */
#include <gtest/gtest.h>

#include "editors/pianoroll/RollTestSupport.h"

namespace qarn {
namespace {

using testing::modelAtBar;
using testing::rollNote;

TEST(RollNoteSetters, SettersByIdentifier) {
    const MIDINote n = rollNote(100, 480);
    RollDocumentModel model = modelAtBar(0, {n, rollNote(0, 10)});
    model.setNotePitch(200, n.id);
    EXPECT_EQ(model.notes()[0].note, 127);
    // This start is above the signed 32-bit range, so it would turn negative if it passed through
    // an int.
    model.setNoteStart(4000000000u, n.id);
    EXPECT_EQ(model.notes()[0].startTick, 4000000000u);

    // Duration asked for, snap, and duration stored. The minimum is the smaller of the snap and
    // 60: 5 at snap 120 becomes 60, 5 at snap 30 becomes 30, and a snap of 0 allows a length of 0.
    const std::tuple<uint32_t, uint32_t, uint32_t> durations[] = {
        {5, 120, 60}, {5, 30, 30}, {0, 0, 0}, {1000, 240, 1000}, {59, 240, 60}};
    for (const auto& [duration, snap, stored] : durations) {
        model.snapTicks = snap;
        model.setNoteDuration(duration, n.id);
        EXPECT_EQ(model.notes()[0].durationTicks, stored) << duration << " at snap " << snap;
    }

    const auto before = model.notes();
    const UUID stranger = UUID::random();
    model.setNotePitch(1, stranger);
    model.setNoteStart(1, stranger);
    model.setNoteDuration(1, stranger);
    EXPECT_EQ(model.notes(), before);
}

TEST(RollNoteSetters, ExtendingNeverShrinksAndUnmuteAllClearsEveryMute) {
    MIDINote muted = rollNote(0, 10);
    muted.isMuted = true;
    // The muted note is listed twice under one id, so unmuting must go through the whole list and
    // not stop at the first match.
    RollDocumentModel model = modelAtBar(0, {muted, muted, rollNote(5, 5)}, 1920);
    model.extendBlock(1000);
    EXPECT_EQ(model.blockTicks, 1920u);
    model.extendBlock(2500);
    EXPECT_EQ(model.blockTicks, 2500u);
    model.unmuteAll();
    for (const auto& n : model.notes()) EXPECT_FALSE(n.isMuted);
}

TEST(RollBlockFitting, NoteEndsArePulledBackToTheLimit) {
    struct Case {
        uint32_t start, duration, newStart, newDuration;
    };
    // With a limit of 1920, a note is first cut to at most 1920 ticks, then moved left until it
    // ends at the limit: 1800 + 240 = 2040 becomes 1680 + 240. A zero-length note past the limit
    // gets one tick (1919 + 1), while one exactly at 1920 is left alone.
    const Case cases[] = {
        {1800, 240, 1680, 240}, {0, 4000, 0, 1920},    {2000, 0, 1919, 1},    {1680, 240, 1680, 240},
        {100, 240, 100, 240},   {500, 1900, 20, 1900}, {5000, 1920, 0, 1920}, {1920, 0, 1920, 0},
    };
    for (const auto& c : cases) {
        MIDINote n = rollNote(c.start, c.duration);
        n.lyrics = "la";
        const auto result = RollDocumentModel::clampedNoteEnds({n}, 1920);
        ASSERT_EQ(result.size(), 1u);
        SCOPED_TRACE(::testing::Message() << c.start << "+" << c.duration);
        EXPECT_EQ(result[0].startTick, c.newStart);
        EXPECT_EQ(result[0].durationTicks, c.newDuration);
        EXPECT_EQ(result[0].id, n.id);
        EXPECT_EQ(result[0].lyrics, "la");
    }
    const std::vector<MIDINote> notes = {rollNote(1800, 240), rollNote(0, 4000)};
    // A missing limit and a limit of 0 both mean no clamping.
    EXPECT_EQ(RollDocumentModel::clampedNoteEnds(notes, std::nullopt), notes);
    EXPECT_EQ(RollDocumentModel::clampedNoteEnds(notes, 0), notes);

    RollDocumentModel model = modelAtBar(0, notes);
    model.clampNoteEnds(1920);
    EXPECT_EQ(model.notes()[0].startTick, 1680u);
    EXPECT_EQ(model.notes()[1].durationTicks, 1920u);
}

TEST(RollBlockFitting, TheBlockGrowsToItsNotesUpToTheLimit) {
    RollDocumentModel free = modelAtBar(0, {rollNote(0, 100), rollNote(1920, 480)}, 1920);
    // The return value tells whether anything changed. The last note ends at 1920 + 480 = 2400, so
    // the block grows once and the second call returns false.
    EXPECT_TRUE(free.fitBlockToNotesAtTail());
    EXPECT_EQ(free.blockTicks, 2400u);
    EXPECT_FALSE(free.fitBlockToNotesAtTail());  // nothing left to do

    RollDocumentModel limited = modelAtBar(0, {rollNote(0, 100), rollNote(1920, 480)}, 1920);
    // The block stops at 2100, and the last note moves to 2100 - 480 = 1620 with its length kept.
    limited.maxEndTickLimit = 2100;
    EXPECT_TRUE(limited.fitBlockToNotesAtTail());
    EXPECT_EQ(limited.blockTicks, 2100u);
    EXPECT_EQ(limited.notes()[1].startTick, 1620u);
    EXPECT_EQ(limited.notes()[1].durationTicks, 480u);

    RollDocumentModel events = modelAtBar(0, {rollNote(0, 100)}, 1920);
    // Controller events count as content too: the one at 3000 stretches the block although the
    // only note ends at 100.
    events.ccEvents = {MIDICCEvent(1, 64, 3000), MIDICCEvent(7, 64, 10)};
    EXPECT_TRUE(events.fitBlockToNotesAtTail());
    EXPECT_EQ(events.blockTicks, 3000u);

    RollDocumentModel longer = modelAtBar(0, {rollNote(0, 100)}, 7680);
    EXPECT_FALSE(longer.fitBlockToNotesAtTail());
    EXPECT_EQ(longer.blockTicks, 7680u);

    // A limit below the block clamps the notes but never shrinks the block.
    RollDocumentModel shrinking = modelAtBar(0, {rollNote(1900, 100)}, 1920);
    shrinking.maxEndTickLimit = 1000;
    // The result is true because the note moved from 1900 to 900, even though the block length
    // stayed the same.
    EXPECT_TRUE(shrinking.fitBlockToNotesAtTail());
    EXPECT_EQ(shrinking.blockTicks, 1920u);
    EXPECT_EQ(shrinking.notes()[0].startTick, 900u);
}

TEST(RollBlockFitting, TheWantedLeftOverflowIsHandedOverOnce) {
    RollDocumentModel model = modelAtBar(0, {rollNote(100, 100)});
    EXPECT_EQ(model.consumeWantedLeftOverflow(), 0u);
    // The wanted start is 100 - 340 = -240. It is kept signed, before clamping to zero, so the
    // overflow of 240 can still be read after the note itself stops at 0.
    model.moveNotesFromOriginals({{model.notes()[0].id, {100, 60}}}, -340, 0);
    EXPECT_EQ(model.lastMoveWantedMinStartTick(), -240);
    EXPECT_EQ(model.consumeWantedLeftOverflow(), 240u);
    EXPECT_EQ(model.consumeWantedLeftOverflow(), 0u);
    EXPECT_FALSE(model.lastMoveWantedMinStartTick());

    model.moveNotesFromOriginals({{model.notes()[0].id, {100, 60}}}, 50, 0);
    // Consuming clears the record even when the wanted start was not negative and the overflow is
    // 0.
    EXPECT_EQ(model.consumeWantedLeftOverflow(), 0u);
    EXPECT_FALSE(model.lastMoveWantedMinStartTick());

    // The overflow here is about ten billion ticks, so it is capped at the largest 32-bit value
    // instead of wrapping.
    model.resizeNotesLeftFromOriginals({{model.notes()[0].id, {100, 100}}}, -10000000000LL);
    EXPECT_EQ(model.consumeWantedLeftOverflow(), 4294967295u);

    model.moveNotesFromOriginals({{model.notes()[0].id, {100, 60}}}, -300, 0);
    model.clearWantedLeftOverflow();
    EXPECT_EQ(model.consumeWantedLeftOverflow(), 0u);
}

TEST(RollNoteSetters, VerticalZoomStepsStayInBounds) {
    // A zoom step multiplies or divides the height by 1.25, within 6 to 40. From 7, zooming out
    // would give 5.6 and stops at 6; from 10, a step in and a step out return to 10.
    RollDocumentModel model({}, {}, 0, {}, 1920, 100, 36, 0);
    model.zoomInVertical();
    EXPECT_EQ(model.noteHeight, 40);
    model.noteHeight = 7;
    model.zoomOutVertical();
    EXPECT_EQ(model.noteHeight, 6);
    model.noteHeight = 10;
    model.zoomInVertical();
    EXPECT_DOUBLE_EQ(model.noteHeight, 12.5);
    model.zoomOutVertical();
    EXPECT_DOUBLE_EQ(model.noteHeight, 10);
}

}  // namespace
}  // namespace qarn
