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

void DelayLine::readLinearBlockFrom(uint32_t start, float* target, int32_t count) const {
    const float delay = std::max(currentDelay_, 1.0f);
    if (delay == std::floor(delay)) {
        // A whole-sample delay reads the stored samples as they are: one or two runs of the ring.
        auto at = (start - static_cast<uint32_t>(delay)) & mask_;
        for (int32_t i = 0; i < count;) {
            const auto run = std::min<int64_t>(count - i, int64_t(mask_) + 1 - at);
            std::copy_n(buffer_.data() + at, run, target + i);
            i += static_cast<int32_t>(run);
            at = 0;
        }
        return;
    }
    // The fraction as each single read rounds it against its own write position.
    for (int32_t i = 0; i < count; ++i) {
        const float p = static_cast<float>((start + static_cast<uint32_t>(i)) & mask_) - delay;
        const float whole = std::floor(p);
        const uint32_t i0 = static_cast<uint32_t>(static_cast<int64_t>(whole)) & mask_;
        const float frac = p - whole;
        const float x0 = buffer_[i0];
        target[i] = x0 + frac * (buffer_[(i0 + 1) & mask_] - x0);
    }
}

void DelayLine::writeBlock(const float* source, int32_t count) {
    for (int32_t i = 0; i < count;) {
        const auto run = std::min<int64_t>(count - i, int64_t(mask_) + 1 - writeIndex_);
        std::copy_n(source + i, run, buffer_.data() + writeIndex_);
        i += static_cast<int32_t>(run);
        writeIndex_ = (writeIndex_ + static_cast<uint32_t>(run)) & mask_;
    }
}

float DelayLine::readCubic() {
    glideDelay();
    uint32_t i1 = 0;
    const float t = positionAt(currentDelay_, i1);
    return cubicAt(i1, t);
}

}  // namespace qarn::zfx::dsp
