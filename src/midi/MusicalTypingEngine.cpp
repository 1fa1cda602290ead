/*
 * A press is looked up first among the note keys, then among the octave and velocity keys, and
 * anything else is passed through. The note each held key started is remembered in a map, which
 * lift and drainHeldNotes empty again and from which pedalTransition derives the pedal state.
 * Octave, root and map changes therefore affect later presses only.
 */
#include "midi/MusicalTypingEngine.h"

#include <algorithm>

#include "model/settings/AppSettings.h"

namespace qarn {

namespace {

// The note a key sounds, refused outside 0...127 rather than wrapped. Offsets from a map that was
// not normalised may be anything, so the sum is only formed once the offset is known to be small.
std::optional<std::uint8_t> noteFor(std::uint8_t baseNote, std::int64_t offset) {
    // No playable note is lost here: the base note is 0...255, so any offset beyond these limits
    // lands outside 0...127 anyway.
    if (offset < -255 || offset > 255) return std::nullopt;
    const std::int64_t note = std::int64_t{baseNote} + offset;
    if (note < 0 || note > 127) return std::nullopt;
    return static_cast<std::uint8_t>(note);
}

}  // namespace

MusicalTypingEngine::DownResult MusicalTypingEngine::press(std::int64_t keyCode) {
    // Only note keys are ever held, so a repeated press of an octave or velocity key acts again.
    if (isHeld(keyCode)) return DownResult::stateChange();  // auto-repeat never starts a second note
    if (auto offset = map.noteOffsets.find(keyCode); offset != map.noteOffsets.end()) {
        std::optional<std::uint8_t> note = noteFor(baseNote.get(), offset->second);
        // The key is consumed but not recorded, so its release yields no note.
        if (!note) return DownResult::stateChange();
        downNotes_[keyCode] = *note;
        return DownResult::noteOn(*note, currentVelocity());
    }
    if (keyCode == map.octaveDownKey) {
        shiftBaseNote(-12);
    } else if (keyCode == map.octaveUpKey) {
        shiftBaseNote(12);
    } else if (keyCode == map.velocityDownKey) {
        stepVelocityLevel(-1);
    } else if (keyCode == map.velocityUpKey) {
        stepVelocityLevel(1);
    } else if (auto level = map.velocityLevels.find(keyCode); level != map.velocityLevels.end()) {
        velocityLevel.set(level->second);
    } else {
        return DownResult::passthrough();
    }
    return DownResult::stateChange();
}

// Returns the stored note instead of computing it again: a key pressed at 60 still stops 60 after
// an octave shift to 72.
std::optional<std::uint8_t> MusicalTypingEngine::lift(std::int64_t keyCode) {
    auto held = downNotes_.find(keyCode);
    if (held == downNotes_.end()) return std::nullopt;
    const std::uint8_t note = held->second;
    downNotes_.erase(held);
    return note;
}

// A note can appear twice when two keys started it, for example offset 12 at base 60 and offset 0
// after an octave up, both 72.
std::vector<std::uint8_t> MusicalTypingEngine::drainHeldNotes() {
    std::vector<std::uint8_t> notes;
    notes.reserve(downNotes_.size());
    for (const auto& entry : downNotes_) notes.push_back(entry.second);
    downNotes_.clear();
    return notes;
}

std::uint8_t MusicalTypingEngine::currentVelocity() const { return MusicalTypingMap::velocity(velocityLevel.get()); }

// Reports a change once and records it as done, so the caller has to act on the answer. Switching
// the option off while keys are held gives false at the next call.
std::optional<bool> MusicalTypingEngine::pedalTransition() {
    const bool wanted = autoPedalEnabled && !downNotes_.empty();
    if (wanted == isAutoPedalDown_) return std::nullopt;
    isAutoPedalDown_ = wanted;
    return wanted;
}

void MusicalTypingEngine::applyRootOffset(std::int64_t offset) {
    const std::int64_t clamped = std::clamp(offset, AppSettings::musicalTypingRootLowest,
                                            AppSettings::musicalTypingRootHighest);
    if (clamped == rootOffset_) return;
    // Only the difference is applied, which keeps octave shifts: going from offset 3 to -2 moves
    // the base note by -5.
    const std::int64_t delta = clamped - rootOffset_;
    rootOffset_ = clamped;
    shiftBaseNote(delta);  // a refused shift leaves the base note but keeps the new offset
}

void MusicalTypingEngine::applyTypingSettings(const AppSettings& settings) {
    map = settings.musicalTypingMap;
    applyRootOffset(settings.musicalTypingRootOffset);
    autoPedalEnabled = settings.autoSustainEnabled;
}

// Held notes are dropped without being reported, so a caller that still has them sounding must
// drain first. The pedal state is kept, which lets the next pedalTransition report the release.
void MusicalTypingEngine::reset() {
    baseNote.set(static_cast<std::uint8_t>(MusicalTypingMap::defaultBaseNote + rootOffset_));
    velocityLevel.set(MusicalTypingMap::defaultVelocityLevel);
    downNotes_.clear();
}

std::set<std::uint8_t> MusicalTypingEngine::coveredNotes(const MusicalTypingMapSettings& map, std::uint8_t baseNote,
                                                         bool enabled) {
    std::set<std::uint8_t> notes;
    if (!enabled) return notes;
    for (const auto& entry : map.noteOffsets)
        if (std::optional<std::uint8_t> note = noteFor(baseNote, entry.second)) notes.insert(*note);
    return notes;
}

// A move is refused whole, not clamped, so octave steps keep the pitch class: from 100, an octave
// up would be 112, above 104, and the base note stays at 100.
void MusicalTypingEngine::shiftBaseNote(std::int64_t delta) {
    const std::int64_t moved = std::int64_t{baseNote.get()} + delta;
    if (moved < MusicalTypingMap::baseNoteLowest || moved > MusicalTypingMap::baseNoteHighest) return;
    baseNote.set(static_cast<std::uint8_t>(moved));
}

void MusicalTypingEngine::stepVelocityLevel(std::int64_t delta) {
    const std::int64_t level = velocityLevel.get();
    // The step is taken off the limits instead of added to the level, so an extreme level taken
    // from the map cannot overflow.
    if (level < MusicalTypingMapSettings::velocityLevelLowest - delta ||
        level > MusicalTypingMapSettings::velocityLevelHighest - delta)
        return;
    velocityLevel.set(level + delta);
}

}  // namespace qarn
