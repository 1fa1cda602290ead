/*
 * Moves, resizes, splits, merges, transposes and quantizes notes. Moves and resizes take saved
 * original values and a distance from them, so each call recomputes from the originals and
 * clamping in one call does not build up in the next. Moves and left resizes also record the
 * earliest start asked for, before it is cut at tick 0, for consumeWantedLeftOverflow to read.
 * Pitch changes go through the range that the note's owner allows, and splits and merges keep the
 * owners in step with the list.
 */
#include <algorithm>
#include <cmath>
#include <functional>

#include "editors/pianoroll/Quantize.h"
#include "editors/pianoroll/RollDocumentModel.h"
#include "editors/pianoroll/RollIDTable.h"
#include "editors/pianoroll/RollTicks.h"

namespace qarn {

namespace {

using rollticks::addSigned;
using rollticks::clampTick;

// Calls `apply(note, entry)` for the first note of each id in `byID`, walking the notes once.
template <class Map, class Apply> void forFirstNoteOfEach(std::vector<MIDINote>& notes, const Map& byID, Apply apply) {
    if (byID.empty()) return;
    RollIDTable<typename Map::mapped_type> table(byID);
    for (auto& n : notes) {
        // The table gives up each entry once, so a later note with the same identifier stays as it
        // is.
        if (const auto* entry = table.takeFirst(n.id)) {
            apply(n, *entry);
            if (table.allTaken()) return;
        }
    }
}

template <class Map, class TickOf> int64_t smallestSavedTick(const Map& originals, TickOf tickOf) {
    int64_t smallest = rollticks::maxTick;
    for (const auto& [id, origin] : originals) smallest = std::min<int64_t>(smallest, tickOf(origin));
    return smallest;
}

// The shortest a resized note may become: one snap step, but never more than 60 ticks.
uint32_t minimumResizedLength(uint32_t snapTicks) { return std::min<uint32_t>(snapTicks, 60); }

uint8_t clampedPitch(int64_t pitch, RollNoteRange range) {
    // Clamped before narrowing: 300 cast straight to eight bits would become 44.
    return static_cast<uint8_t>(std::clamp<int64_t>(pitch, range.min, range.max));
}

}  // namespace

// A shown pitch has to map back to a stored one within 0 to 127. A transposition of +12 allows 12
// to 127, since a shown 5 would need a stored -7; one of -12 allows 0 to 115. Notes without an
// owner or a known transposition use the model's own rows.
RollNoteRange RollDocumentModel::editablePitchRange(const UUID& id) const {
    if (ownerTransposes.empty()) return RollNoteRange{lowNote, highNote};
    const auto owner = noteOwners.find(id);
    if (owner == noteOwners.end()) return RollNoteRange{lowNote, highNote};
    const auto transpose = ownerTransposes.find(owner->second);
    if (transpose == ownerTransposes.end()) return RollNoteRange{lowNote, highNote};
    // Keeps the minimum from passing the maximum: a transposition of 200 would otherwise give 200
    // over 127, and std::clamp is undefined when its bounds are reversed.
    const int64_t t = std::clamp<int64_t>(transpose->second, -127, 127);
    return RollNoteRange{static_cast<uint8_t>(std::max<int64_t>(0, t)),
                         static_cast<uint8_t>(std::min<int64_t>(127, 127 + t))};
}

void RollDocumentModel::moveNotesFromOriginals(const RollMoveOriginals& originals, int64_t byTick, int64_t byNote) {
    std::vector<MIDINote>& notes = editNotes();
    if (originals.empty()) return;
    lastMoveWantedMinStartTick_ = addSigned(
        smallestSavedTick(originals, [](const RollMoveOrigin& o) { return o.tick; }), byTick);
    forFirstNoteOfEach(notes, originals, [&](MIDINote& n, const RollMoveOrigin& origin) {
        // Notes are cut off at 0 one by one: saved starts of 0 and 240 moved by -120 become 0 and
        // 120, while the wanted start records -120.
        n.startTick = clampTick(addSigned(origin.tick, byTick));
        // A drag in time only leaves the pitch as it was, even one shown outside the editable rows.
        n.note = byNote == 0 ? origin.note : clampedPitch(addSigned(origin.note, byNote), editablePitchRange(n.id));
    });
}

void RollDocumentModel::resizeNotesFromOriginals(const RollResizeOriginals& originals, int64_t byTicks) {
    std::vector<MIDINote>& notes = editNotes();
    const uint32_t shortest = minimumResizedLength(snapTicks);
    forFirstNoteOfEach(notes, originals, [&](MIDINote& n, uint32_t duration) {
        n.durationTicks = std::max(clampTick(addSigned(duration, byTicks)), shortest);
    });
}

void RollDocumentModel::resizeNotesLeftFromOriginals(const RollLeftResizeOriginals& originals, int64_t byTicks) {
    std::vector<MIDINote>& notes = editNotes();
    if (originals.empty()) return;
    lastMoveWantedMinStartTick_ = addSigned(
        smallestSavedTick(originals, [](const RollLeftResizeOrigin& o) { return o.tick; }), byTicks);
    const int64_t shortest = minimumResizedLength(snapTicks);
    forFirstNoteOfEach(notes, originals, [&](MIDINote& n, const RollLeftResizeOrigin& origin) {
        const int64_t start = origin.tick;
        const int64_t end = rollticks::saturatingEnd(origin.tick, origin.duration);
        // A note at 480 of 240 ticks ends at 720, so with a shortest length of 60 its start stops
        // at 660. Taking the larger with its own start keeps a note already shorter than that from
        // being pushed left.
        const int64_t latest = std::max(end - shortest, start);
        const int64_t wanted = addSigned(start, byTicks);
        const int64_t newStart = wanted <= 0 ? 0 : std::min(wanted, latest);
        n.startTick = clampTick(newStart);
        n.durationTicks = clampTick(std::max(end - newStart, shortest));
    });
}

void RollDocumentModel::splitNote(const UUID& id, uint32_t atTick) {
    std::vector<MIDINote>& notes = editNotes();
    MIDINote* found = firstNote(id);
    if (!found) return;
    const uint32_t end = rollticks::saturatingEnd(found->startTick, found->durationTicks);
    if (!(found->startTick < atTick && atTick < end)) return;
    found->durationTicks = atTick - found->startTick;
    MIDINote tail = *found;
    tail.id = UUID::random();
    tail.startTick = atTick;
    tail.durationTicks = end - atTick;
    const UUID tailID = tail.id;
    notes.push_back(std::move(tail));
    inheritOwner(id, tailID);
}

int64_t RollDocumentModel::splitNotes(const NoteIDSet& ids, uint32_t atTick) {
    std::vector<MIDINote>& notes = editNotes();
    // Identifiers are gathered first because splitNote appends to the list being walked.
    std::vector<UUID> inside;
    for (const auto& n : notes)
        if (ids.count(n.id) != 0 && n.startTick < atTick &&
            atTick < rollticks::saturatingEnd(n.startTick, n.durationTicks))
            inside.push_back(n.id);
    for (const auto& id : inside) splitNote(id, atTick);
    return static_cast<int64_t>(inside.size());
}

size_t RollDocumentModel::OwnerPitchKeyHash::operator()(const OwnerPitchKey& key) const noexcept {
    const size_t owner = key.owner ? std::hash<std::string>{}(*key.owner) : 0x51ED27;
    return owner * 131 + key.pitch;
}

// Joins notes of one owner and pitch into the earliest, which keeps its identifier and other
// values. Gaps are filled: 0 to 120 and 240 to 360 become one note from 0 to 360. Equal pitches of
// different owners stay apart, as each note belongs to its own block.
int64_t RollDocumentModel::mergeSamePitchNotes(const NoteIDSet& ids) {
    std::vector<MIDINote>& notes = editNotes();
    if (ids.size() < 2) return 0;
    std::unordered_map<OwnerPitchKey, std::vector<size_t>, OwnerPitchKeyHash> groups;
    for (size_t i = 0; i < notes.size(); ++i)
        if (ids.count(notes[i].id) != 0) groups[OwnerPitchKey{ownerOfNote(notes[i].id), notes[i].note}].push_back(i);

    // Marked now and dropped later, because erasing at once would shift the indices that the other
    // groups hold.
    std::vector<bool> removed(notes.size(), false);
    int64_t removedCount = 0;
    for (auto& [key, members] : groups) {
        if (members.size() < 2) continue;
        // Indices are collected in list order, so a stable sort by start breaks ties by position.
        std::stable_sort(members.begin(), members.end(),
                         [&](size_t a, size_t b) { return notes[a].startTick < notes[b].startTick; });
        MIDINote& kept = notes[members.front()];
        uint32_t end = 0;
        for (size_t i : members)
            end = std::max(end, rollticks::saturatingEnd(notes[i].startTick, notes[i].durationTicks));
        // Merged zero-length notes still get 1 tick.
        end = std::max(end, rollticks::saturatingEnd(kept.startTick, 1));
        kept.durationTicks = end - kept.startTick;
        for (size_t k = 1; k < members.size(); ++k) {
            removed[members[k]] = true;
            noteOwners.erase(notes[members[k]].id);
            ++removedCount;
        }
    }
    if (removedCount == 0) return 0;

    std::vector<MIDINote> remaining;
    remaining.reserve(notes.size() - static_cast<size_t>(removedCount));
    for (size_t i = 0; i < notes.size(); ++i) {
        if (removed[i]) selectedNoteIDs.erase(notes[i].id);
        else remaining.push_back(std::move(notes[i]));
    }
    notes = std::move(remaining);
    return removedCount;
}

void RollDocumentModel::transposeSelected(int64_t semitones) {
    std::vector<MIDINote>& notes = editNotes();
    if (selectedNoteIDs.empty() || semitones == 0 || notes.empty()) return;
    // Each note is clamped alone, so intervals between notes can shrink at the edge of the range.
    for (auto& n : notes)
        if (selectedNoteIDs.count(n.id) != 0)
            n.note = clampedPitch(addSigned(n.note, semitones), editablePitchRange(n.id));
}

void RollDocumentModel::quantizeSelected() {
    std::vector<MIDINote>& notes = editNotes();
    if (selectedNoteIDs.empty()) return;
    const double step = std::max<uint32_t>(snapTicks, 1);
    // The grid is that of the timeline on which the block starts, not of the block itself. With
    // the block at 100 and a step of 240, a note at 130 sits at 230, and the grid line at 240
    // brings it to 140.
    const double base = absoluteBlockStartTick_;
    for (auto& n : notes) {
        if (selectedNoteIDs.count(n.id) == 0) continue;
        const double q = Quantize::quantized(base + n.startTick, step, 1);
        n.startTick = rollticks::toTick(std::round(q - base));
    }
}

}  // namespace qarn
