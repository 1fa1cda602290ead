#pragma once
#include <cstdint>

namespace qarn::zfx::dsp {

// A phase accumulator with four waveforms, values -1 ... 1.
struct Lfo {
    enum Waveform : int32_t { Sine = 0, Triangle = 1, Saw = 2, Square = 3 };

    float sampleRate = 44100.0f;
    float rateHz = 1.0f;
    float increment = 1.0f / 44100.0f;
    float phase = 0.0f;        // 0 ≤ phase < 1
    float phaseOffset = 0.0f;  // 0 ≤ offset < 1
    int32_t waveform = Sine;   // other values give 0

    // rateHz = min(sampleRate / 2, max(r, 0.0001)).
    void setRate(float r);
    float value() const;
    void advance() {
        phase += increment;
        if (phase >= 1.0f) phase -= 1.0f;
    }
};

}  // namespace qarn::zfx::dsp
