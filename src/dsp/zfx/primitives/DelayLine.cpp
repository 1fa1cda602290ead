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

float DelayLine::positionAt(float delay, uint32_t& index) const {
    const float p = static_cast<float>(writeIndex_) - std::max(delay, 1.0f);
    const float whole = std::floor(p);
    index = static_cast<uint32_t>(static_cast<int64_t>(whole)) & mask_;
    return p - whole;
}

// Once a step is too small to change the delay in single precision (under about half a sample
// for delays above 8192 samples), the glide lands on the target instead of stopping short of it.
void DelayLine::glideDelay() {
    const float next = currentDelay_ + 0.001f * (targetDelay_ - currentDelay_);
    currentDelay_ = next == currentDelay_ ? targetDelay_ : next;
}

float DelayLine::readLinear() {
    glideDelay();
    uint32_t i0 = 0;
    const float frac = positionAt(currentDelay_, i0);
    const float x0 = buffer_[i0];
    const float x1 = buffer_[(i0 + 1) & mask_];
    return x0 + frac * (x1 - x0);
}

float DelayLine::cubicAt(uint32_t i1, float t) const {
    const float x0 = buffer_[(i1 - 1) & mask_];
    const float x1 = buffer_[i1];
    const float x2 = buffer_[(i1 + 1) & mask_];
    const float x3 = buffer_[(i1 + 2) & mask_];
    return 0.5f * ((-x0 + 3 * x1 - 3 * x2 + x3) * t * t * t + (2 * x0 - 5 * x1 + 4 * x2 - x3) * t * t + (x2 - x0) * t +
                   2 * x1);
}

float DelayLine::readCubic() {
    glideDelay();
    uint32_t i1 = 0;
    const float t = positionAt(currentDelay_, i1);
    return cubicAt(i1, t);
}

float DelayLine::readCubicAt(float delay) const {
    uint32_t i1 = 0;
    const float t = positionAt(delay, i1);
    return cubicAt(i1, t);
}

}  // namespace qarn::zfx::dsp
