/*
 * Decides at release by straight-line pointer distance alone; the times play no part in the
 * choice, and a distance equal to the tolerance already counts as a drag.
 */
#include "editors/audio/WaveformSelectionDrag.h"

#include <algorithm>
#include <cmath>

namespace qarn {

WaveformSelectionDrag::Range WaveformSelectionDrag::range(double anchorSec, double nowSec) {
    // Dragging back from 5 s to 2 s gives 2...5.
    return {std::min(anchorSec, nowSec), std::max(anchorSec, nowSec)};
}

WaveformSelectionDrag::EndOutcome WaveformSelectionDrag::end(Point endPoint, double anchorSec, double nowSec,
                                                             double tolerance) const {
    if (std::hypot(endPoint.x - startPoint.x, endPoint.y - startPoint.y) < tolerance) return Click{nowSec};
    return range(anchorSec, nowSec);
}

}  // namespace qarn
