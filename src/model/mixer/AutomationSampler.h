#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "model/mixer/AutomationPoint.h"

namespace qarn {

// Reads a lane's value at a tick during playback and offline rendering. Runs on the render
// thread: no allocation, no locks, a logarithmic number of comparisons.
struct AutomationSampler {
    // Nothing for an empty list. At or before the first point (at or after the last), that
    // point's value when `holdsEndpointsOutside`, else nothing. Inside, the value of the segment
    // that holds the tick: held for a step point, on the line for a linear one.
    static std::optional<float> sample(std::span<const AutomationPoint> points, std::uint32_t tick,
                                       bool holdsEndpointsOutside) noexcept;
};

}  // namespace qarn
