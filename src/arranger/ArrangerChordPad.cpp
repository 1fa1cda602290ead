/*
 * Turns the chord list into playable MIDI blocks and keeps one track, named by chordVoiceTrackID,
 * filled with them. chordBlocks builds the blocks from scratch each time; createChordPadTrack puts
 * them on a new track, and updateChordPadMIDI swaps them in when they differ from what is stored.
 * The chord edits do not call the update directly, so it has to be run after them.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "arranger/Arranger.h"

namespace qarn {

namespace chord_pad_detail {

// Changing this makes stored pad blocks differ from generated ones, so the next updateChordPadMIDI
// rewrites the track.
constexpr uint8_t padVelocity = 80;

// Equal in everything but the identifiers of blocks and notes, which every regeneration renews.
bool sameIgnoringIDs(const std::vector<Block>& stored, const std::vector<Block>& generated) {
    if (stored.size() != generated.size()) return false;
    for (size_t i = 0; i < stored.size(); ++i) {
        Block copy = stored[i];
        const Block& fresh = generated[i];
        // Needed before the loop below, which uses one index for both note lists.
        if (copy.notes.size() != fresh.notes.size()) return false;
        // Copying the fresh ids over lets the plain equality test cover all remaining fields,
        // including ones added to Block later.
        copy.id = fresh.id;
        std::vector<MIDINote> notes = copy.notes;
        for (size_t n = 0; n < notes.size(); ++n) notes[n].id = fresh.notes[n].id;
        copy.notes = std::move(notes);
        if (!(copy == fresh)) return false;
    }
    return true;
}

}  // namespace chord_pad_detail

std::vector<Block> Arranger::chordBlocks() const {
    // Sorts a copy, so the stored chord order stays as it is. Slots with equal starts keep their
    // relative order.
    std::vector<ChordSlot> slots = arrangement_.chords;
    std::stable_sort(slots.begin(), slots.end(),
                     [](const ChordSlot& a, const ChordSlot& b) { return a.startTick < b.startTick; });
    std::vector<Block> blocks;
    blocks.reserve(slots.size());
    for (const auto& slot : slots) {
        // A length that is not a number counts as none at all.
        const double length = slot.lengthTicks > 1 ? slot.lengthTicks : 1;
        // Note lengths are whole ticks: a slot of 1920.7 gives notes of 1920 while its block keeps
        // 1920.7. The cap comes before the cast because converting a double beyond the integer's
        // range is undefined.
        const auto duration = static_cast<uint32_t>(
            std::min(std::trunc(length), static_cast<double>(std::numeric_limits<uint32_t>::max())));
        Block block;
        block.startTick = slot.startTick;
        block.lengthTicks = length;
        std::vector<MIDINote> notes;
        for (uint8_t tone : Chord::midiNotes(slot.chord.root, slot.chord.type, slot.chord.bass)) {
            MIDINote note;
            note.note = tone;
            note.velocity = chord_pad_detail::padVelocity;
            // All tones start together at the block's beginning; the chord's place in the song is
            // in block.startTick.
            note.startTick = 0;
            note.durationTicks = duration;
            notes.push_back(std::move(note));
        }
        block.notes = std::move(notes);
        blocks.push_back(std::move(block));
    }
    return blocks;
}

void Arranger::createChordPadTrack() {
    // Any id already set blocks creation, so a second call adds no second track.
    if (arrangement_.chordVoiceTrackID) return;
    recordUndo("createChordPadTrack()");
    Track track;
    // Program 4 gives "gm-4".
    track.soundID = "gm-" + std::to_string(arrangement_.chordProgram);
    track.customName = "和弦垫";
    track.isEnabled = true;
    track.isDrumTrack = false;
    track.colorIndex = autoTrackColorIndex();
    track.blocks = chordBlocks();
    appendRegistered(track);
    assign([&](Arrangement& a) { a.chordVoiceTrackID = track.id.string(); });
    stampModified();
    notifyMutation("createChordPadTrack()");
}

void Arranger::updateChordPadMIDI() {
    const auto& voiceID = arrangement_.chordVoiceTrackID;
    if (!voiceID) return;
    const auto index = trackIndex(*voiceID);
    // Nothing is done when the id does not name a MIDI track; audio tracks are not searched.
    if (!index) return;
    std::vector<Block> blocks = chordBlocks();
    // Compared without identifiers: fresh ones would make every regeneration count as a change.
    if (chord_pad_detail::sameIgnoringIDs(arrangement_.tracks[*index].blocks, blocks)) return;
    recordUndo("updateChordPadMIDI()");
    assign([&](Arrangement& a) { a.tracks[*index].blocks = std::move(blocks); });
    stampModified();
    notifyMutation("updateChordPadMIDI()");
}

void Arranger::setChordVoiceTrack(const std::optional<std::string>& trackID) {
    // The id is stored without a lookup, and an empty value unlinks the pad. The blocks of the old
    // and the new track stay untouched.
    if (trackID == arrangement_.chordVoiceTrackID) return;
    recordUndo("setChordVoiceTrack(_:)");
    assign([&](Arrangement& a) { a.chordVoiceTrackID = trackID; });
    notifyMutation("setChordVoiceTrack(_:)");
    stampModified();
}

}  // namespace qarn
