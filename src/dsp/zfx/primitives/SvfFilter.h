#pragma once

namespace qarn::zfx::dsp {

// A state-variable filter (trapezoidal integrators) used as an all-pass.
struct SvfFilter {
    float sampleRate = 44100.0f;
    float g = 0.0f;
    float k = 1.0f;
    float ic1eq = 0.0f;
    float ic2eq = 0.0f;

    // freq limited to 10 ... 0.49 × the sample rate; a changed g rescales the states so the
    // filter's energy carries over. q at or below 0.0001 gives k = 10000.
    void setFreqAndQ(float freq, float q);
    // The tuning setFreqAndQ arrives at, given directly (several stages sharing one tuning compute
    // it once); rescales the states the same way.
    void setTuning(float newG, float newK) {
        if (g > 0.0f && newG != g) {
            const float ratio = newG / g;
            ic1eq *= ratio;
            ic2eq *= ratio * ratio;
        }
        g = newG;
        k = newK;
    }
    void clear() { ic1eq = ic2eq = 0.0f; }

    float processAllPass(float x) {
        const float a1 = 1.0f / (1.0f + g * (g + k));
        const float a2 = g * a1;
        const float a3 = g * a2;
        const float diff = x - ic2eq;
        const float band = a1 * ic1eq + a2 * diff;
        const float low = ic2eq + a2 * ic1eq + a3 * diff;
        ic1eq = 2.0f * band - ic1eq;
        ic2eq = 2.0f * low - ic2eq;
        return x - 2.0f * k * band;
    }
};

}  // namespace qarn::zfx::dsp
