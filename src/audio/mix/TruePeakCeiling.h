#pragma once
// Keeps exported audio under a true-peak ceiling of −1 dBTP: measures the inter-sample peak of a
// planar signal through the shared block walk, derives the one gain that brings it down to the
// ceiling, and applies it. Pure functions, callable from any thread; nothing throws.
//
// A right channel is read and scaled over the left channel's frame count. The list forms take the
// shorter of the two lists as that count, so a short right list is never read past its end.
#include <cstdint>
#include <vector>

namespace qarn::TruePeakCeiling {

inline constexpr double ceilingDbTP = -1.0;
inline constexpr float ceilingLinear = 0.8912509f;  // 10^(−1/20) in single precision

// Linear true peak of both channels; 0 with no samples or when the scanner cannot be made.
float truePeakLinear(const std::vector<float>& left, const std::vector<float>* right);
float truePeakLinear(const float* left, const float* right, int64_t frameCount);
// 20·log10 of the true peak, −70 when it is not above 0.
double truePeakDbTP(const float* left, const float* right, int64_t frameCount);

// ceiling / peak for a positive finite peak above the ceiling; exactly 1 otherwise. Never raises.
float gain(float truePeakLinear);
float gain(const std::vector<float>& left, const std::vector<float>* right);

// Scales in place; a gain of exactly 1 or an empty signal changes nothing.
void apply(float gain, float* left, float* right, int64_t frameCount);
void apply(float gain, std::vector<float>& left, std::vector<float>* right);

struct ChunkedPeaks {
    float truePeak = 0;
    std::vector<float> histogram;  // one linear true peak per chunk
    bool operator==(const ChunkedPeaks&) const = default;
};

// The true peak and the largest block peak of each chunk of `chunkSamples` frames (a block counts
// for the chunk that holds its centre, the last chunk taking any block past the end).
ChunkedPeaks measureChunked(const float* left, const float* right, int64_t frameCount, int64_t chunkSamples);

}  // namespace qarn::TruePeakCeiling
