#pragma once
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
    float sampleRate() const { return sampleRate_; }

    void write(float x) {
        buffer_[writeIndex_] = x;
        writeIndex_ = (writeIndex_ + 1) & mask_;
    }
    // Glides the delay once, then interpolates linearly at the delay (at least 1 sample).
    float readLinear();
    // As readLinear, with a four-point cubic interpolation.
    float readCubic();
    // The cubic read at `delay` samples (at least 1) from the write position, leaving the line's own
    // delays alone: for taps and modulated reads that each keep their distance.
    float readCubicAt(float delay) const;

    // The largest delay the line holds on its own: the whole part of `maxDelay` as prepare takes it.
    static constexpr float kLargestDelay = 134217728.0f;

private:
    void glideDelay();
    float positionAt(float delay, uint32_t& index) const;
    float cubicAt(uint32_t i1, float t) const;

    std::vector<float> buffer_ = std::vector<float>(8, 0.0f);
    float sampleRate_ = 44100.0f;
    uint32_t mask_ = 7;
    uint32_t writeIndex_ = 0;
    float currentDelay_ = 0.0f;
    float targetDelay_ = 0.0f;
};

}  // namespace qarn::zfx::dsp
