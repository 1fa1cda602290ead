/*
 * Measures the inter-sample peak of one or two channels, turns it into a single gain and scales
 * the samples by it. One gain serves both channels, which keeps their balance. The list forms work
 * out a shared frame count and forward to the pointer forms.
 */
#include "audio/mix/TruePeakCeiling.h"

#include <algorithm>
#include <cmath>

#include "audio/mix/TruePeakWalk.h"

namespace qarn {

namespace true_peak_ceiling_detail {

int64_t sharedFrameCount(const std::vector<float>& left, const std::vector<float>* right) {
    const size_t frames = right ? std::min(left.size(), right->size()) : left.size();
    return static_cast<int64_t>(frames);
}

}  // namespace true_peak_ceiling_detail

float TruePeakCeiling::truePeakLinear(const float* left, const float* right, int64_t frameCount) {
    if (frameCount <= 0 || !left) return 0.0f;
    // A walk that yields no value reads as silence, and gain then leaves the signal unchanged.
    return TruePeakWalk::run(left, right, frameCount).value_or(0.0f);
}

float TruePeakCeiling::truePeakLinear(const std::vector<float>& left, const std::vector<float>* right) {
    return truePeakLinear(left.data(), right ? right->data() : nullptr,
                          true_peak_ceiling_detail::sharedFrameCount(left, right));
}

double TruePeakCeiling::truePeakDbTP(const float* left, const float* right, int64_t frameCount) {
    const float peak = truePeakLinear(left, right, frameCount);
    // The logarithm of 0 is minus infinity, hence the fixed value for silence; a peak of 0.5 gives
    // about −6.02.
    return peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -70.0;
}

float TruePeakCeiling::gain(float truePeakLinear) {
    // Written as a negated comparison; infinity and NaN are caught by the finite test, so no zero
    // or NaN gain can result.
    if (!std::isfinite(truePeakLinear) || !(truePeakLinear > 0.0f)) return 1.0f;
    // A peak of 2.0 gives about 0.4456, while 0.8 is under the ceiling and gives 1.
    return truePeakLinear > ceilingLinear ? ceilingLinear / truePeakLinear : 1.0f;
}

float TruePeakCeiling::gain(const std::vector<float>& left, const std::vector<float>* right) {
    return gain(truePeakLinear(left, right));
}

void TruePeakCeiling::apply(float gain, float* left, float* right, int64_t frameCount) {
    if (gain == 1.0f || frameCount < 1 || !left) return;
    const auto count = static_cast<size_t>(frameCount);
    for (size_t i = 0; i < count; ++i) left[i] *= gain;
    if (!right) return;
    for (size_t i = 0; i < count; ++i) right[i] *= gain;
}

void TruePeakCeiling::apply(float gain, std::vector<float>& left, std::vector<float>* right) {
    apply(gain, left.data(), right ? right->data() : nullptr, true_peak_ceiling_detail::sharedFrameCount(left, right));
}

TruePeakCeiling::ChunkedPeaks TruePeakCeiling::measureChunked(const float* left, const float* right, int64_t frameCount,
                                                              int64_t chunkSamples) {
    if (frameCount < 1 || chunkSamples < 1 || !left) return {};
    ChunkedPeaks result;
    // Rounds up so that a partial last chunk gets its own entry: 10000 frames in chunks of 4096
    // make 3.
    const int64_t entries = (frameCount + chunkSamples - 1) / chunkSamples;
    result.histogram.assign(static_cast<size_t>(entries), 0.0f);
    auto& histogram = result.histogram;
    const auto peak = TruePeakWalk::run(left, right, frameCount, [&](int64_t h, float blockPeak) {
        // With those 3 entries, h = 0 lands in chunk 1, and h = 8192 would give 3, which is
        // clamped to 2.
        const int64_t chunk = std::clamp<int64_t>((h + 4096) / chunkSamples, 0, entries - 1);
        auto& entry = histogram[static_cast<size_t>(chunk)];
        // Entries start at 0 and only grow; a chunk that no block is counted for stays at 0.
        entry = std::max(entry, std::max(blockPeak, 0.0f));
    });
    result.truePeak = peak.value_or(0.0f);
    return result;
}

}  // namespace qarn
