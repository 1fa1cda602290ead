/*
 * Compares two states of an arrangement by identifier and puts chosen changes back. The first test
 * feeds a state before and after an edit to writtenElements and checks which notes and block
 * properties it reports. The second hands such a set to keepElements, which copies those elements
 * from the original into a revised arrangement. Both start from the same two-block document, and
 * identifiers must match between the two states for an element to be recognised.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/document/ArrangementRevert.h"

namespace qarn {
namespace {

// One track of two blocks, a note in each: at 120 and 2040 from the track's start.
Arrangement twoBlocks() {
    // Note starts count from their own block, so both notes have 120 here and the second sounds at
    // 1920 + 120 = 2040. Tests that match by identifier copy one result rather than call this
    // twice.
    Track track("gm-0");
    MIDINote first(60, 90, 120, 240);
    MIDINote second(64, 90, 120, 240);
    track.blocks.push_back(Block(0, 1920, {first}));
    track.blocks.push_back(Block(1920, 1920, {second}));
    Arrangement document;
    document.tracks.push_back(std::move(track));
    return document;
}

// Turns the first track into text, one bracket for each block, so an expected state fits on one
// line. "[1920 muted: 2040-64-30]" is a muted block at 1920 with note 64 at velocity 30, its start
// counted from the track's start. Block lengths and identifiers do not appear, so a difference
// there goes unseen.
std::string placesOf(const Arrangement& document) {
    std::string text;
    for (const Block& block : document.tracks[0].blocks) {
        text += "[" + std::to_string(int64_t(block.startTick)) + (block.isMuted ? " muted" : "") + ":";
        for (const MIDINote& note : block.notes)
            text += " " + std::to_string(int64_t(block.startTick) + note.startTick) + "-" + std::to_string(note.note) +
                    "-" + std::to_string(note.velocity);
        text += "]";
    }
    return text;
}

TEST(ArrangementRevert, AStepWritesTheNotesAndBlockPropertiesItChangedNotTheBlocksItMovedThemInto) {
    // The identifiers are taken from this state before any edit, because some edits remove the
    // note or the block they belong to.
    const Arrangement before = twoBlocks();
    const UUID firstNote = before.tracks[0].blocks[0].notes[0].id;
    const UUID secondNote = before.tracks[0].blocks[1].notes[0].id;
    const UUID secondBlock = before.tracks[0].blocks[1].id;
    using P = WrittenElements::BlockProperty;
    struct Case {
        const char* edit;
        void (*apply)(Arrangement&);
        bool firstWritten, secondWritten;
        bool secondBlockMuted;
    };
    // Values are compared, not acts of writing: setting velocity 90 where it was 90 reports
    // nothing. A removed note counts as written.
    const Case cases[] = {
        {"velocity", [](Arrangement& a) { a.tracks[0].blocks[0].notes.mutate()[0].velocity = 30; }, true, false, false},
        {"the same velocity again", [](Arrangement& a) { a.tracks[0].blocks[0].notes.mutate()[0].velocity = 90; },
         false, false, false},
        {"moved along its block", [](Arrangement& a) { a.tracks[0].blocks[0].notes.mutate()[0].startTick = 480; }, true,
         false, false},
        {"removed", [](Arrangement& a) { a.tracks[0].blocks[0].notes.mutate().clear(); }, true, false, false},
        // One block of both at the same places: the blocks around the notes were written, not they.
        {"merged",
         [](Arrangement& a) {
             Block& first = a.tracks[0].blocks[0];
             MIDINote moved = a.tracks[0].blocks[1].notes[0];
             // The start is rebased from the second block to the first: 120 + 1920 = 2040 keeps
             // the note at the same place in the track. Without this it would count as moved.
             moved.startTick += 1920;
             first.notes.mutate().push_back(moved);
             // The first block grows to cover both old ones, so the note at 2040 lies inside it.
             first.lengthTicks = 3840;
             a.tracks[0].blocks.pop_back();
         },
         false, false, false},
        {"block muted", [](Arrangement& a) { a.tracks[0].blocks[1].isMuted = true; }, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edit);
        // The copy keeps all identifiers, and editing it through mutate() leaves the state before
        // untouched.
        Arrangement after = before;
        c.apply(after);
        const WrittenElements written = writtenElements(before, after);
        EXPECT_EQ(written.notes.count(firstNote) != 0, c.firstWritten);
        EXPECT_EQ(written.notes.count(secondNote) != 0, c.secondWritten);
        EXPECT_EQ(written.blockProperties.count({secondBlock, P::muted}) != 0, c.secondBlockMuted);
        // No edit here resizes the second block. Its removal in the merge must not be reported as
        // a change of length either.
        EXPECT_EQ(written.blockProperties.count({secondBlock, P::length}) != 0, false);
    }
}

// The revised arrangement undoes the original's mute and velocity change, and keeping both
// elements must bring them back whatever has happened to their block in between.
TEST(ArrangementRevert, AKeptNoteGoesBackWhereTheOriginalHasItAndAKeptPropertyOntoItsBlock) {
    Arrangement original = twoBlocks();
    Track& track = original.tracks[0];
    track.blocks[1].isMuted = true;
    track.blocks[1].notes.mutate()[0].velocity = 30;
    const UUID secondNote = track.blocks[1].notes[0].id;
    const UUID secondBlock = track.blocks[1].id;
    using P = WrittenElements::BlockProperty;
    struct Case {
        const char* revised;
        void (*apply)(Arrangement&);
        std::string expected;
    };
    // The three rows expect the same text, as the result depends on the original and not on where
    // the revision left the note. In the last row a leftover copy would show as "600-64-90" in the
    // first block.
    const Case cases[] = {
        // The note taken out and its block unmuted: both come back as the original has them.
        {"in its block",
         [](Arrangement& a) {
             a.tracks[0].blocks[1].notes.mutate().clear();
             a.tracks[0].blocks[1].isMuted = false;
         },
         "[0: 120-60-90][1920 muted: 2040-64-30]"},
        // Its block gone: into a block as it was, holding only it.
        {"its block gone", [](Arrangement& a) { a.tracks[0].blocks.pop_back(); },
         "[0: 120-60-90][1920 muted: 2040-64-30]"},
        // A note of the same identifier elsewhere is taken out first: never two of one note.
        {"moved elsewhere",
         [](Arrangement& a) {
             MIDINote moved = a.tracks[0].blocks[1].notes[0];
             a.tracks[0].blocks[1].notes.mutate().clear();
             moved.startTick = 600;
             moved.velocity = 90;
             a.tracks[0].blocks[0].notes.mutate().push_back(moved);
         },
         "[0: 120-60-90][1920 muted: 2040-64-30]"},
    };
    // Names just the second note and the mute of its block, so the rest of the revised arrangement
    // must stay as it is.
    WrittenElements kept;
    kept.notes.insert(secondNote);
    kept.blockProperties.insert({secondBlock, P::muted});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revised);
        Arrangement revised = twoBlocks();
        // The same identifiers as the original's.
        revised.tracks[0] = original.tracks[0];
        // Sets the two kept elements to other values than the original's, 90 against 30 for the
        // velocity, so that a keepElements that did nothing would fail.
        revised.tracks[0].blocks[1].isMuted = false;
        revised.tracks[0].blocks[1].notes.mutate()[0].velocity = 90;
        c.apply(revised);
        // Changes its first argument in place and takes the values to restore from the second.
        keepElements(revised, original, kept);
        EXPECT_EQ(placesOf(revised), c.expected);
    }
}

}  // namespace
}  // namespace qarn
