/*
 * Snaps positions to multiples of a grid step, treating a step of zero as no grid.
 */
#include "editors/pianoroll/SnapMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qarn::SnapMath {

double snappedRound(double tick, double step) { return step > 0 ? step * std::round(tick / step) : tick; }

double snappedFloor(double tick, double step) { return step > 0 ? step * std::floor(tick / step) : tick; }

uint32_t snappedRound(uint32_t tick, uint32_t step) {
    if (step == 0) return tick;
    // The sum is widened so it cannot wrap near the top of the range. Tick 7 with step 4 gives 9 /
    // 4 * 4 = 8.
    const uint64_t wide = (static_cast<uint64_t>(tick) + step / 2) / step * step;
    return static_cast<uint32_t>(std::min<uint64_t>(wide, std::numeric_limits<uint32_t>::max()));
}

double crossingSnap(double tick, double step, double& current) {
    if (!(step > 0)) return std::max(tick, 0.0);
    const double lo = step * std::floor(tick / step);
    const double hi = step * std::ceil(tick / step);
    // With step 10 and current 20, a tick of 27 stays at 20, while 31 moves it to 30.
    double r = current < lo ? lo : current > hi ? hi : current;
    r = std::max(r, 0.0);
    current = r;
    return r;
}

}  // namespace qarn::SnapMath
