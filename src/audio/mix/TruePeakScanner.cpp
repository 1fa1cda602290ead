#include "audio/mix/TruePeakScanner.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qarn {

namespace true_peak_detail {

// Eight running maxima let the compiler keep them in one vector register.
[[gnu::always_inline]] inline float largestMagnitude(const float* values, int count) {
    float lanes[8] = {};
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int lane = 0; lane < 8; ++lane) {
            const float magnitude = std::fabs(values[i + lane]);
            lanes[lane] = lanes[lane] < magnitude ? magnitude : lanes[lane];
        }
    }
    float largest = 0.0f;
    for (; i < count; ++i) largest = std::max(largest, std::fabs(values[i]));
    for (float lane : lanes) largest = std::max(largest, lane);
    return largest;
}

// Inlined, the copy of a block below runs as vector operations.
[[gnu::always_inline]] inline bool isFiniteSample(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u;
}

}  // namespace true_peak_detail

std::unique_ptr<TruePeakScanner> TruePeakScanner::create() {
    auto forward = FFT::make(blockSize);
    auto inverse = FFT::make(oversampledSize);
    if (!forward || !inverse) return nullptr;
    return std::unique_ptr<TruePeakScanner>(new TruePeakScanner(std::move(forward), std::move(inverse)));
}

TruePeakScanner::TruePeakScanner(std::unique_ptr<FFT> forward, std::unique_ptr<FFT> inverse)
    : forward_(std::move(forward)), inverse_(std::move(inverse)), input_(blockSize, 0.0f),
      realPadded_(oversampledSize / 2, 0.0f), imagPadded_(oversampledSize / 2, 0.0f), out_(oversampledSize, 0.0f) {}

float TruePeakScanner::scan(const float* block, int /*count*/) {
    for (int i = 0; i < blockSize; ++i) input_[i] = true_peak_detail::isFiniteSample(block[i]) ? block[i] : 0.0f;
    // Sums of samples this large would overflow the transforms; scaling by a power of two is exact.
    constexpr float scaleDown = 0x1p-64f, scaleUp = 0x1p64f;
    const bool huge = true_peak_detail::largestMagnitude(input_.data(), blockSize) > 1e29f;
    if (huge)
        for (float& value : input_) value *= scaleDown;

    // The block's packed spectrum lands straight in the low bins of the extended one; every bin
    // above 4096 stays zero from construction, since nothing else writes there.
    constexpr int nyquist = blockSize / 2;
    forward_->forward(input_.data(), realPadded_.data(), imagPadded_.data());
    // The Nyquist value goes half to +4096 and half to −4096, as ideal band-limited
    // interpolation has it; put whole into both, content at half the rate would read doubled.
    realPadded_[nyquist] = 0.5f * imagPadded_[0];
    imagPadded_[nyquist] = 0.0f;
    imagPadded_[0] = 0.0f;
    inverse_->inverse(realPadded_.data(), imagPadded_.data(), out_.data());

    // The forward transform doubles and the inverse is unscaled: 2·8192 in all.
    constexpr int first = 4 * guard;
    constexpr int last = oversampledSize - 4 * guard;
    float blockPeak = true_peak_detail::largestMagnitude(out_.data() + first, last - first) * (1.0f / 16384.0f);
    if (huge) blockPeak = std::min(double(blockPeak) * double(scaleUp), double(FLT_MAX));
    peak_ = std::max(peak_, blockPeak);
    return blockPeak;
}

}  // namespace qarn
