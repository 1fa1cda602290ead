#pragma once
#include <array>
#include <cstdint>

namespace qarn::zfx::dsp {

// A windowed-sinc half-band FIR over a circular history. The history is kept twice over, so the
// taps read one contiguous run from the oldest sample instead of wrapping per tap.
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
    // The filter over the history, the newest sample being the one pushed last.
    float evaluate() const;

private:
    int32_t taps_ = 11;
    std::array<float, kMaxTaps> h_{};
    std::array<float, 2 * kMaxTaps> hist_{};
    int32_t pos_ = 0;
};

}  // namespace qarn::zfx::dsp
