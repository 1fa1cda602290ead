#pragma once
// Tuned notes of a vocal clip from its pitch frames, the analysis expected after edits, and the
// switch of pitch-rendering traces.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/document/TunedNote.h"
#include "theory/HumAnalysis.h"

namespace qarn {

namespace PitchAnalyzer {

using TunedNote = qarn::TunedNote;

// The note's nearest whole note: its centre rounded half away from zero, clamped to 0...127.
uint8_t roundedMidi(const TunedNote& note);

struct Result {
    std::vector<HumFrame> frames;  // in time order
    std::vector<TunedNote> notes;

    Result() = default;
    Result(std::vector<HumFrame> frames, std::vector<TunedNote> notes)
        : frames(std::move(frames)), notes(std::move(notes)) {}
    static Result empty() { return {}; }

    // Voiced frames over all frames; 0 without frames.
    double voicedRatio() const;
    bool operator==(const Result&) const = default;
};

// The tracker's defaults with the upper pitch limit raised for singing voices.
inline constexpr HumAnalysisConfig editorConfig = [] {
    HumAnalysisConfig config;
    config.maxPitchHz = 1200;
    return config;
}();

// The tracker's frames and one note per segment, centred on the upper median of the voiced
// frames' pitch inside it (ends included). Pure; never fails.
Result analyze(std::span<const float> mono, double sampleRate, const HumAnalysisConfig& config);

// What a re-analysis of the rendered audio should give: only transposition and mute are modelled.
Result expectedAnalysis(const std::vector<TunedNote>& notes, const std::vector<HumFrame>& frames);

}  // namespace PitchAnalyzer

namespace PitchEditDiag {

// QARN_PITCH_TRACE is exactly "1"; read once per process.
bool enabled();
// Hands the text to the assistant debug log.
void write(const std::string& message);
// `message()` is evaluated only while tracing is on.
template <class MakeMessage> void log(MakeMessage&& message) {
    if (enabled()) write(message());
}
// Reads the variable again on the next query.
void resetForTesting();

}  // namespace PitchEditDiag

}  // namespace qarn
