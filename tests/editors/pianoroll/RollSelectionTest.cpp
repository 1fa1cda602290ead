/*
 * Checks how RollDocumentModel finds notes under a point or a marquee and how it keeps the
 * selection. Most models come from modelAtBar, where one tick is one point wide and a row is 10
 * points high, so the expected coordinates can be worked out by hand. Points are given in document
 * coordinates, which include the block's start, while notes store ticks relative to the block. The
 * selection is a set of identifiers apart from the notes, so it can name notes that are gone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "editors/pianoroll/RollTestSupport.h"

namespace qarn {
namespace {

using testing::idsOf;
using testing::modelAtBar;
using testing::rollNote;

// Pitch 60's row spans y 670...680 at rows of 10 points.
constexpr double row60 = 670;

TEST(RollHitTesting, TheTopmostNoteUnderThePointWins) {
    const MIDINote a = rollNote(0, 480);
    const MIDINote b = rollNote(240, 480);
    const RollDocumentModel model = modelAtBar(0, {a, b});
    // Note a covers x 0 to 480 and b covers 240 to 720, so x 300 lies in both. The later note in
    // the list wins, and notes() returns the hits in that same order, topmost first.
    EXPECT_EQ(model.note(Point{300, row60 + 5})->id, b.id);
    const auto both = model.notes(Point{300, row60 + 5});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].id, b.id);
    EXPECT_EQ(both[1].id, a.id);
    EXPECT_EQ(model.note(Point{100, row60 + 5})->id, a.id);
    EXPECT_FALSE(model.note(Point{100, row60 - 5}));
    EXPECT_TRUE(model.notes(Point{800, row60 + 5}).empty());
    // Every edge counts as inside.
    EXPECT_EQ(model.note(Point{0, row60})->id, a.id);
    EXPECT_EQ(model.note(Point{720, row60 + 10})->id, b.id);
}

TEST(RollHitTesting, PointsAreInDocumentCoordinates) {
    const MIDINote a = rollNote(0, 480);
    // Bar 3.5 in 4/4 starts at 3.5 * 1920 = 6720 ticks, so document x 100 lies before the block
    // and x 6820 lies 100 ticks into the note.
    const RollDocumentModel model = modelAtBar(3.5, {a});
    EXPECT_FALSE(model.note(Point{100, row60 + 5}));
    EXPECT_EQ(model.note(Point{6720 + 100, row60 + 5})->id, a.id);
}

TEST(RollHitTesting, AShortNoteKeepsAWidthOfFourPoints) {
    const MIDINote shortNote = rollNote(1000, 1);
    RollDocumentModel model = modelAtBar(0, {shortNote});
    model.pixelsPerQuarter = 48;  // a tenth of a point per tick: the note starts at x 100
    // One tick is only 0.1 points wide here, but the note is hit as if it reached from x 100 to
    // 104.
    EXPECT_TRUE(model.note(Point{103.9, row60 + 5}));
    EXPECT_FALSE(model.note(Point{104.1, row60 + 5}));
    // Resizing measures from the true end, not the drawn one.
    EXPECT_TRUE(model.isNearRightEdge(shortNote, 103, 3));
    // The true end is at x 100.1, so 103 is 2.9 points away and within reach, while 103.5 is 3.4
    // points away and is not.
    EXPECT_FALSE(model.isNearRightEdge(shortNote, 103.5, 3));  // near the drawn end only
    EXPECT_TRUE(model.isNearLeftEdge(shortNote, 97, 3));
    // The start is at x 100: a distance of exactly 3 still counts, and 3.1 does not.
    EXPECT_FALSE(model.isNearLeftEdge(shortNote, 96.9, 3));
}

TEST(RollHitTesting, TheLineBetweenTwoRowsHitsBothAndListOrderDecides) {
    const MIDINote upper = rollNote(0, 480, 60);
    const MIDINote lower = rollNote(0, 480, 59);
    // Pitch 60 covers y 670 to 680 and pitch 59 covers 680 to 690, so y 680 belongs to both rows.
    const Point onTheLine{100, row60 + 10};
    EXPECT_EQ(modelAtBar(0, {lower, upper}).note(onTheLine)->id, upper.id);
    EXPECT_EQ(modelAtBar(0, {upper, lower}).note(onTheLine)->id, lower.id);
    EXPECT_EQ(modelAtBar(0, {upper, lower}).notes(onTheLine).size(), 2u);
}

TEST(RollHitTesting, EdgesAreMeasuredInTheBlockFrameWithTransposedRows) {
    const MIDINote n = rollNote(480, 480);
    RollDocumentModel model = modelAtBar(3.5, {n});
    model.setTranspose(12);
    // The edge checks take document x as well: the note starts at 6720 + 480 = 7200 and ends at
    // 7680. The bare block tick 960 further down is therefore nowhere near the right edge.
    EXPECT_TRUE(model.isNearLeftEdge(n, 6720 + 480 + 2, 2));
    EXPECT_TRUE(model.isNearRightEdge(n, 6720 + 960 - 2, 2));
    EXPECT_FALSE(model.isNearRightEdge(n, 960, 2));
    // Transposing by 12 moves the drawn row but not the note's stored pitch, so the row of pitch
    // 60 is empty now.
    EXPECT_FALSE(model.note(Point{6720 + 500, row60 + 5}));
    EXPECT_TRUE(model.note(Point{6720 + 500, row60 - 120 + 5}));  // drawn 12 rows higher
}

TEST(RollHitTesting, FarZoomsTransposedRowsAndOddPointsAreHandled) {
    const MIDINote n = rollNote(100000, 10, 30);
    RollDocumentModel model = modelAtBar(0, {rollNote(0, 10, 30), n});
    model.pixelsPerQuarter = 0.48;  // a thousandth of a point per tick: the note starts at x 100
    model.noteHeight = 6;
    model.setTranspose(-24);
    // Pitch 30 transposed by -24 is drawn as pitch 6, whose row starts at y 6 * 121 = 726.
    const double top = 6 * (127 - 6);
    EXPECT_EQ(model.note(Point{103.9, top + 6})->id, n.id);
    EXPECT_FALSE(model.note(Point{104.1, top + 3}));
    // The marquee starts 3.5 points to the right of the note's start. It still touches because
    // marquees use the same minimum width of four points as point hits.
    EXPECT_EQ(model.noteIDs(Rect{103.5, top + 5.5, 10, 10}), NoteIDSet{n.id});
    EXPECT_TRUE(model.noteIDs(Rect{104.5, top, 10, 10}).empty());
    // NaN in either coordinate must hit nothing, whatever comparisons the search makes with it.
    EXPECT_FALSE(model.note(Point{std::nan(""), top + 3}));
    EXPECT_FALSE(model.note(Point{103, std::nan("")}));
    EXPECT_TRUE(model.noteIDs(Rect{0, 0, std::numeric_limits<double>::infinity(), 5}).empty());
    // Very large but finite bounds must still select both notes, so converting the edges to ticks
    // or rows must not overflow.
    EXPECT_EQ(model.noteIDs(Rect{-1e300, -1e300, 2e300, 2e300}).size(), 2u);
}

TEST(RollHitTesting, HitTestsSeeEveryEditOfTheNotes) {
    const MIDINote a = rollNote(0, 480);
    RollDocumentModel model = modelAtBar(0, {a});
    // Probes one tick to the right of a start and at mid-row, away from the shared edges, and
    // returns the identifier found or nothing. Each edit below is followed by a probe, so
    // positions remembered from before the edit would show up as wrong hits.
    auto hitAt = [&](uint32_t tick, uint8_t pitch) {
        const auto hit = model.note(Point{double(tick) + 1, model.noteToY(pitch) + 5});
        return hit ? std::optional<UUID>(hit->id) : std::nullopt;
    };
    EXPECT_EQ(hitAt(0, 60), a.id);

    // Moves count from the originals passed in: start 0 + 960 and pitch 60 + 2 = 62.
    model.moveNotesFromOriginals({{a.id, {0, 60}}}, 960, 2);
    EXPECT_FALSE(hitAt(0, 60));
    EXPECT_EQ(hitAt(960, 62), a.id);
    model.setNoteStart(2000, a.id);
    EXPECT_EQ(hitAt(2000, 62), a.id);
    model.setNotePitch(a.id, 70);
    EXPECT_EQ(hitAt(2000, 70), a.id);
    // The original duration 480 grows by 480 to 960, so the note now runs from 2000 to 2960 and is
    // hit near 2900.
    model.resizeNotesFromOriginals({{a.id, 480}}, 480);
    EXPECT_EQ(hitAt(2900, 70), a.id);
    model.splitNote(a.id, 2500);
    EXPECT_NE(hitAt(2900, 70), a.id);
    // The rectangle spans ticks 2490 to 2510 and all 128 rows, so it touches both parts of the
    // note split at 2500.
    EXPECT_TRUE(model.noteIDs(Rect{2490, 0, 20, 1280}).size() == 2);
    const UUID drawn = model.addNote(5000, 40);
    EXPECT_EQ(hitAt(5000, 40), drawn);
    model.deleteNote(drawn);
    EXPECT_FALSE(hitAt(5000, 40));
    model.setNotes({rollNote(7000, 100, 20)});
    EXPECT_TRUE(hitAt(7000, 20));
    EXPECT_FALSE(hitAt(2000, 70));
}

TEST(RollHitTesting, NotesAtOrPastTheBlockEndAreOutside) {
    const RollDocumentModel model = modelAtBar(0, {}, 1920);
    // Only the start decides: this note runs far past the block's end at 1920 but begins one tick
    // before it.
    EXPECT_FALSE(model.isOutsideBlock(rollNote(1919, 480)));
    EXPECT_TRUE(model.isOutsideBlock(rollNote(1920, 10)));
}

TEST(RollSelection, AMarqueeSelectsTheNotesItTouchesWhicheverWayItIsDragged) {
    const MIDINote a = rollNote(0, 240, 60);
    const MIDINote b = rollNote(480, 240, 62);
    const MIDINote c = rollNote(1920, 240, 60);
    RollDocumentModel model = modelAtBar(1, {a, b, c});
    const double x0 = 1920 + 100;  // inside a, in document x
    const Rect forward{x0, row60 - 25, 500, 30};
    // This is the same rectangle dragged from the opposite corner: block ticks 100 to 600 and y
    // 645 to 675. It covers only the upper half of a's row, so touching a note is enough to select
    // it.
    const Rect backward{x0 + 500, row60 + 5, -500, -30};
    EXPECT_EQ(model.noteIDs(forward), (NoteIDSet{a.id, b.id}));
    EXPECT_EQ(model.noteIDs(backward), (NoteIDSet{a.id, b.id}));

    model.selectNotes(backward, false);
    EXPECT_EQ(model.selectedNoteIDs, (NoteIDSet{a.id, b.id}));
    // The rectangle covers block ticks 1900 to 2000 and reaches c, which starts at 1920. The
    // additive call joins c to the selection, and the same call without that flag replaces it.
    model.selectNotes(Rect{1920 + 1900, row60 + 2, 100, 5}, true);
    EXPECT_EQ(model.selectedNoteIDs, (NoteIDSet{a.id, b.id, c.id}));
    model.selectNotes(Rect{1920 + 1900, row60 + 2, 100, 5}, false);
    EXPECT_EQ(model.selectedNoteIDs, (NoteIDSet{c.id}));
    // A thin but tall marquee is a drag too.
    EXPECT_EQ(model.noteIDs(Rect{1920 + 10, 0, 0.5, 1000}), (NoteIDSet{a.id}));
}

TEST(RollSelection, AClickWithoutDragClearsUnlessAdditive) {
    const MIDINote a = rollNote(0, 240);
    RollDocumentModel model = modelAtBar(0, {a});
    model.selectedNoteIDs = {a.id};
    // The rectangle lies on the note, yet with one point in each direction it counts as a click
    // and selects nothing by itself.
    const Rect click{10, row60 + 5, 1, -1};
    EXPECT_TRUE(model.noteIDs(click).empty());
    model.selectNotes(click, true);
    EXPECT_EQ(model.selectedNoteIDs, NoteIDSet{a.id});
    model.selectNotes(click, false);
    EXPECT_TRUE(model.selectedNoteIDs.empty());
}

TEST(RollSelection, ToggleSelectAllAndSamePitch) {
    const std::vector<MIDINote> notes = {rollNote(0, 10, 60), rollNote(10, 10, 64), rollNote(20, 10, 60),
                                         rollNote(30, 10, 64), rollNote(40, 10, 67)};
    RollDocumentModel model = modelAtBar(0, notes);
    // Without a selection there is no pitch to match, so nothing gets selected.
    model.selectAllSamePitch();
    EXPECT_TRUE(model.selectedNoteIDs.empty());

    model.toggleSelection(notes[0].id);
    model.toggleSelection(notes[1].id);
    const UUID stranger = UUID::random();
    model.toggleSelection(stranger);  // kept although no note has it
    EXPECT_EQ(model.selectedNoteIDs.size(), 3u);
    model.toggleSelection(stranger);
    // Pitches 60 and 64 are both represented in the selection, so all notes at either pitch join
    // it and only the one at 67 stays out.
    model.selectAllSamePitch();
    EXPECT_EQ(model.selectedNoteIDs, (NoteIDSet{notes[0].id, notes[1].id, notes[2].id, notes[3].id}));

    model.selectAll();
    EXPECT_EQ(model.selectedNoteIDs, idsOf(notes));
}

TEST(RollSelection, TheSingleSelectedNoteMustStillExist) {
    const MIDINote a = rollNote(0, 240);
    // Both notes have the same position, pitch and velocity, so only their identifiers tell them
    // apart.
    const MIDINote b = rollNote(0, 240);
    RollDocumentModel model = modelAtBar(0, {a, b});
    EXPECT_FALSE(model.selectedSingleNote());
    model.selectedNoteIDs = {a.id};
    EXPECT_EQ(model.selectedSingleNote(), a);
    model.selectedNoteIDs = {a.id, b.id};
    EXPECT_FALSE(model.selectedSingleNote());
    model.selectedNoteIDs = {a.id};
    // Replacing the notes leaves a's identifier selected with no note behind it, and the single
    // selected note is then absent rather than b.
    model.setNotes({b});
    EXPECT_FALSE(model.selectedSingleNote());
    EXPECT_FALSE(model.note(a.id));
    EXPECT_EQ(model.note(b.id), b);
}

TEST(Rect, StandardisedEdges) {
    // Negative sizes run left and up from the origin: x from 10 to 6 and y from 20 to 14. The edge
    // getters and intersects give the standardised values without a call to standardized() first.
    const Rect r{10, 20, -4, -6};
    EXPECT_EQ(r.standardized(), (Rect{6, 14, 4, 6}));
    EXPECT_EQ(r.minX(), 6);
    EXPECT_EQ(r.maxX(), 10);
    EXPECT_EQ(r.minY(), 14);
    EXPECT_EQ(r.maxY(), 20);
    EXPECT_TRUE(r.intersects(Rect{9, 19, 5, 5}));
    EXPECT_FALSE(r.intersects(Rect{11, 0, 5, 50}));
}

}  // namespace
}  // namespace qarn
