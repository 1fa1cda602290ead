#pragma once
#include <cstdint>

namespace qarn {

// The sound sources' pan law: left × cos(p × 3.1415925 × 0.5), right × sin(p × 3.1415925 × 0.5) in
// single precision, p from 0 (hard left) over 0.5 (centre, 0.70710683 and 0.70710677) to 1 (hard
// right). 3.1415925 is one unit in the last place below single-precision π, so hard right leaves
// the left channel at about 7.5e-8 rather than 0.
struct EqualPowerPan {
    float left = 1;
    float right = 1;

    static EqualPowerPan at(float pan) noexcept;

    // Render thread: scales the block in place; skipped only when both factors are exactly 1.
    void apply(float* leftSamples, float* rightSamples, std::int64_t frames) const noexcept;
};

}  // namespace qarn
