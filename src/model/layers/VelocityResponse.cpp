/*
 * Turns a played note and velocity into an output velocity: the drawn curve first, then a shift
 * that grows with the key's distance from the pivot, rounded and clamped once at the end. The
 * constructor brings curve and tilt into canonical form, which lookup relies on for its indexing.
 * The static map assumes none of that and checks curve length, velocity and tilt itself.
 */
#include "model/layers/VelocityResponse.h"

#include <algorithm>
#include <cmath>

namespace qarn {

const std::vector<std::uint8_t>& VelocityResponse::identityCurve() {
    static const std::vector<std::uint8_t> identity = [] {
        std::vector<std::uint8_t> curve(curveLength);
        for (std::size_t i = 0; i < curveLength; ++i) curve[i] = static_cast<std::uint8_t>(i + 1);
        return curve;
    }();
    return identity;
}

const VelocityResponse& VelocityResponse::none() {
    static const VelocityResponse response;
    return response;
}

VelocityResponse::VelocityResponse(std::optional<std::vector<std::uint8_t>> curve, double keyTilt)
    : keyTilt(clampKeyTilt(keyTilt)), curve_(normalizedCurve(std::move(curve))) {}

std::optional<std::vector<std::uint8_t>> VelocityResponse::normalizedCurve(
    std::optional<std::vector<std::uint8_t>> curve) {
    if (!curve || curve->size() != curveLength) return std::nullopt;
    for (std::uint8_t& entry : *curve) entry = std::clamp<std::uint8_t>(entry, 1, 127);
    // Compared after clamping, so a curve that starts with 0 and then runs 2, 3, ..., 127 also
    // becomes absent.
    if (*curve == identityCurve()) return std::nullopt;
    return curve;
}

double VelocityResponse::clampKeyTilt(double tilt) {
    // std::clamp would let NaN through, and an infinite tilt counts as none, not as a full one.
    if (!std::isfinite(tilt)) return 0;
    return std::clamp(tilt, keyTiltRange.lower, keyTiltRange.upper);
}

std::uint8_t VelocityResponse::clampVelocity(std::int64_t velocity) {
    return static_cast<std::uint8_t>(std::clamp(velocity, velocityRange.lower, velocityRange.upper));
}

std::uint8_t VelocityResponse::lookup(std::int64_t velocity) const {
    const std::uint8_t v = clampVelocity(velocity);
    // v is at least 1, so v - 1 stays within 0...126.
    return curve_ ? (*curve_)[v - 1] : v;
}

std::uint8_t VelocityResponse::map(std::uint8_t note, std::uint8_t velocity,
                                   const std::optional<std::vector<std::uint8_t>>& curve, double keyTilt) noexcept {
    double v = std::clamp<int>(velocity, 1, 127);
    if (curve && curve->size() == curveLength) v = (*curve)[static_cast<std::size_t>(v) - 1];
    double tilt = 0;
    if (std::isfinite(keyTilt)) {
        const double distance = std::clamp((note - keyTiltPivot) / keyTiltSemitoneSpan, -1.0, 1.0);
        const double k = std::clamp(keyTilt, keyTiltRange.lower, keyTiltRange.upper);
        // With tilt 0.5, note 90 gives 0.5 * 16 = 8, so velocity 100 becomes 108; note 30 gives -8
        // and 92.
        tilt = distance * (k * keyTiltVelocitySpan);
    }
    return static_cast<std::uint8_t>(std::clamp(std::round(v + tilt), 1.0, 127.0));
}

std::uint8_t VelocityResponse::mappedVelocity(std::uint8_t note, std::uint8_t velocity) const noexcept {
    return map(note, velocity, curve_, keyTilt);
}

std::size_t VelocityResponse::hashValue() const {
    auto combine = [](std::size_t seed, std::size_t value) {
        return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
    };
    std::size_t h = combine(0, curve_.has_value());
    if (curve_) {
        h = combine(h, curve_->size());
        for (std::uint8_t entry : *curve_) h = combine(h, entry);
    }
    return combine(h, std::hash<double>{}(keyTilt + 0.0));  // 0 and -0 hash alike
}

}  // namespace qarn
