/*
 * Derives the phase step from the rate and shapes the offset phase into a value.
 */
#include "dsp/zfx/primitives/Lfo.h"

#include <algorithm>
#include <cmath>

namespace qarn::zfx::dsp {

void Lfo::setRate(float r) {
    if (std::isnan(r)) return;
    rateHz = std::min(sampleRate / 2.0f, std::max(r, 0.0001f));
    increment = rateHz / sampleRate;
}

float Lfo::value() const {
    float p = phase + phaseOffset;
    if (p >= 1.0f) p -= 1.0f;
    switch (waveform) {
        case Sine: return std::sin(6.2831855f * p);
        // Phase 0 gives -1, 0.25 gives 0, 0.5 gives 1 and 0.75 gives 0 again.
        case Triangle: return 4.0f * std::fabs(p - std::floor(p + 0.5f)) - 1.0f;
        case Saw: return 2.0f * p - 1.0f;
        case Square: return p < 0.5f ? 1.0f : -1.0f;
        default: return 0.0f;
    }
}

}  // namespace qarn::zfx::dsp
