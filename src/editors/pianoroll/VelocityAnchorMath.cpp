/*
 * Turns an anchor position into one weight per note. The xs are reduced to a span, the anchor to a
 * fraction of it, and the fraction to a band; only outside the uniform band do the weights tilt.
 */
#include "editors/pianoroll/VelocityAnchorMath.h"

#include <algorithm>
#include <cmath>

namespace qarn::VelocityAnchorMath {

namespace {

struct XSpan {
    double min;
    double max;
};

std::optional<XSpan> spanOf(const std::vector<double>& xs) {
    if (xs.size() < 2) return std::nullopt;
    const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
    // Notes that all start together give no span to divide by; the callers then fall back to
    // uniform.
    if (!(*hi - *lo > 0)) return std::nullopt;
    return XSpan{*lo, *hi};
}

}  // namespace

std::optional<double> anchorFraction(const std::vector<double>& xs, double anchorX) {
    const auto span = spanOf(xs);
    if (!span) return std::nullopt;
    return std::clamp((anchorX - span->min) / (span->max - span->min), 0.0, 1.0);
}

VelocityAnchorBand band(const std::vector<double>& xs, double anchorX) {
    const auto f = anchorFraction(xs, anchorX);
    if (!f) return VelocityAnchorBand::uniform;
    // The tolerance keeps an anchor exactly on the band's edge inside it despite rounding.
    if (std::abs(*f - 0.5) <= uniformHalfWidth + 1e-9) return VelocityAnchorBand::uniform;
    return *f < 0.5 ? VelocityAnchorBand::tiltLeft : VelocityAnchorBand::tiltRight;
}

std::vector<double> weights(const std::vector<double>& xs, double anchorX) {
    if (xs.empty()) return {};
    const auto span = spanOf(xs);
    if (!span || band(xs, anchorX) == VelocityAnchorBand::uniform) return std::vector<double>(xs.size(), 1.0);

    const double centre = (span->min + span->max) / 2;
    const double width = span->max - span->min;
    std::vector<double> raw;
    raw.reserve(xs.size());
    for (double x : xs) {
        const double n = (x - centre) * 2 / width;
        // n runs from -1 at the left end to 1 at the right. Mirroring it for a right-hand anchor
        // makes raw 1 at the anchor's end and 0 at the far one.
        const double m = anchorX < centre ? n : -n;
        raw.push_back(1 - (m + 1) * 0.5);
    }
    size_t nearest = 0;
    for (size_t i = 1; i < xs.size(); ++i)
        if (std::abs(xs[i] - anchorX) < std::abs(xs[nearest] - anchorX)) nearest = i;
    // Dividing by this makes the nearest note's weight 1. For xs 0, 50, 100 and anchor 28, raw is
    // 1, 0.5, 0 and the weights become 2, 1, 0.
    const double r = std::max(raw[nearest], 0.05);
    for (double& w : raw) w = std::clamp(w / r, 0.0, 2.0);
    return raw;
}

}  // namespace qarn::VelocityAnchorMath
