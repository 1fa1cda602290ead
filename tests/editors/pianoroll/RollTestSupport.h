#pragma once
// Small fixtures for the piano-roll model tests: a 4/4 song, notes by position, and models at a bar.
#include <cstdint>
#include <vector>

#include "editors/pianoroll/RollDocumentModel.h"

namespace qarn::testing {

inline MIDINote rollNote(uint32_t start, uint32_t duration, uint8_t pitch = 60, uint8_t velocity = 100) {
    return MIDINote(pitch, velocity, start, duration);
}

// A model at 480 points per quarter (one point per tick) and rows 10 points high, so
// document x = block tick + `blockStartDocTicks()` and a row's top is 10 × (127 − pitch).
inline RollDocumentModel modelAtBar(double startBar, std::vector<MIDINote> notes = {}, uint32_t blockTicks = 7680,
                                    int64_t beatsPerBar = 4, int64_t beatUnit = 4) {
    return RollDocumentModel(std::move(notes), {}, beatsPerBar, beatUnit, startBar, blockTicks, 480, 10, 0);
}

inline NoteIDSet idsOf(const std::vector<MIDINote>& notes) {
    NoteIDSet ids;
    for (const auto& n : notes) ids.insert(n.id);
    return ids;
}

}  // namespace qarn::testing
