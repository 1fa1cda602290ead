#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qarn::zfx::dsp {

// A power-of-two ring of samples with fractional reads; the read delay glides toward its target.
// Reads measure from the write position: a module reads before or after writing the new sample as
// its algorithm needs.
class DelayLine {
public:
    // Sizes the line to the smallest power of two not below the whole part of `maxDelay` + 8
    // samples, clears it, and sets both delays to `maxDelay`. Allocates: control side only.
    void prepare(float sampleRate, float maxDelay);
    void clear();

    // Limited to 0 ... mask - 3 samples.
    void setDelay(float samples);
    // As setDelay, and the current delay jumps there without a glide.
    void jumpToDelay(float samples) {
        setDelay(samples);
        currentDelay_ = targetDelay_;
    }
    float currentDelay() const { return currentDelay_; }
    float targetDelay() const { return targetDelay_; }
    std::size_t size() const { return buffer_.size(); }
    // The ring itself, for readers that place several fixed taps at once: sample d back from the
    // write position is data()[(writeIndex() - d) & mask()].
    const float* data() const { return buffer_.data(); }
    uint32_t mask() const { return mask_; }
    uint32_t writeIndex() const { return writeIndex_; }
    float sampleRate() const { return sampleRate_; }

    void write(float x) {
        buffer_[writeIndex_] = x;
        writeIndex_ = (writeIndex_ + 1) & mask_;
    }
    // Glides the delay once, then interpolates linearly at the delay (at least 1 sample).
    float readLinear() {
        glideDelay();
        uint32_t i0 = 0;
        const float frac = positionAt(currentDelay_, i0);
        const float x0 = buffer_[i0];
        const float x1 = buffer_[(i0 + 1) & mask_];
        return x0 + frac * (x1 - x0);
    }
    // As readLinear, with a four-point cubic interpolation.
    float readCubic();

    // Block access once the glide has settled: the samples of the next `count` steps that only
    // read samples written before the first of them.
    bool settled() const { return currentDelay_ == targetDelay_; }
    // The most steps a readLinearBlock can cover: the whole part of the delay, at least 1.
    int32_t blockReach() const { return static_cast<int32_t>(std::max(currentDelay_, 1.0f)); }
    // What `count` (at most blockReach()) readLinear calls, each followed by a write, would return
    // with the glide settled; the writes follow with writeBlock.
    void readLinearBlock(float* target, int32_t count) const { readLinearBlockFrom(writeIndex_, target, count); }
    // As readLinearBlock, for reads made when the write position was `start`, `start` + 1 ...: for
    // a line written a run ahead of its reads, whose reads must then stay behind each one's write.
    void readLinearBlockFrom(uint32_t start, float* target, int32_t count) const;
    // `count` writes in a row.
    void writeBlock(const float* source, int32_t count);
    // The cubic read at `delay` samples (at least 1) from the write position, leaving the line's own
    // delays alone: for taps and modulated reads that each keep their distance.
    float readCubicAt(float delay) const {
        uint32_t i1 = 0;
        const float t = positionAt(delay, i1);
        return cubicAt(i1, t);
    }

    // The largest delay the line holds on its own: the whole part of `maxDelay` as prepare takes it.
    static constexpr float kLargestDelay = 134217728.0f;

private:
    // Once a step is too small to change the delay in single precision (under about half a sample
    // for delays above 8192 samples), the glide lands on the target instead of stopping short of it.
    // Reads take any delay below one sample as one: a glide toward such a target lands there once it
    // passes one, rather than creeping toward zero for seconds.
    void glideDelay() {
        const float next = currentDelay_ + 0.001f * (targetDelay_ - currentDelay_);
        currentDelay_ = next == currentDelay_ || (next <= 1.0f && targetDelay_ <= 1.0f) ? targetDelay_ : next;
    }
    float positionAt(float delay, uint32_t& index) const {
        const float p = static_cast<float>(writeIndex_) - std::max(delay, 1.0f);
        const float whole = std::floor(p);
        index = static_cast<uint32_t>(static_cast<int64_t>(whole)) & mask_;
        return p - whole;
    }
    float cubicAt(uint32_t i1, float t) const {
        const float x0 = buffer_[(i1 - 1) & mask_];
        const float x1 = buffer_[i1];
        const float x2 = buffer_[(i1 + 1) & mask_];
        const float x3 = buffer_[(i1 + 2) & mask_];
        return 0.5f * ((-x0 + 3 * x1 - 3 * x2 + x3) * t * t * t + (2 * x0 - 5 * x1 + 4 * x2 - x3) * t * t +
                       (x2 - x0) * t + 2 * x1);
    }

    std::vector<float> buffer_ = std::vector<float>(8, 0.0f);
    float sampleRate_ = 44100.0f;
    uint32_t mask_ = 7;
    uint32_t writeIndex_ = 0;
    float currentDelay_ = 0.0f;
    float targetDelay_ = 0.0f;
};

}  // namespace qarn::zfx::dsp
