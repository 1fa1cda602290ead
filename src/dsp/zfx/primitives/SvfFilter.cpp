/*
 * Turns frequency and Q into the filter's g and k.
 */
#include "dsp/zfx/primitives/SvfFilter.h"

#include <algorithm>
#include <cmath>

namespace qarn::zfx::dsp {

void SvfFilter::setFreqAndQ(float freq, float q) {
    if (std::isnan(freq) || std::isnan(q)) return;
    // The tangent has its pole at half the sample rate.
    freq = std::clamp(freq, 10.0f, std::max(10.0f, 0.49f * sampleRate));
    setTuning(std::tan(3.1415927f * freq / sampleRate), q <= 0.0001f ? 10000.0f : 1.0f / q);
}

}  // namespace qarn::zfx::dsp
