#pragma once
#include <cmath>

#include "foundation/LockedBox.h"

namespace qarn {

// A linear gain that the control side sets and the render side reads, one copy under the box's
// lock per access (a source's output gain, the offline renderer's master gain).
class GainControl {
public:
    static constexpr float kMin = 0.0f;
    static constexpr float kMax = 2.0f;

    // Clamped to 0…2; NaN stores 0, so it never reaches a sum.
    void set(float gain) {
        const float stored = std::isnan(gain) ? kMin : gain < kMin ? kMin : gain > kMax ? kMax : gain;
        box.withLock([stored](float& value) { value = stored; });
    }
    // Any thread, the render thread included.
    float value() noexcept {
        return box.withLock([](float value) { return value; });
    }

    LockedBox<float> box{1.0f};
};

}  // namespace qarn
