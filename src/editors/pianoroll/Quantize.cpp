/*
 * Blends between a tick and its rounded grid line: 110 on a grid of 120 at strength 0.5 gives 115.
 */
#include "editors/pianoroll/Quantize.h"

#include <algorithm>
#include <cmath>

namespace qarn::Quantize {

double quantized(double tick, double grid, double strength) {
    // The negated test also catches a NaN grid.
    if (!(grid > 0)) return tick;
    const double s = std::clamp(strength, 0.0, 1.0);
    return tick + (grid * std::round(tick / grid) - tick) * s;
}

}  // namespace qarn::Quantize
