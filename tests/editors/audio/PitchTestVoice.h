#pragma once
// Fixtures of the pitch editor tests: notes, frames and an analysed generated voice.
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/sources/PitchAnalyzer.h"

namespace qarn::testing {

inline TunedNote note(int64_t index, double start, double end, double centre) {
    return TunedNote(index, start, end, centre);
}

inline HumFrame voicedFrame(double timeSec, double midi) {
    HumFrame frame;
    frame.timeSec = timeSec;
    frame.midi = midi;
    frame.pitchHz = 440.0 * std::pow(2.0, (midi - 69) / 12);
    frame.rms = 0.1f;
    frame.clarity = 0.9;
    frame.voiced = true;
    return frame;
}

// A short sung line: 0.4 s of A3 (220 Hz), 0.15 s of silence, 0.4 s of E4 (329.63 Hz), with a
// few harmonics, at 44.1 kHz, analysed with the editor's preset.
inline PitchAnalyzer::Result analysedVoice() {
    constexpr double rate = 44100;
    std::vector<float> samples;
    const auto tone = [&](double hz, double seconds) {
        const auto count = static_cast<std::size_t>(seconds * rate);
        for (std::size_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) / rate;
            double s = 0;
            for (int h = 1; h <= 3; ++h) s += std::sin(2 * std::numbers::pi * hz * h * t) / h;
            samples.push_back(static_cast<float>(0.3 * s));
        }
    };
    tone(220, 0.4);
    samples.insert(samples.end(), static_cast<std::size_t>(0.15 * rate), 0.0f);
    tone(329.6276, 0.4);
    return PitchAnalyzer::analyze(samples, rate, PitchAnalyzer::editorConfig);
}

}  // namespace qarn::testing
