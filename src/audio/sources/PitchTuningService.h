#pragma once
// Intonation and scale fit of the tuned notes of a vocal analysis, a short report of them, and
// the whole-list corrections (snap to the scale, straighten).
#include <cstdint>
#include <string>
#include <vector>

#include "model/document/TunedNote.h"
#include "theory/HumAnalysis.h"

namespace qarn::PitchTuningService {

// The largest deviation in cents that needs no correction.
inline constexpr double correctionThresholdCents = 20.0;

struct NoteDeviation {
    int64_t index = 0;
    double centerMidi = 0;
    int64_t snapOffset = 0;     // semitones into the scale; 0 = in it
    double deviationCents = 0;  // signed

    bool needsCorrection() const;
    bool operator==(const NoteDeviation&) const = default;
};

// One per note, in order. The deviation is the median, in cents, of the note's voiced frames (ends
// included) against the note's nearest whole semitone; 0 without such frames.
std::vector<NoteDeviation> deviations(const std::vector<TunedNote>& notes, const std::vector<HumFrame>& frames, int key,
                                      bool isMajor);

// Every note transposed by its snap offset, with `strength` (clamped into 0...1) as straightening.
std::vector<TunedNote> tuneToScale(std::vector<TunedNote> notes, int key, bool isMajor, double strength);
// Every note's straightening set to `amount` clamped into 0...1.
std::vector<TunedNote> straighten(std::vector<TunedNote> notes, double amount);

// The report's lines joined by "；".
std::string reportText(const std::vector<NoteDeviation>& deviations, const std::string& keyName);

}  // namespace qarn::PitchTuningService
