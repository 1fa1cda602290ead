/*
 * Supplies the height limits of track rows by kind and forces heights into them, stored and
 * fallback heights alike.
 */
#include "model/settings/TrackRowHeightPolicy.h"

#include <cmath>

namespace qarn {

double TrackRowHeightPolicy::defaultHeight(TrackRowHeightKind) { return 56; }

double TrackRowHeightPolicy::minHeight(TrackRowHeightKind kind) {
    switch (kind) {
        case TrackRowHeightKind::midiTrack: return 24;
        case TrackRowHeightKind::audioTrack: return 28;
        case TrackRowHeightKind::fxBus: return 40;
        case TrackRowHeightKind::master: return 46;
    }
    // Reached only by a value outside the enumeration.
    return 24;
}

double TrackRowHeightPolicy::clamp(TrackRowHeightKind kind, double height) {
    double h = height;
    const double low = minHeight(kind);
    // Both comparisons below are false for NaN, so it would pass through them unchanged.
    // Infinities need no such case: they end at the minimum or at maxHeight.
    if (std::isnan(h)) return low;  // never hand a row an unusable height
    if (h <= low) h = low;
    if (h > maxHeight) h = maxHeight;
    return h;
}

double TrackRowHeightPolicy::resolvedHeight(std::optional<double> stored, TrackRowHeightKind kind, double fallback) {
    return clamp(kind, stored.value_or(fallback));
}

}  // namespace qarn
