/*
 * Checks how Arranger turns the chord track into notes and keeps a pad track in step with it.
 * chordBlocks voices the chord slots as note blocks, createChordPadTrack stores them in a new
 * track and remembers its id as the chord voice, and updateChordPadMIDI later rewrites the blocks
 * of that track. The remembered id links the calls: while it is set, no second pad is made.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn::chord_pad_test {
namespace {

using testing::undoLabels;

ChordSlot slot(double start, double length, std::string root, std::string type,
               std::optional<std::string> bass = std::nullopt) {
    ChordSlot s;
    s.startTick = start;
    s.lengthTicks = length;
    s.chord.root = std::move(root);
    s.chord.type = std::move(type);
    s.chord.bass = std::move(bass);
    return s;
}

// Keeps the order of the notes in the block, so comparisons also check that the voicing runs from
// low to high.
std::vector<uint8_t> pitches(const Block& block) {
    std::vector<uint8_t> out;
    for (const auto& note : block.notes) out.push_back(note.note);
    return out;
}

class ArrangerChordPad : public ::testing::Test {
protected:
    Arranger arranger;
    // Starts from the current document, so an existing pad track and its remembered id survive
    // while only the chords change.
    void setChords(std::vector<ChordSlot> chords) {
        Arrangement doc = arranger.arrangement();
        doc.chords = std::move(chords);
        arranger.setArrangement(doc);
    }
};

TEST_F(ArrangerChordPad, ChordBlocksVoiceSortAndSizeTheSlots) {
    // Slots are given out of order on purpose; blocks come back sorted by start tick, so the
    // second slot becomes blocks[0].
    setChords({slot(1920, 959.7, "C", "maj", "G"), slot(0, 0, "C", "maj"), slot(1920, 480, "A", "maj", "E"),
               slot(3840, 480, "H", "maj"), slot(4800, 480, "D", "nonsense")});
    const auto blocks = arranger.chordBlocks();
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[0].startTick, 0);
    // A slot of length 0 is raised to one tick, for the block and its notes alike.
    EXPECT_EQ(blocks[0].lengthTicks, 1);
    EXPECT_EQ(pitches(blocks[0]), (std::vector<uint8_t>{48, 52, 55}));
    EXPECT_EQ(blocks[0].notes[0].durationTicks, 1u);
    EXPECT_EQ(blocks[1].lengthTicks, 959.7);  // equal starts keep their stored order
    // The bass G is added an octave below the chord's own G: 55 - 12 = 43.
    EXPECT_EQ(pitches(blocks[1]), (std::vector<uint8_t>{43, 48, 52, 55}));
    // The block keeps its fractional length of 959.7, while the note length is cut to whole ticks.
    EXPECT_EQ(blocks[1].notes[0].durationTicks, 959u);
    EXPECT_EQ(blocks[1].notes[0].velocity, 80);
    // Note positions count from the start of their block, which itself begins at tick 1920.
    EXPECT_EQ(blocks[1].notes[0].startTick, 0u);
    EXPECT_EQ(pitches(blocks[2]), (std::vector<uint8_t>{52, 57, 61, 64}));
    // "H" is not a known root. The slot still gives a block, only without notes.
    EXPECT_TRUE(blocks[3].notes.empty());
    // An unknown chord type is voiced as a major triad, here D, F sharp and A.
    EXPECT_EQ(pitches(blocks[4]), (std::vector<uint8_t>{50, 54, 57}));
}

TEST_F(ArrangerChordPad, CreateMakesThePadOnce) {
    Arrangement doc = arranger.arrangement();
    doc.chordProgram = 0;
    arranger.setArrangement(doc);
    arranger.createChordPadTrack();
    const auto& made = arranger.arrangement().tracks.back();
    EXPECT_EQ(made.soundID, "gm-0");
    EXPECT_EQ(made.customName, "和弦垫");
    EXPECT_TRUE(made.blocks.empty());
    EXPECT_FALSE(made.colorIndex);
    EXPECT_EQ(arranger.arrangement().chordVoiceTrackID, made.id.string());
    EXPECT_EQ(arranger.arrangement().trackOrder.back(), made.id.string());
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"createChordPadTrack()"});
    EXPECT_EQ(arranger.mutationLog().back().name, "createChordPadTrack()");
    // The pad id is already set, so this call adds no track and no undo step.
    arranger.createChordPadTrack();
    EXPECT_EQ(arranger.arrangement().tracks.size(), 1u);
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
}

TEST_F(ArrangerChordPad, UpdateRegeneratesOnlyWhenTheContentChanged) {
    setChords({slot(0, 1920, "C", "maj")});
    arranger.createChordPadTrack();
    // Creation fills the pad from the current chords at once, without a separate update.
    ASSERT_EQ(arranger.arrangement().tracks[0].blocks.size(), 1u);
    const UUID blockID = arranger.arrangement().tracks[0].blocks[0].id;
    // Same chords: the blocks and their identifiers stay, nothing is pushed.
    arranger.updateChordPadMIDI();
    EXPECT_EQ(arranger.arrangement().tracks[0].blocks[0].id, blockID);
    EXPECT_EQ(arranger.undoStack().depth(), 1u);

    // Only the chord track changes here; the pad still holds C major until the update below.
    setChords({slot(0, 1920, "C", "min")});
    arranger.updateChordPadMIDI();
    EXPECT_EQ(pitches(arranger.arrangement().tracks[0].blocks[0]), (std::vector<uint8_t>{48, 51, 55}));
    EXPECT_EQ(undoLabels(arranger).back(), "updateChordPadMIDI()");
    EXPECT_EQ(arranger.mutationLog().back().name, "updateChordPadMIDI()");

    // A stale identifier does nothing and blocks a new pad until cleared.
    arranger.setChordVoiceTrack(UUID::random().string());
    const size_t depth = arranger.undoStack().depth();
    arranger.updateChordPadMIDI();
    arranger.createChordPadTrack();
    EXPECT_EQ(arranger.undoStack().depth(), depth);
    arranger.setChordVoiceTrack(std::nullopt);
    // The id is already cleared, so of these two calls only the first pushes a step.
    arranger.setChordVoiceTrack(std::nullopt);
    EXPECT_EQ(arranger.undoStack().depth(), depth + 1);
    EXPECT_EQ(undoLabels(arranger).back(), "setChordVoiceTrack(_:)");
    arranger.createChordPadTrack();
    // The old pad stays as an ordinary track and a new one joins it.
    EXPECT_EQ(arranger.arrangement().tracks.size(), 2u);
}

}  // namespace
}  // namespace qarn::chord_pad_test
