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

void HalfBandFilter::pushBlock(const float* in, int32_t count, int32_t step, int32_t phase, float* out) {
    // The history and a run of new samples in one line: window i starts at line[i]. The run is
    // even, so the phase of an index is the same in every run.
    constexpr int32_t kRun = 256;
    const int32_t t = taps_;
    const int32_t centre = (t - 1) / 2;
    float line[kMaxTaps - 1 + kRun];
    float sums[kRun];
    for (int32_t done = 0; done < count;) {
        const int32_t n = std::min(kRun, count - done);
        std::copy_n(hist_.data() + pos_ + 1, t - 1, line);
        std::copy_n(in + done, n, line + t - 1);
        const int32_t outputs = step == 1 ? n : (n - phase + 1) / 2;
        // Output m's window starts at line[phase + m * step]; each output's sum runs over the taps in
        // the order evaluate() takes them.
        const float* first = line + phase;
        if (step == 1) {
            for (int32_t m = 0; m < outputs; ++m) sums[m] = 0.0f;
            for (int32_t k = 0; k < centre; ++k) {
                const float hk = h_[static_cast<std::size_t>(k)];
                const float* a = first + k;
                const float* b = first + (t - 1 - k);
                for (int32_t m = 0; m < outputs; ++m) sums[m] += hk * (a[m] + b[m]);
            }
            const float hc = h_[static_cast<std::size_t>(centre)];
            for (int32_t m = 0; m < outputs; ++m) out[m] = sums[m] + hc * first[centre + m];
        } else {
            for (int32_t m = 0; m < outputs; ++m) sums[m] = 0.0f;
            for (int32_t k = 0; k < centre; ++k) {
                const float hk = h_[static_cast<std::size_t>(k)];
                const float* a = first + k;
                const float* b = first + (t - 1 - k);
                for (int32_t m = 0; m < outputs; ++m) sums[m] += hk * (a[2 * m] + b[2 * m]);
            }
            const float hc = h_[static_cast<std::size_t>(centre)];
            for (int32_t m = 0; m < outputs; ++m) out[m] = sums[m] + hc * first[centre + 2 * m];
        }
        out += outputs;
        // The last window becomes the history, oldest first, in both copies.
        std::copy_n(line + n - 1, t, hist_.data());
        std::copy_n(line + n - 1, t, hist_.data() + t);
        pos_ = 0;
        done += n;
    }
}

void HalfBandFilter::clear() {
    hist_.fill(0.0f);
    pos_ = 0;
}

}  // namespace qarn::zfx::dsp
