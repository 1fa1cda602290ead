/*
 * Finds the pair of points around a tick by bisection and evaluates the segment between them, once
 * ticks at or beyond the ends of the list have been dealt with.
 */
#include "model/mixer/AutomationSampler.h"

namespace qarn {

std::optional<float> AutomationSampler::sample(std::span<const AutomationPoint> points, std::uint32_t tick,
                                               bool holdsEndpointsOutside) noexcept {
    if (points.empty()) return std::nullopt;
    if (tick <= points.front().tick) {
        if (holdsEndpointsOutside) return points.front().value;
        return std::nullopt;
    }
    if (tick >= points.back().tick) {
        if (holdsEndpointsOutside) return points.back().value;
        return std::nullopt;
    }
    // From here the list has at least two points, and points[lo].tick <= tick < points[hi].tick
    // holds through the loop. In an ascending list, a tick on a stored point therefore ends with
    // that point as a.
    size_t lo = 0;
    size_t hi = points.size() - 1;
    while (lo + 1 < hi) {
        const size_t mid = (lo + hi) / 2;
        if (tick < points[mid].tick) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    const AutomationPoint& a = points[lo];
    const AutomationPoint& b = points[hi];
    if (a.interpolation == AutomationPoint::Interpolation::step || !(a.tick < b.tick)) return a.value;
    // Signed differences: a lane decoded out of order may put the tick before `a`.
    const float t = static_cast<float>(static_cast<std::int64_t>(tick) - a.tick) /
                    static_cast<float>(static_cast<std::int64_t>(b.tick) - a.tick);
    // Halfway from 0.2 to 0.6, t = 0.5 gives 0.4.
    return a.value + (b.value - a.value) * t;
}

}  // namespace qarn
