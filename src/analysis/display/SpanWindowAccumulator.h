#pragma once
// A matrix builder fed a whole render that analyses only what lies from `windowStart` on: blocks
// before it are skipped without a copy, the block that crosses it is cut. With `windowStart` a
// multiple of the hop, its columns line up with those of the whole song. Render thread, one
// owner, no lock.
#include <cstdint>

#include "analysis/display/RenderMatrixAccumulator.h"

namespace qarn {

class SpanWindowAccumulator {
public:
    // `capacityFrames`: the samples expected after the window start, sized ahead.
    SpanWindowAccumulator(double sampleRate, std::int64_t windowStartSample, std::int64_t capacityFrames = 0);

    void append(const float* left, const float* right, std::int64_t frames) noexcept;
    // The columns so far; the duration counts only the samples from the window start on.
    TimeFrequencyMatrix finish(double sampleRate) const { return acc_.finish(sampleRate); }

    std::int64_t windowStart() const { return windowStart_; }
    std::int64_t consumed() const { return consumed_; }

private:
    RenderMatrixAccumulator acc_;
    std::int64_t windowStart_;
    std::int64_t consumed_ = 0;
};

}  // namespace qarn
