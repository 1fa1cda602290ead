/*
 * Rasterizes a pointer stroke into the velocity curve, one entry per column, by linear
 * interpolation between the clamped end points. The paint overloads work on a copy of the
 * effective curve and build a new response from it, so the given response is untouched.
 */
#include "model/layers/VelocityCurvePainter.h"

#include <algorithm>
#include <cmath>

namespace qarn {

bool VelocityCurvePainter::apply(std::int64_t fromColumn, std::int64_t fromValue, std::int64_t toColumn,
                                 std::int64_t toValue, std::vector<std::uint8_t>& curve) {
    // The loop below indexes the curve without further checks, so the length must be settled
    // first.
    if (curve.size() != VelocityResponse::curveLength) return false;
    const std::int64_t c0 = std::clamp<std::int64_t>(fromColumn, 0, 126);
    const std::int64_t c1 = std::clamp<std::int64_t>(toColumn, 0, 126);
    const std::int64_t v0 = std::clamp<std::int64_t>(fromValue, 1, 127);
    const std::int64_t v1 = std::clamp<std::int64_t>(toValue, 1, 127);
    bool changed = false;
    for (std::int64_t column = std::min(c0, c1); column <= std::max(c0, c1); ++column) {
        // A stroke within one column takes the end value; interpolating there would divide by
        // zero.
        std::int64_t value = v1;
        if (c0 != c1) {
            // `t` runs from 0 at c0 to 1 at c1 even for a leftward stroke, as both differences
            // change sign. From column 10, value 20 to column 14, value 100, column 11 gets 20 +
            // 80 * 0.25 = 40.
            const double t = static_cast<double>(column - c0) / static_cast<double>(c1 - c0);
            value = std::clamp<std::int64_t>(
                static_cast<std::int64_t>(std::round(static_cast<double>(v0) + static_cast<double>(v1 - v0) * t)), 1,
                127);
        }
        auto& entry = curve[static_cast<std::size_t>(column)];
        if (entry != value) {
            entry = static_cast<std::uint8_t>(value);
            changed = true;
        }
    }
    return changed;
}

VelocityResponse VelocityCurvePainter::paint(const VelocityResponse& response, std::int64_t column,
                                             std::int64_t value) {
    // A single point is a stroke whose two ends coincide.
    return paint(response, column, value, column, value);
}

VelocityResponse VelocityCurvePainter::paint(const VelocityResponse& response, std::int64_t fromColumn,
                                             std::int64_t fromValue, std::int64_t toColumn, std::int64_t toValue) {
    std::vector<std::uint8_t> curve = response.effectiveCurve();
    apply(fromColumn, fromValue, toColumn, toValue, curve);
    return VelocityResponse(std::move(curve), response.keyTilt);
}

}  // namespace qarn
