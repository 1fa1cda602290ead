/*
 * Adds, duplicates, changes and deletes notes in the model's working list. The selection and the
 * owner table refer to notes by identifier, so an edit that creates a note gives it a fresh
 * identifier and, where one is known, an owner, and an edit that deletes a note drops its
 * identifier from both. Drawing a note and duplicating after the span move the selection to the
 * new notes; pasting and duplicating in place leave it alone and return the new identifiers.
 */
#include <algorithm>

#include "editors/pianoroll/RollDocumentModel.h"
#include "editors/pianoroll/RollTicks.h"

namespace qarn {

namespace {

// The length of a drawn note: one snap step, but never shorter than 60 ticks.
constexpr uint32_t minimumDrawnLength = 60;

// Everything but the identifier carries over, mute state and lyrics included. With a shared
// identifier, muting or deleting one note by its identifier would hit the other too.
MIDINote copyWithFreshID(const MIDINote& source) {
    MIDINote copy = source;
    copy.id = UUID::random();
    return copy;
}

}  // namespace

UUID RollDocumentModel::addNote(uint32_t atTick, uint8_t note) {
    std::vector<MIDINote>& notes = editNotes();
    // A snap step of 30 still draws 60 ticks; a step of 240 draws 240.
    MIDINote added(note, editVelocity, atTick, std::max(snapTicks, minimumDrawnLength));
    const UUID id = added.id;
    notes.push_back(std::move(added));
    if (newNoteOwner) noteOwners[id] = *newNoteOwner;
    selectedNoteIDs = {id};
    return id;
}

// Positions and pitches are taken as given. The copies go to the owner of new notes, not to that
// of their sources; with none set they get no entry, and the split into blocks then relies on its
// fallback.
NoteIDSet RollDocumentModel::insertNotes(const std::vector<MIDINote>& pasted) {
    std::vector<MIDINote>& notes = editNotes();
    NoteIDSet ids;
    const std::optional<RollOwner> owner = newNoteOwner ? std::optional<RollOwner>(*newNoteOwner) : std::nullopt;
    for (const auto& source : pasted) {
        MIDINote copy = copyWithFreshID(source);
        ids.insert(copy.id);
        if (owner) noteOwners.insert_or_assign(copy.id, *owner);
        notes.push_back(std::move(copy));
    }
    return ids;
}

NoteIDSet RollDocumentModel::duplicateSelectionAfterSpan() {
    std::vector<MIDINote>& notes = editNotes();
    std::vector<size_t> sources;
    for (size_t i = 0; i < notes.size(); ++i)
        if (selectedNoteIDs.count(notes[i].id) != 0) sources.push_back(i);
    if (sources.empty()) return {};
    uint32_t earliest = rollticks::maxTick;
    uint32_t latestEnd = 0;
    for (size_t i : sources) {
        earliest = std::min(earliest, notes[i].startTick);
        latestEnd = std::max(latestEnd, rollticks::saturatingEnd(notes[i].startTick, notes[i].durationTicks));
    }
    // Sources reaching from 480 to 960 give a span of 480, so the first copy starts at 960, where
    // the last source ends. Zero-length notes on one tick would give 0 and leave the copies on top
    // of their sources, hence the 1.
    const uint32_t span = std::max<uint32_t>(latestEnd - earliest, 1);
    NoteIDSet copies;
    notes.reserve(notes.size() + sources.size());
    for (size_t i : sources) {
        MIDINote copy = copyWithFreshID(notes[i]);
        copy.startTick = rollticks::saturatingEnd(copy.startTick, span);
        inheritOwner(notes[i].id, copy.id);
        copies.insert(copy.id);
        notes.push_back(std::move(copy));
    }
    selectedNoteIDs = copies;
    return copies;
}

std::unordered_map<UUID, UUID> RollDocumentModel::duplicateNotesMapping(const NoteIDSet& ids) {
    std::vector<MIDINote>& notes = editNotes();
    std::unordered_map<UUID, UUID> mapping;
    // The count is fixed before copies are appended, so the loop covers the original notes only.
    const size_t count = notes.size();
    for (size_t i = 0; i < count; ++i) {
        if (ids.count(notes[i].id) == 0) continue;
        MIDINote copy = copyWithFreshID(notes[i]);
        inheritOwner(notes[i].id, copy.id);
        mapping[notes[i].id] = copy.id;
        notes.push_back(std::move(copy));
    }
    return mapping;
}

NoteIDSet RollDocumentModel::duplicateNotes(const NoteIDSet& ids) {
    NoteIDSet copies;
    for (const auto& [source, copy] : duplicateNotesMapping(ids)) copies.insert(copy);
    return copies;
}

// One rule for the whole set: a mix of muted and sounding notes becomes all muted, and only a set
// already muted throughout is unmuted.
void RollDocumentModel::toggleMute(const NoteIDSet& ids) {
    std::vector<MIDINote>& notes = editNotes();
    if (ids.empty()) return;
    bool anyTarget = false;
    bool allMuted = true;
    for (const auto& n : notes) {
        if (ids.count(n.id) == 0) continue;
        anyTarget = true;
        allMuted = allMuted && n.isMuted;
    }
    if (!anyTarget) return;
    for (auto& n : notes)
        if (ids.count(n.id) != 0) n.isMuted = !allMuted;
}

void RollDocumentModel::setNotePitch(const UUID& id, uint8_t note) {
    if (MIDINote* found = firstNote(id)) {
        const RollNoteRange range = editablePitchRange(id);
        found->note = std::clamp(note, range.min, range.max);
    }
}

void RollDocumentModel::setVelocity(uint8_t velocity, const NoteIDSet& ids) {
    std::vector<MIDINote>& notes = editNotes();
    const uint8_t v = clampedVelocity(velocity);
    for (auto& n : notes)
        if (ids.count(n.id) != 0) n.velocity = v;
}

void RollDocumentModel::setLyrics(const std::optional<std::string>& lyrics, const UUID& id) {
    MIDINote* found = firstNote(id);
    if (!found) return;
    if (lyrics && !lyrics->empty()) found->lyrics = lyrics;
    else found->lyrics.reset();
}

void RollDocumentModel::deleteSelected() {
    std::vector<MIDINote>& notes = editNotes();
    if (selectedNoteIDs.empty()) return;
    std::erase_if(notes, [&](const MIDINote& n) { return selectedNoteIDs.count(n.id) != 0; });
    // Owners go first, while the selection still lists the deleted identifiers.
    for (const auto& id : selectedNoteIDs) noteOwners.erase(id);
    selectedNoteIDs.clear();
}

void RollDocumentModel::deleteNote(const UUID& id) {
    std::vector<MIDINote>& notes = editNotes();
    std::erase_if(notes, [&](const MIDINote& n) { return n.id == id; });
    noteOwners.erase(id);
    selectedNoteIDs.erase(id);
}

void RollDocumentModel::deleteNotes(const NoteIDSet& ids) {
    std::vector<MIDINote>& notes = editNotes();
    if (ids.empty()) return;
    std::erase_if(notes, [&](const MIDINote& n) { return ids.count(n.id) != 0; });
    for (const auto& id : ids) {
        noteOwners.erase(id);
        selectedNoteIDs.erase(id);
    }
}

}  // namespace qarn
