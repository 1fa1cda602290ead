#pragma once
// Tells a click on the waveform (seek) from a drag that selects a time range.
#include <variant>

#include "editors/pianoroll/Point.h"

namespace qarn {

struct WaveformSelectionDrag {
    static constexpr double clickTolerance = 2;

    struct Click {
        double seekSec = 0;
        bool operator==(const Click&) const = default;
    };
    // A closed range of times, lower first.
    struct Range {
        double lower = 0;
        double upper = 0;
        bool operator==(const Range&) const = default;
    };
    using EndOutcome = std::variant<Click, Range>;

    Point startPoint;

    explicit WaveformSelectionDrag(Point startPoint) : startPoint(startPoint) {}

    static Range range(double anchorSec, double nowSec);
    // A click at `nowSec` when the pointer ended less than `tolerance` from where it started.
    EndOutcome end(Point endPoint, double anchorSec, double nowSec, double tolerance) const;
};

}  // namespace qarn
