/*
 * Eases stored levels exponentially towards a target, picking the rate for each band by whether it
 * rises or falls.
 */
#include "audio/mix/SpectrumBallistics.h"

#include <cmath>

namespace qarn {

const std::vector<float>& SpectrumBallistics::step(const std::vector<float>& target, double dt) {
    if (target.empty()) return values;
    if (target.size() != values.size()) {
        values = target;
        return values;
    }
    if (!(dt > 0)) return values;
    // A dt of 0.05 s with the default taus gives about 0.63 here and 0.06 for release.
    const auto attack = static_cast<float>(1.0 - std::exp(-dt / attackTau));
    const auto release = static_cast<float>(1.0 - std::exp(-dt / releaseTau));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float current = values[i];
        values[i] = current + (target[i] - current) * (current < target[i] ? attack : release);
    }
    return values;
}

}  // namespace qarn
