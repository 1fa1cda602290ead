#include "dsp/zfx/primitives/HalfBandFilter.h"

#include <algorithm>
#include <cmath>

namespace qarn::zfx::dsp {

void HalfBandFilter::setTapCount(int32_t taps) {
    taps = std::clamp(taps, 3, kMaxTaps);
    if (taps % 2 == 0) --taps;
    taps_ = taps;
    clear();
}

void HalfBandFilter::designHalfBand() {
    const int32_t centre = (taps_ - 1) / 2;
    float sum = 0.0f;
    for (int32_t i = 0; i < taps_; ++i) {
        const int32_t m = i - centre;
        const float h = m == 0 ? 0.5f
                               : std::sin(static_cast<float>(m) * 1.5707964f) / (static_cast<float>(m) * 3.1415927f);
        const float w = 0.5f - 0.5f * std::cos(6.2831855f * static_cast<float>(i) / static_cast<float>(taps_ - 1));
        h_[static_cast<std::size_t>(i)] = h * w;
        sum += h * w;
    }
    for (int32_t i = 0; i < taps_; ++i) h_[static_cast<std::size_t>(i)] /= sum;
    for (int32_t i = taps_; i < kMaxTaps; ++i) h_[static_cast<std::size_t>(i)] = 0.0f;
}

void HalfBandFilter::clear() {
    hist_.fill(0.0f);
    pos_ = 0;
}

}  // namespace qarn::zfx::dsp
