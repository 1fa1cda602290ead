/*
 * Builds notes, blocks, tracks and arrangements from a few numbers, and reads documents and logs
 * back as plain vectors that one EXPECT_EQ can compare. The builders nest: notes go into a block,
 * blocks into a track, tracks into an arrangement. The readers keep stored order and sort nothing,
 * so a comparison also checks order.
 */
#pragma once
// Small documents and readings shared by the block, clipboard, commit and track-order tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn::testing {

// Position comes first here, while the MIDINote constructor takes it last, so keep the swap when
// adding a parameter.
inline MIDINote newNote(uint32_t start, uint32_t duration, uint8_t pitch = 60) {
    return MIDINote(pitch, 100, start, duration);
}

inline MIDICCEvent newCC(uint32_t start, uint8_t value = 64) { return MIDICCEvent(1, value, start); }

inline Block blockHolding(double start, double length, std::vector<MIDINote> notes,
                          std::vector<MIDICCEvent> events = {}) {
    Block block = blockAt(start, length);
    block.notes = std::move(notes);
    block.ccEvents = std::move(events);
    return block;
}

inline Track trackHolding(std::vector<Block> blocks) {
    Track track;
    track.blocks = std::move(blocks);
    return track;
}

// A document with the given MIDI tracks, all named in the track order.
inline Arrangement songHolding(std::vector<Track> tracks) {
    Arrangement doc;
    // Must run before the move below, which empties `tracks` and would leave the order without
    // names.
    for (const auto& track : tracks) doc.trackOrder.push_back(track.id.string());
    doc.tracks = std::move(tracks);
    return doc;
}

inline std::vector<std::string> logNames(const Arranger& arranger) {
    std::vector<std::string> names;
    for (const auto& entry : arranger.mutationLog()) names.push_back(entry.name);
    return names;
}

inline std::vector<double> blockStarts(const Track& track) {
    std::vector<double> starts;
    for (const auto& block : track.blocks) starts.push_back(block.startTick);
    return starts;
}

inline std::vector<UUID> noteIDs(const Block& block) {
    std::vector<UUID> ids;
    for (const auto& note : block.notes) ids.push_back(note.id);
    return ids;
}

// The pointer aims into `doc`, so it holds only while that arrangement lives and its vectors are
// unchanged. Returns nullptr when no track has the block.
inline const Block* findBlock(const Arrangement& doc, const UUID& id) {
    for (const auto& track : doc.tracks) {
        for (const auto& block : track.blocks) {
            if (block.id == id) return &block;
        }
    }
    return nullptr;
}

// Nothing recorded: no undo step, no log entry, the document as it was.
inline void expectUntouched(const Arranger& arranger, const Arrangement& before) {
    // Needs an arranger with no earlier recorded edits, since a setup step that left an undo entry
    // would fail here too.
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
    EXPECT_EQ(arranger.arrangement(), before);
}

}  // namespace qarn::testing
