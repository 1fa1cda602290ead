/*
 * Converts between fader travel, decibels and linear gain, and formats a level for display. db and
 * position walk the same breakpoints in opposite directions, so the curve must rise in both
 * columns.
 */
#include "model/mixer/FaderScale.h"

#include <cmath>
#include <cstdio>

namespace qarn {

float FaderScale::clamped(float db) {
    const float v = db >= floorDb ? db : floorDb;
    return v < maxDb ? v : maxDb;
}

float FaderScale::db(float at) {
    const float p = at >= 0 ? (at < 1 ? at : 1.0f) : 0.0f;
    for (size_t i = 0; i + 1 < curve.size(); ++i) {
        const Breakpoint& lo = curve[i];
        const Breakpoint& hi = curve[i + 1];
        // The first segment reaching p is used: 0.12 lies halfway from 0.04 to 0.2, giving -55 dB.
        if (hi.position >= p && hi.position - lo.position > 0) {
            return lo.db + (p - lo.position) / (hi.position - lo.position) * (hi.db - lo.db);
        }
    }
    return maxDb;
}

float FaderScale::position(float ofDb) {
    const float d = ofDb >= floorDb ? (ofDb < maxDb ? ofDb : maxDb) : floorDb;
    for (size_t i = 0; i + 1 < curve.size(); ++i) {
        const Breakpoint& lo = curve[i];
        const Breakpoint& hi = curve[i + 1];
        // For -20 dB, halfway from -40 to 0, this gives 0.475.
        if (hi.db >= d && hi.db - lo.db > 0) {
            return lo.position + (d - lo.db) / (hi.db - lo.db) * (hi.position - lo.position);
        }
    }
    return 1;
}

float FaderScale::amplitude(float forDb) {
    if (forDb <= floorDb) return 0;
    return std::pow(10.0f, forDb / 20.0f);
}

std::string FaderScale::display(float db) {
    // This cutoff is higher than the one in amplitude: -60 dB shows as infinity but still has a
    // gain of 0.001.
    if (db <= aiMinDb) return "-\u221E";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(db));
    return buffer;
}

}  // namespace qarn
