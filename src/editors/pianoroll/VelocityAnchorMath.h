#pragma once
// Where a velocity-lane drag was anchored among the bars of the notes it changes, and the weight
// each note's change gets from that. Pure; callable from any thread.
#include <cstdint>
#include <optional>
#include <vector>

namespace qarn {

enum class VelocityAnchorBand : uint8_t { uniform, tiltLeft, tiltRight };

namespace VelocityAnchorMath {

// Half the width of the middle of the span (as a fraction of it) where every note changes alike.
inline constexpr double uniformHalfWidth = 0.2;

// Where `anchorX` lies between the leftmost and the rightmost x, clamped to 0...1; none for fewer
// than two xs or a span of 0.
std::optional<double> anchorFraction(const std::vector<double>& xs, double anchorX);
VelocityAnchorBand band(const std::vector<double>& xs, double anchorX);
// One weight per x, in the same order: 1 for the note nearest the anchor, falling linearly toward
// the far end of the span, rising up to 2 toward the anchor's end; all 1 in the uniform band.
std::vector<double> weights(const std::vector<double>& xs, double anchorX);

}  // namespace VelocityAnchorMath
}  // namespace qarn
