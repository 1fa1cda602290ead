#pragma once

namespace qarn {

// One displayed meter channel: the bar, the peak-hold marker, and until when the marker holds.
struct MeterBallisticsState {
    float displayDB = -160.0f;
    float holdDB = -160.0f;
    double holdUntil = 0.0;  // seconds
    bool operator==(const MeterBallisticsState&) const = default;
};

// The arithmetic of a level meter: instant attack, a fall of 20 dB/s, a peak marker held 1.5 s.
namespace MeterBallistics {

inline constexpr float floorDB = -60.0f;        // the bottom of the scale
inline constexpr float belowFloorDB = -160.0f;  // silence
inline constexpr float fallDBPerSec = 20.0f;
inline constexpr double holdSec = 1.5;

// 20 · log10(linear), or belowFloorDB for 0 or less.
float linearToDB(float linear);
// The bar's fraction of the scale, 0…1.
float fraction(float db);
// The state after `dt` seconds ending at `now`, with the latest linear peak.
MeterBallisticsState step(const MeterBallisticsState& state, float targetLinear, double dt, double now);
// Whether further steps would still change what is shown (the hold time alone does not count).
bool isUnsettled(const MeterBallisticsState& state, float targetLinear);

}  // namespace MeterBallistics

}  // namespace qarn
