#pragma once
// Sound sources for the mixer's tests: they write known signals and ignore everything else.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/sources/SilentSource.h"

namespace qarn::testing {

// Silence, counting its renders.
class QuietSource : public SilentSource {
public:
    void renderQuantum(float* left, float* right, std::int64_t frames) override {
        renders.fetch_add(1, std::memory_order_relaxed);
        SilentSource::renderQuantum(left, right, frames);
    }

    std::atomic<long> renders{0};
};

// Writes the same value into every frame of each channel.
class ConstantSource : public QuietSource {
public:
    ConstantSource(float left, float right) : left_(left), right_(right) {}
    void renderQuantum(float* left, float* right, std::int64_t frames) override {
        renders.fetch_add(1, std::memory_order_relaxed);
        for (std::int64_t i = 0; i < frames; ++i) {
            left[i] = left_;
            right[i] = right_;
        }
    }

private:
    float left_, right_;
};

// Deterministic noise at a level: two sources made with the same seed play the same signal.
class NoiseSource : public QuietSource {
public:
    NoiseSource(std::uint32_t seed, float level) : state_(seed | 1u), level_(level) {}
    void renderQuantum(float* left, float* right, std::int64_t frames) override {
        renders.fetch_add(1, std::memory_order_relaxed);
        for (std::int64_t i = 0; i < frames; ++i) {
            left[i] = next();
            right[i] = next();
        }
    }

private:
    float next() {
        state_ = state_ * 1664525u + 1013904223u;
        return level_ * (static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f);
    }
    std::uint32_t state_;
    float level_;
};

}  // namespace qarn::testing
