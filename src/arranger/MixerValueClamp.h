#pragma once
#include <algorithm>
#include <cmath>

namespace qarn {

// Mixer values (dB levels, sends, pans) within their range; a value that is not a number takes
// the lower bound.
inline float clampedMixValue(float value, float low, float high) {
    if (std::isnan(value)) return low;
    return std::clamp(value, low, high);
}

}  // namespace qarn
