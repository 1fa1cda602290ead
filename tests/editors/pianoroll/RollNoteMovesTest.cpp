/*
 * Covers the edits that move, resize, split, merge, transpose and quantize notes already in the
 * model. Moves and resizes work as gestures: the helpers below record the selected notes once, and
 * later calls pass that record with the total offset so far, so results come from the originals
 * and not from the current notes. The selection must therefore be set before a helper is called.
 * Moves and left resizes also leave the earliest start they asked for, unclamped, in
 * lastMoveWantedMinStartTick. Transposing and quantizing instead work on the current values of the
 * selected notes.
 */
#include <gtest/gtest.h>

#include "editors/pianoroll/RollTestSupport.h"

namespace qarn {
namespace {

using testing::modelAtBar;
using testing::rollNote;

// What the shell keeps when a drag begins: the selected notes as they stand.
RollMoveOriginals moveOriginals(const RollDocumentModel& model) {
    // try_emplace keeps the first note when two share an id, which matches the model, where the
    // first note of an id is the one that moves.
    RollMoveOriginals originals;
    for (const auto& n : model.notes())
        if (model.selectedNoteIDs.count(n.id)) originals.try_emplace(n.id, RollMoveOrigin{n.startTick, n.note});
    return originals;
}

// A left resize needs start and length together, because their sum is the right edge it has to
// hold still.
RollLeftResizeOriginals leftOriginals(const RollDocumentModel& model) {
    RollLeftResizeOriginals originals;
    for (const auto& n : model.notes())
        if (model.selectedNoteIDs.count(n.id))
            originals.try_emplace(n.id, RollLeftResizeOrigin{n.startTick, n.durationTicks});
    return originals;
}

// A right resize leaves the start alone, so the length is enough.
RollResizeOriginals rightOriginals(const RollDocumentModel& model) {
    RollResizeOriginals originals;
    for (const auto& n : model.notes())
        if (model.selectedNoteIDs.count(n.id)) originals.try_emplace(n.id, n.durationTicks);
    return originals;
}

// The pitches 120 and 5 lie less than an octave from the ends of the MIDI range, so a shift of 12
// towards the nearer end has to clamp.
std::vector<MIDINote> someNotes() {
    return {rollNote(300, 240, 60), rollNote(600, 120, 120), rollNote(2000, 480, 5), rollNote(4000, 30, 64)};
}

TEST(RollNoteMoves, AMoveClampsAtTickZeroAndTheMidiRange) {
    RollDocumentModel model = modelAtBar(0, someNotes());
    model.selectedNoteIDs = {model.notes()[0].id, model.notes()[1].id};
    const auto originals = moveOriginals(model);
    // Notes clamp one by one, so both land on 0 and lose their spacing. The wanted starts are -700
    // and -400, and the smaller one is recorded.
    model.moveNotesFromOriginals(originals, -1000, 12);
    EXPECT_EQ(model.notes()[0].startTick, 0u);
    EXPECT_EQ(model.notes()[1].startTick, 0u);
    EXPECT_EQ(model.notes()[0].note, 72);
    EXPECT_EQ(model.notes()[1].note, 127);
    EXPECT_EQ(model.lastMoveWantedMinStartTick(), -700);
    EXPECT_EQ(model.notes()[2].startTick, 2000u);  // not in the originals

    model.selectedNoteIDs = {model.notes()[2].id};
    // A move by 0 ticks still records its wanted start, here 2000.
    model.moveNotesFromOriginals(moveOriginals(model), 0, -12);
    EXPECT_EQ(model.notes()[2].note, 0);
    EXPECT_EQ(model.lastMoveWantedMinStartTick(), 2000);

    // An empty set of originals has no earliest start, so the previous record stays.
    model.moveNotesFromOriginals({}, -5000, 0);
    EXPECT_EQ(model.lastMoveWantedMinStartTick(), 2000);
}

TEST(RollNoteMoves, ADragEqualsOneMoveByItsTotalOffset) {
    RollDocumentModel dragged = modelAtBar(0, someNotes());
    dragged.selectAll();
    const auto originals = moveOriginals(dragged);
    int64_t ticks = 0, pitches = 0;
    for (int step = 0; step < 60; ++step) {  // pointer events, each passing the total so far
        // The offsets wander back and forth and end at 20 * -41 + 40 * 67 = 1860 ticks and 15 * 2
        // - 45 = -15 pitches. Adding each total to the current notes instead of the originals
        // would give a different result.
        ticks += step % 3 == 0 ? -41 : 67;
        pitches += step % 4 == 0 ? 2 : -1;
        dragged.moveNotesFromOriginals(originals, ticks, pitches);
    }
    dragged.moveNotesFromOriginals(originals, ticks, pitches);  // repeated: nothing accumulates

    std::vector<MIDINote> same = someNotes();
    // The originals are keyed by id, so the second list takes over the ids of the first; the same
    // record then applies to both models and whole lists can be compared.
    for (size_t i = 0; i < same.size(); ++i) same[i].id = dragged.notes()[i].id;
    RollDocumentModel once = modelAtBar(0, same);
    once.moveNotesFromOriginals(originals, ticks, pitches);
    EXPECT_EQ(dragged.notes(), once.notes());
    EXPECT_EQ(dragged.lastMoveWantedMinStartTick(), once.lastMoveWantedMinStartTick());
    EXPECT_EQ(dragged.notes()[0].startTick, 300u + static_cast<uint32_t>(ticks));
}

TEST(RollNoteMoves, ADragPastTheEdgesClampsInsteadOfWrapping) {
    RollDocumentModel model = modelAtBar(0, someNotes());
    model.selectAll();
    const auto originals = moveOriginals(model);
    // The last step asks for -8000 ticks and +200 pitches, far enough to push the whole list to
    // both edges.
    for (int64_t step = 1; step <= 20; ++step) model.moveNotesFromOriginals(originals, -400 * step, 10 * step);
    for (const auto& n : model.notes()) {
        EXPECT_EQ(n.startTick, 0u);
        EXPECT_EQ(n.note, 127);
    }
    EXPECT_EQ(model.lastMoveWantedMinStartTick(), 300 - 8000);
    // This offset does not fit in 32 bits, so narrowing it before clamping would leave a wrong
    // start.
    model.moveNotesFromOriginals(originals, -5000000000LL, -300);
    EXPECT_EQ(model.notes()[3].startTick, 0u);
    EXPECT_EQ(model.notes()[3].note, 0);
    // Past the top of the tick range the start stops there.
    model.moveNotesFromOriginals(originals, 5000000000LL, 0);
    EXPECT_EQ(model.notes()[0].startTick, 4294967295u);
    // Adding a start to INT64_MAX overflows signed 64-bit arithmetic, which is undefined in C++,
    // so the extreme offsets have to be limited without a plain sum.
    model.moveNotesFromOriginals(originals, INT64_MAX, INT64_MIN);
    EXPECT_EQ(model.notes()[0].startTick, 4294967295u);
    EXPECT_EQ(model.notes()[0].note, 0);
}

TEST(RollNoteMoves, OnlyTheFirstNoteOfAnIdMoves) {
    MIDINote twin = rollNote(500, 100, 70);
    // The twin is in the list twice under one id. Edits must reach index 1 and leave index 2 equal
    // to the untouched twin; the random id in the move is ignored.
    RollDocumentModel model = modelAtBar(0, {rollNote(100, 100), twin, twin});
    model.moveNotesFromOriginals({{twin.id, {500, 70}}, {UUID::random(), {0, 0}}}, 240, 1);
    EXPECT_EQ(model.notes()[1].startTick, 740u);
    EXPECT_EQ(model.notes()[1].note, 71);
    EXPECT_EQ(model.notes()[2], twin);
    EXPECT_EQ(model.notes()[0].startTick, 100u);
    model.resizeNotesFromOriginals({{twin.id, 100}}, 50);
    // The result comes from the origin passed in, {500, 100}, and not from the note's current
    // start of 740 and length of 150: 500 + 10 = 510 and 100 - 10 = 90.
    model.resizeNotesLeftFromOriginals({{twin.id, {500, 100}}}, 10);
    EXPECT_EQ(model.notes()[1].startTick, 510u);
    EXPECT_EQ(model.notes()[1].durationTicks, 90u);
    EXPECT_EQ(model.notes()[2], twin);
}

TEST(RollNoteMoves, RightResizesKeepAMinimumLength) {
    // Pairs of snap and shortest length, which is the smaller of the snap and 60; a snap of 0 lets
    // a note shrink to nothing.
    const std::pair<uint32_t, uint32_t> floors[] = {{240, 60}, {30, 30}, {0, 0}, {45, 45}};
    for (const auto& [snap, shortest] : floors) {
        RollDocumentModel model = modelAtBar(0, {rollNote(480, 480)});
        model.snapTicks = snap;
        model.selectAll();
        const auto originals = rightOriginals(model);
        model.resizeNotesFromOriginals(originals, -1000);
        EXPECT_EQ(model.notes()[0].durationTicks, shortest) << snap;
        // The same originals are used again after the note was shrunk, so the length is 480 + 120
        // = 600 and nothing of the earlier step remains.
        model.resizeNotesFromOriginals(originals, 120);
        EXPECT_EQ(model.notes()[0].durationTicks, 600u);
        EXPECT_EQ(model.notes()[0].startTick, 480u);
        EXPECT_FALSE(model.lastMoveWantedMinStartTick());
    }
}

TEST(RollNoteMoves, LeftResizesKeepTheRightEdge) {
    struct Case {
        uint32_t start, duration, snap;
        int64_t by;
        uint32_t newStart, newDuration;
    };
    // The first note ends at 960 and must keep 60 ticks, so a pull of 600 stops its start at 900
    // instead of 1080. Pulling left by 600 stops at 0, with the length growing to 960. For the
    // 30-tick note pulled left by 10, the start becomes 470 and 510 - 470 = 40 is raised to 60, so
    // here the right edge does move.
    const Case cases[] = {
        {480, 480, 240, 600, 900, 60}, {480, 480, 240, -600, 0, 960}, {480, 480, 240, -100, 380, 580},
        {480, 30, 240, 10, 480, 60},  // shorter than the minimum: only grows, to the right
        {480, 30, 240, -10, 470, 60},  {480, 480, 0, 600, 960, 0},    {480, 480, 240, -480, 0, 960},
    };
    for (const auto& c : cases) {
        RollDocumentModel model = modelAtBar(0, {rollNote(c.start, c.duration)});
        model.snapTicks = c.snap;
        model.selectAll();
        model.resizeNotesLeftFromOriginals(leftOriginals(model), c.by);
        SCOPED_TRACE(::testing::Message() << c.start << "+" << c.duration << " by " << c.by);
        EXPECT_EQ(model.notes()[0].startTick, c.newStart);
        EXPECT_EQ(model.notes()[0].durationTicks, c.newDuration);
        // The record holds the start asked for, not the one stored: 480 + 600 = 1080 in the first
        // case, although the note stops at 900.
        EXPECT_EQ(model.lastMoveWantedMinStartTick(), int64_t{c.start} + c.by);
    }
}

TEST(RollNoteMoves, ALeftResizeDragEqualsOneResize) {
    RollDocumentModel dragged = modelAtBar(0, someNotes());
    dragged.selectAll();
    const auto originals = leftOriginals(dragged);
    for (int64_t step = 1; step <= 30; ++step) dragged.resizeNotesLeftFromOriginals(originals, -37 * step);
    std::vector<MIDINote> same = someNotes();
    for (size_t i = 0; i < same.size(); ++i) same[i].id = dragged.notes()[i].id;
    RollDocumentModel once = modelAtBar(0, same);
    once.resizeNotesLeftFromOriginals(originals, -37 * 30);
    EXPECT_EQ(dragged.notes(), once.notes());
    EXPECT_EQ(dragged.notes()[0].startTick, 0u);
    // The start was 300 and the length 240, so with the start stopped at 0 the length reaches the
    // old right edge at 540.
    EXPECT_EQ(dragged.notes()[0].durationTicks, 540u);
}

TEST(RollNoteSplits, SplittingCutsStrictlyInsideAndTheTailInheritsTheOwner) {
    const MIDINote n = rollNote(0, 480, 62, 90);
    RollDocumentModel model = modelAtBar(0, {n, rollNote(1000, 100)});
    model.setOwnership({{n.id, "A"}}, {}, "NEW");
    model.selectedNoteIDs = {n.id};
    // A cut at either edge would leave a piece of zero length, so both are refused, as is an
    // unknown id.
    model.splitNote(n.id, 0);
    model.splitNote(n.id, 480);
    model.splitNote(UUID::random(), 100);
    EXPECT_EQ(model.notes().size(), 2u);

    // The head keeps its id, and with it its place in the selection. The tail is a new note of 480
    // - 100 = 380 ticks at the end of the list, and it is not selected.
    model.splitNote(n.id, 100);
    ASSERT_EQ(model.notes().size(), 3u);
    EXPECT_EQ(model.notes()[0].durationTicks, 100u);
    const MIDINote& tail = model.notes()[2];
    EXPECT_NE(tail.id, n.id);
    EXPECT_EQ(tail.startTick, 100u);
    EXPECT_EQ(tail.durationTicks, 380u);
    EXPECT_EQ(tail.note, 62);
    EXPECT_EQ(tail.velocity, 90);
    EXPECT_EQ(model.ownerOfNote(tail.id), "A");
    EXPECT_EQ(model.selectedNoteIDs, NoteIDSet{n.id});

    RollDocumentModel many = modelAtBar(0, {rollNote(0, 480), rollNote(200, 100), rollNote(300, 480)});
    // Tick 300 lies inside only the first note: the second ends there and the third starts there.
    // The result counts the cuts made.
    EXPECT_EQ(many.splitNotes({many.notes()[0].id, many.notes()[1].id, many.notes()[2].id}, 300), 1);
    EXPECT_EQ(many.notes().size(), 4u);
    // The first note now covers 0 to 300, so 299 is still inside and leaves a tail of one tick.
    EXPECT_EQ(many.splitNotes({many.notes()[0].id}, 299), 1);
    EXPECT_EQ(many.splitNotes({}, 10), 0);
}

TEST(RollNoteMerges, SamePitchNotesOfOneOwnerBecomeOne) {
    const MIDINote second = rollNote(500, 100, 60, 30);
    const MIDINote first = rollNote(0, 100, 60, 90);
    const MIDINote otherPitch = rollNote(0, 100, 61);
    RollDocumentModel model = modelAtBar(0, {second, otherPitch, first});
    model.selectedNoteIDs = {first.id, second.id};
    model.setOwnership({{second.id, "A"}, {first.id, "A"}}, {}, std::nullopt);
    // A single note has nothing to merge with. The return value is the number of notes that
    // disappear into others.
    EXPECT_EQ(model.mergeSamePitchNotes({first.id}), 0);
    EXPECT_EQ(model.mergeSamePitchNotes({first.id, second.id, otherPitch.id}), 1);
    ASSERT_EQ(model.notes().size(), 2u);
    EXPECT_EQ(model.notes()[0].id, otherPitch.id);
    EXPECT_EQ(model.notes()[1].id, first.id);  // the earliest stays, with its own velocity
    // The merged note runs from the earliest start, 0, to the latest end, 500 + 100, so the gap
    // between the two is filled.
    EXPECT_EQ(model.notes()[1].durationTicks, 600u);
    EXPECT_EQ(model.notes()[1].velocity, 90);
    EXPECT_EQ(model.selectedNoteIDs, NoteIDSet{first.id});
    EXPECT_FALSE(model.ownerOfNote(second.id));
    EXPECT_EQ(model.ownerOfNote(first.id), "A");
}

TEST(RollNoteMerges, OwnersSeparateAndZeroLengthNotesKeepOneTick) {
    const MIDINote a = rollNote(0, 100);
    const MIDINote b = rollNote(100, 100);
    RollDocumentModel model = modelAtBar(0, {a, b});
    model.setOwnership({{a.id, "A"}, {b.id, "B"}}, {}, std::nullopt);
    // The notes touch and share a pitch, so the differing owners are what keeps them apart.
    EXPECT_EQ(model.mergeSamePitchNotes({a.id, b.id}), 0);
    EXPECT_EQ(model.notes().size(), 2u);

    const MIDINote z1 = rollNote(50, 0);
    const MIDINote z2 = rollNote(50, 0);
    RollDocumentModel zero = modelAtBar(0, {z1, z2});
    EXPECT_EQ(zero.mergeSamePitchNotes({z1.id, z2.id}), 1);
    ASSERT_EQ(zero.notes().size(), 1u);
    EXPECT_EQ(zero.notes()[0].id, z1.id);  // equal starts: list order decides
    EXPECT_EQ(zero.notes()[0].durationTicks, 1u);

    // A group spanning gaps; the longest note need not be the last one.
    const MIDINote longOne = rollNote(100, 1000);
    const MIDINote inner = rollNote(400, 10);
    const MIDINote head = rollNote(0, 10);
    // The note that stays is head, as it starts first, while the end comes from longOne at 100 +
    // 1000 = 1100. Taking the end of the last-starting note would give only 410.
    RollDocumentModel spans = modelAtBar(0, {longOne, inner, head});
    EXPECT_EQ(spans.mergeSamePitchNotes({longOne.id, inner.id, head.id}), 2);
    ASSERT_EQ(spans.notes().size(), 1u);
    EXPECT_EQ(spans.notes()[0].id, head.id);
    EXPECT_EQ(spans.notes()[0].durationTicks, 1100u);
}

TEST(RollNoteMoves, TransposingTheSelectionPilesUpAtTheEdges) {
    RollDocumentModel model = modelAtBar(0, {rollNote(0, 10, 120), rollNote(0, 10, 60), rollNote(0, 10, 3)});
    model.selectedNoteIDs = {model.notes()[0].id, model.notes()[1].id};
    model.transposeSelected(12);
    EXPECT_EQ(model.notes()[0].note, 127);
    EXPECT_EQ(model.notes()[1].note, 72);
    EXPECT_EQ(model.notes()[2].note, 3);
    model.selectAll();
    // Transposing starts from the current pitch, so what an earlier clamp cut off is lost: 120
    // went to 127 and now to 27, not back to 32 as the sum of both shifts would give.
    model.transposeSelected(-100);
    EXPECT_EQ(model.notes()[0].note, 27);
    EXPECT_EQ(model.notes()[1].note, 0);
    EXPECT_EQ(model.notes()[2].note, 0);
    model.transposeSelected(0);
    EXPECT_EQ(model.notes()[0].note, 27);
}

TEST(RollNoteMoves, QuantizingSnapsStartsOnTheSongGrid) {
    // The block starts on a grid line here, so positions inside it match the song grid. Starts go
    // to the nearest multiple of 240: 110 falls to 0, 130 rises to 240 and 361 to 480. The third
    // note also starts at 130 but is not selected, so it stays.
    RollDocumentModel model = modelAtBar(3.5,
                                         {rollNote(130, 50), rollNote(110, 50), rollNote(130, 50), rollNote(361, 50)});
    model.selectedNoteIDs = {model.notes()[0].id, model.notes()[1].id, model.notes()[3].id};
    model.snapEnabled = false;  // not consulted
    model.quantizeSelected();
    EXPECT_EQ(model.notes()[0].startTick, 240u);
    EXPECT_EQ(model.notes()[1].startTick, 0u);
    EXPECT_EQ(model.notes()[2].startTick, 130u);
    EXPECT_EQ(model.notes()[3].startTick, 480u);
    EXPECT_EQ(model.notes()[0].durationTicks, 50u);

    RollDocumentModel offGrid = modelAtBar(0, {rollNote(130, 50)});
    // A snap of 0 leaves no grid to round to, so quantizing does nothing.
    offGrid.snapTicks = 0;
    offGrid.selectAll();
    offGrid.quantizeSelected();
    EXPECT_EQ(offGrid.notes()[0].startTick, 130u);

    // A block 100 ticks after a grid line: the note at 0 would move before the block.
    RollDocumentModel late({rollNote(0, 50), rollNote(150, 50)}, {}, 100, {}, 1920, 480, 10, 0);
    late.selectAll();
    late.quantizeSelected();
    EXPECT_EQ(late.notes()[0].startTick, 0u);
    // Rounding happens in song time: 100 + 150 = 250 goes to 240, which is 140 inside the block.
    // The first note would go from 100 to 0, or -100 inside the block, and is held at 0.
    EXPECT_EQ(late.notes()[1].startTick, 140u);
}

}  // namespace
}  // namespace qarn
