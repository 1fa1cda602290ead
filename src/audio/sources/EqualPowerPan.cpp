/*
 * Maps the pan range 0 to 1 onto a quarter turn, whose cosine and sine become two channel factors
 * that are multiplied into a block in place.
 */
#include "audio/sources/EqualPowerPan.h"

#include <cmath>

namespace qarn {

EqualPowerPan EqualPowerPan::at(float pan) noexcept {
    const float angle = pan * 3.1415925f * 0.5f;
    return EqualPowerPan{std::cos(angle), std::sin(angle)};
}

void EqualPowerPan::apply(float* leftSamples, float* rightSamples, std::int64_t frames) const noexcept {
    if (left == 1.0f && right == 1.0f) return;
    for (std::int64_t i = 0; i < frames; ++i) {
        leftSamples[i] *= left;
        rightSamples[i] *= right;
    }
}

}  // namespace qarn
