/*
 * Exercises the edits that create, copy, change and delete notes in RollDocumentModel, together
 * with the state that has to follow them: the note list, the selection and the map of note owners.
 * The tests build a model with modelAtBar, apply an edit and read the result back through notes(),
 * selectedNoteIDs and ownerOfNote. New notes go to the end of the list, so copies are found by
 * index or with back(). Drawing a note and duplicating the selection after its span replace the
 * selection, while pasting and duplicating in place leave it alone.
 */
#include <gtest/gtest.h>

#include "editors/pianoroll/RollTestSupport.h"

namespace qarn {
namespace {

using testing::idsOf;
using testing::modelAtBar;
using testing::rollNote;

TEST(RollNoteCreation, ADrawnNoteTakesTheSnapLengthAndBecomesTheSelection) {
    // Pairs of snap and expected length. The length is the snap but at least 60 ticks, so a snap
    // of 30 or 0 still gives 60.
    const std::pair<uint32_t, uint32_t> lengths[] = {{30, 60}, {240, 240}, {0, 60}, {960, 960}};
    for (const auto& [snap, length] : lengths) {
        RollDocumentModel model = modelAtBar(0, {rollNote(0, 10)});
        model.snapTicks = snap;
        model.editVelocity = 93;
        // Selecting the existing note first shows that the drawn note replaces the selection
        // instead of joining it.
        model.selectedNoteIDs = {model.notes()[0].id};
        const UUID id = model.addNote(480, 72);
        ASSERT_EQ(model.notes().size(), 2u);
        const MIDINote& added = model.notes().back();
        EXPECT_EQ(added.id, id);
        EXPECT_EQ(added.durationTicks, length) << snap;
        EXPECT_EQ(added.startTick, 480u);
        EXPECT_EQ(added.note, 72);
        EXPECT_EQ(added.velocity, 93);
        EXPECT_FALSE(added.lyrics || added.isMuted || added.lapIndex || added.lapGroupID);
        EXPECT_EQ(model.selectedNoteIDs, NoteIDSet{id});
        EXPECT_TRUE(model.noteOwners.empty());
    }
    RollDocumentModel owned = modelAtBar(0);
    owned.newNoteOwner = "BLOCK";
    EXPECT_EQ(owned.ownerOfNote(owned.addNote(0, 60)), "BLOCK");
}

TEST(RollNoteCreation, PastedNotesAreCopiesWithFreshIDs) {
    MIDINote source = rollNote(100, 200, 65, 77);
    source.lyrics = "la";
    source.isMuted = true;
    source.lapIndex = 2;
    source.lapGroupID = "G";
    RollDocumentModel model = modelAtBar(0);
    model.newNoteOwner = "B";
    // The selected id belongs to no note in the model, and it must still be there after the paste.
    model.selectedNoteIDs = {source.id};
    EXPECT_TRUE(model.insertNotes({}).empty());
    const NoteIDSet ids = model.insertNotes({source, source});
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_EQ(model.notes().size(), 2u);
    for (const auto& n : model.notes()) {
        EXPECT_TRUE(ids.count(n.id));
        EXPECT_NE(n.id, source.id);
        // The id is the one field meant to differ; putting the source's id back lets a single
        // comparison cover the rest.
        MIDINote same = n;
        same.id = source.id;
        EXPECT_EQ(same, source);
        EXPECT_EQ(model.ownerOfNote(n.id), "B");
    }
    EXPECT_EQ(model.selectedNoteIDs, NoteIDSet{source.id});
}

TEST(RollNoteCreation, DuplicatingTheSelectionPlacesCopiesAfterItsSpan) {
    const MIDINote a = rollNote(0, 480);
    const MIDINote b = rollNote(960, 480, 64);
    const MIDINote unselected = rollNote(5000, 10);
    // b is listed before a although it starts later, so list order and time order give different
    // results below. The note at 5000 would stretch the span if unselected notes counted.
    RollDocumentModel model = modelAtBar(0, {b, unselected, a});
    model.setOwnership({{a.id, "A"}, {b.id, "B"}}, {}, "NEW");
    EXPECT_TRUE(model.duplicateSelectionAfterSpan().empty());
    EXPECT_EQ(model.notes().size(), 3u);

    model.selectedNoteIDs = {a.id, b.id};
    // The span runs from 0 to 960 + 480 = 1440, and the copies shift by that amount: b goes from
    // 960 to 2400, a from 0 to 1440.
    const NoteIDSet copies = model.duplicateSelectionAfterSpan();
    ASSERT_EQ(model.notes().size(), 5u);
    EXPECT_EQ(model.selectedNoteIDs, copies);
    // Copies follow the list order of their sources.
    EXPECT_EQ(model.notes()[3].startTick, 2400u);
    EXPECT_EQ(model.notes()[3].note, 64);
    EXPECT_EQ(model.notes()[4].startTick, 1440u);
    // Copies take the owner of their source, not the "NEW" passed to setOwnership.
    EXPECT_EQ(model.ownerOfNote(model.notes()[3].id), "B");
    EXPECT_EQ(model.ownerOfNote(model.notes()[4].id), "A");

    // A zero-length note has a span of 0, which would put the copy on top of its source. The shift
    // is at least one tick, so 300 becomes 301.
    RollDocumentModel zero = modelAtBar(0, {rollNote(300, 0)});
    zero.selectAll();
    zero.duplicateSelectionAfterSpan();
    EXPECT_EQ(zero.notes().back().startTick, 301u);
}

TEST(RollNoteCreation, DuplicatingInPlaceMapsSourcesToCopies) {
    const MIDINote a = rollNote(0, 480);
    const MIDINote b = rollNote(960, 480);
    RollDocumentModel model = modelAtBar(0, {a, b});
    model.setOwnership({{b.id, "B"}}, {}, "NEW");
    model.selectedNoteIDs = {a.id};
    // The random id matches no note and gets no entry in the mapping.
    const auto mapping = model.duplicateNotesMapping({a.id, b.id, UUID::random()});
    ASSERT_EQ(mapping.size(), 2u);
    ASSERT_EQ(model.notes().size(), 4u);
    EXPECT_EQ(model.note(mapping.at(a.id))->startTick, 0u);
    EXPECT_EQ(model.note(mapping.at(b.id))->startTick, 960u);
    // a has no owner, and its copy stays without one rather than falling back to "NEW".
    EXPECT_FALSE(model.ownerOfNote(mapping.at(a.id)));
    EXPECT_EQ(model.ownerOfNote(mapping.at(b.id)), "B");
    EXPECT_EQ(model.selectedNoteIDs, NoteIDSet{a.id});

    const NoteIDSet copies = model.duplicateNotes({b.id});
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(model.notes().back().id, *copies.begin());
}

TEST(RollNoteCreation, MuteTogglesAsAGroup) {
    MIDINote muted = rollNote(0, 10);
    muted.isMuted = true;
    const MIDINote open = rollNote(10, 10);
    const MIDINote bystander = rollNote(20, 10);
    RollDocumentModel model = modelAtBar(0, {muted, open, bystander});
    // A mixed group is muted as a whole first; the second call finds both notes muted and unmutes
    // them.
    model.toggleMute({muted.id, open.id});
    EXPECT_TRUE(model.notes()[0].isMuted && model.notes()[1].isMuted);
    EXPECT_FALSE(model.notes()[2].isMuted);
    model.toggleMute({muted.id, open.id});
    EXPECT_FALSE(model.notes()[0].isMuted || model.notes()[1].isMuted);
    const auto before = model.notes();
    model.toggleMute({});
    model.toggleMute({UUID::random()});
    EXPECT_EQ(model.notes(), before);
}

TEST(RollNoteCreation, SettersClamp) {
    MIDINote n = rollNote(0, 10);
    n.lyrics = "la";
    RollDocumentModel model = modelAtBar(0, {n, rollNote(10, 10)});
    // Velocity bottoms out at 1, not 0; the upper bound is 127, as for pitch.
    model.setVelocity(0, {n.id});
    EXPECT_EQ(model.notes()[0].velocity, 1);
    model.setVelocity(200, {n.id});
    EXPECT_EQ(model.notes()[0].velocity, 127);
    EXPECT_EQ(model.notes()[1].velocity, 100);
    model.setNotePitch(n.id, 200);
    EXPECT_EQ(model.notes()[0].note, 127);
    model.setNotePitch(UUID::random(), 3);
    EXPECT_EQ(model.notes()[0].note, 127);

    model.setLyrics("mi", n.id);
    EXPECT_EQ(model.notes()[0].lyrics, "mi");
    // Empty text clears the lyric just as nullopt does, so no note is left holding an empty
    // string.
    model.setLyrics("", n.id);
    EXPECT_FALSE(model.notes()[0].lyrics);
    model.setLyrics("do", n.id);
    model.setLyrics(std::nullopt, n.id);
    EXPECT_FALSE(model.notes()[0].lyrics);
}

TEST(RollNoteDeletion, DeletedNotesLeaveTheSelectionAndTheOwners) {
    const std::vector<MIDINote> notes = {rollNote(0, 10), rollNote(10, 10), rollNote(20, 10), rollNote(30, 10)};
    RollDocumentModel model = modelAtBar(0, notes);
    OwnerMap owners;
    for (const auto& n : notes) owners[n.id] = "X";
    model.setOwnership(owners, {}, std::nullopt);
    const UUID stranger = UUID::random();
    // The stranger is selected without being a note. Deleting it must still drop its id from the
    // selection, which then holds only the fourth note.
    model.selectedNoteIDs = {notes[1].id, stranger, notes[3].id};

    model.deleteNotes({notes[1].id, stranger});
    EXPECT_EQ(idsOf(model.notes()), (NoteIDSet{notes[0].id, notes[2].id, notes[3].id}));
    EXPECT_EQ(model.selectedNoteIDs, NoteIDSet{notes[3].id});
    EXPECT_FALSE(model.ownerOfNote(notes[1].id));

    model.deleteNote(notes[2].id);
    EXPECT_EQ(model.notes().size(), 2u);
    EXPECT_EQ(model.notes()[1].id, notes[3].id);  // order kept
    EXPECT_FALSE(model.ownerOfNote(notes[2].id));

    model.deleteSelected();
    EXPECT_EQ(idsOf(model.notes()), NoteIDSet{notes[0].id});
    EXPECT_TRUE(model.selectedNoteIDs.empty());
    EXPECT_EQ(model.noteOwners.size(), 1u);
    // With the selection already empty, this must not touch the remaining note.
    model.deleteSelected();
    model.deleteNotes({});
    EXPECT_EQ(model.notes().size(), 1u);
}

}  // namespace
}  // namespace qarn
