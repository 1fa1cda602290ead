#pragma once
#include <array>
#include <cstdint>

namespace qarn::zfx::dsp {

// A windowed-sinc half-band FIR over a circular history. Each sample is stored twice, a tap count
// apart, so the taps read one contiguous run without wrapping.
class HalfBandFilter {
public:
    static constexpr int32_t kMaxTaps = 23;

    // Limited to 3 ... kMaxTaps and made odd (rounded down); clears the history.
    void setTapCount(int32_t taps);
    int32_t tapCount() const { return taps_; }
    // Fills the coefficients for the tap count, normalised to a sum of 1.
    void designHalfBand();
    void clear();

    float coefficient(int32_t index) const { return h_[static_cast<std::size_t>(index)]; }

    // Writes a sample at the position and moves the position on by one.
    void push(float x) {
        hist_[static_cast<std::size_t>(pos_)] = x;
        hist_[static_cast<std::size_t>(pos_ + taps_)] = x;
        pos_ = pos_ + 1 == taps_ ? 0 : pos_ + 1;
    }
    // The filter over the history, the newest sample being the one pushed last. One multiply per
    // symmetric pair of taps. The next position to write holds the oldest sample, so coefficient k
    // meets the sample k steps after it and the pairs are truly symmetric in time: the delay is
    // exactly (taps - 1) / 2 samples.
    float evaluate() const {
        const int32_t t = taps_;
        const int32_t centre = (t - 1) / 2;
        const float* x = hist_.data() + pos_;
        const float* h = h_.data();
        float sum = 0.0f;
        for (int32_t k = 0; k < centre; ++k) sum += h[k] * (x[k] + x[t - 1 - k]);
        return sum + h[centre] * x[centre];
    }
    // Pushes `count` samples and, after each push whose index i (from 0) has i % step == phase,
    // writes the filter's value to the next place of `out`: the very same sums as push and
    // evaluate one at a time, computed for many outputs at once. `step` is 1 or 2, `phase` below it.
    void pushBlock(const float* in, int32_t count, int32_t step, int32_t phase, float* out);

private:
    int32_t taps_ = 11;
    std::array<float, kMaxTaps> h_{};
    std::array<float, 2 * kMaxTaps> hist_{};
    int32_t pos_ = 0;
};

}  // namespace qarn::zfx::dsp
