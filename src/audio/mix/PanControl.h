#pragma once
#include <cmath>

#include "foundation/LockedBox.h"

namespace qarn {

// A source's normalised pan: 0 hard left, 0.5 the centre, 1 hard right. A document pan of
// −100…100 maps to it as (pan + 100) / 200. Sources apply it with the equal-power law
// (EqualPowerPan).
class PanControl {
public:
    // Clamped to 0…1; NaN stores 0.
    void set(float pan) {
        const float stored = std::isnan(pan) ? 0.0f : pan < 0.0f ? 0.0f : pan > 1.0f ? 1.0f : pan;
        box.withLock([stored](float& value) { value = stored; });
    }
    // Any thread, the render thread included.
    float value() noexcept {
        return box.withLock([](float value) { return value; });
    }

    LockedBox<float> box{0.5f};
};

}  // namespace qarn
