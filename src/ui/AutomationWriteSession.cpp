/*
 * Gathers automation values into a capped list with one point per tick, ignoring values that are
 * not finite. `record` compares with the value it was last given, `addFinalPoint` with a stored
 * point on the same tick, and both write through `replaceAt`.
 */
#include "ui/AutomationWriteSession.h"

#include <algorithm>
#include <cmath>

namespace qarn {

bool AutomationWriteSession::record(std::uint32_t tick, float value, float threshold) {
    // A NaN would pass every threshold test and land in the lane as a point no player can use.
    if (!std::isfinite(value)) return false;
    bool added = false;
    if (lastValue && std::fabs(*lastValue - value) < threshold) {
        added = false;
    } else if (points.size() >= maxPoints) {
        loggedCap = true;
    } else {
        replaceAt(tick, value);
        added = true;
    }
    lastValue = value;
    lastTick = tick;
    return added;
}

void AutomationWriteSession::addFinalPoint(std::uint32_t tick, float value, float threshold) {
    if (!std::isfinite(value)) return;
    if (points.size() >= maxPoints) return;
    if (!points.empty() && points.back().tick == tick && std::fabs(points.back().value - value) < threshold) return;
    replaceAt(tick, value);
}

// Erasing before appending leaves the newest value on the tick and puts it at the back, where
// `addFinalPoint` looks.
void AutomationWriteSession::replaceAt(std::uint32_t tick, float value) {
    std::erase_if(points, [tick](const AutomationPoint& point) { return point.tick == tick; });
    points.push_back({tick, value, AutomationPoint::Interpolation::linear});
}

}  // namespace qarn
