#include "dsp/zfx/primitives/DelayLine.h"

#include <algorithm>
#include <cmath>

namespace qarn::zfx::dsp {

void DelayLine::prepare(float sampleRate, float maxDelay) {
    sampleRate_ = sampleRate;
    // Not a number or below zero reads as 0; beyond the largest line as the largest.
    if (!(maxDelay >= 0.0f)) maxDelay = 0.0f;
    maxDelay = std::min(maxDelay, kLargestDelay);
    const auto needed = static_cast<uint32_t>(maxDelay) + 8u;
    uint32_t size = 8;
    while (size < needed) size <<= 1;
    buffer_.assign(size, 0.0f);
    mask_ = size - 1;
    writeIndex_ = 0;
    currentDelay_ = targetDelay_ = maxDelay;
}

void DelayLine::clear() {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    writeIndex_ = 0;
}

void DelayLine::setDelay(float samples) {
    if (std::isnan(samples)) return;
    targetDelay_ = std::clamp(samples, 0.0f, static_cast<float>(mask_ - 3));
}

float DelayLine::readCubic() {
    glideDelay();
    uint32_t i1 = 0;
    const float t = positionAt(currentDelay_, i1);
    return cubicAt(i1, t);
}

}  // namespace qarn::zfx::dsp
