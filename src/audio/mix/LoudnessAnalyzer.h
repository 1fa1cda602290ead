#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "audio/mix/KWeightBiquad.h"

namespace qarn {

// Loudness of a mono or stereo buffer of float samples: K-weighted, gated integrated loudness
// (BS.1770), the 3 s short-term series (EBU Tech 3341), the loudness range (EBU Tech 3342 but for
// its relative gate, see `lra`), the sample peak and the fourfold oversampled true peak. The live
// meter, the offline mixdown and the export ceiling measure with these same operations.
//
// Every operation is a pure function, callable from any thread. `left` and `right` point at
// `frameCount` samples each; `right` is null for mono. Non-finite samples count as silence, so no
// figure is ever NaN or infinite. Anything that cannot be measured reads −70 (LUFS or dBTP).
namespace LoudnessAnalyzer {

inline constexpr double floorValue = -70.0;

struct Result {
    double integratedLUFS = floorValue;
    float samplePeak = 0.0f;
    float truePeak = 0.0f;

    // 20·log10(truePeak) in dBTP, or −70 when there is no peak.
    double truePeakDb() const;
    bool operator==(const Result&) const = default;
};

struct BiquadCoefficients {
    double b0, b1, b2, a1, a2;
    bool operator==(const BiquadCoefficients&) const = default;
};

struct KWeighting {
    BiquadCoefficients shelf;
    BiquadCoefficients highpass;
    bool operator==(const KWeighting&) const = default;
};

// The published table at exactly 48000 Hz; the bilinear transform with prewarping at any other
// rate (the high-pass numerator stays 1, −2, 1).
KWeighting kWeightCoefficients(double sampleRate);
// A section of `coefficients` at rest.
KWeightBiquad biquad(const BiquadCoefficients& coefficients);

// The 100 ms sub-block length: sampleRate·0.1 rounded half away from zero, at least 1. Nothing for
// a rate that is not positive and finite.
std::optional<int64_t> subblockLength(double sampleRate);

// K-weighted energy (yL² + yR²) summed over each complete 100 ms sub-block, in one continuous
// filter pass; a trailing partial sub-block is dropped.
std::vector<double> kWeightedSubblockSums(const float* left, const float* right, int64_t frameCount, double sampleRate);

// Gated integrated loudness in LUFS: 400 ms blocks at a 100 ms hop, absolute gate −70 LUFS,
// relative gate −10 LU, both strict.
double integratedLufs(const float* left, const float* right, int64_t frameCount, double sampleRate);
// The same from sub-block sums of `subblockLength` samples each.
double integratedLufs(const std::vector<double>& subblockSums, int64_t subblockLength);

// Short-term loudness every 100 ms: value i covers sub-blocks i ... i + 29; empty under 3 s.
std::vector<double> shortTermSeries(const float* left, const float* right, int64_t frameCount, double sampleRate);
std::vector<double> shortTermSeries(const std::vector<double>& subblockSums, int64_t subblockLength);

// Linear interpolation between closest ranks; p in [0, 1]; 0 for no values.
double percentile(std::vector<double> values, double p);

// Loudness range in LU: short-term values above −70, then those above the arithmetic mean of
// their LUFS values minus 20 (Tech 3342 takes the energy mean here; this one is deliberate, the
// figures of the mix rubric rest on it), then percentile 0.95 minus percentile 0.10.
double lra(const std::vector<double>& fromShortTerm);

// Linear true peak over both channels by the shared block walk; `onRegion(h + 4096, block peak)`
// after each block. 0 for no frames or when the scanner cannot be made.
float truePeak(const float* left, const float* right, int64_t frameCount,
               const std::function<void(int64_t, float)>& onRegion = {});

// Integrated loudness, sample peak and true peak; a given finite `precomputedTruePeak` is taken as
// it is, even below the sample peak.
Result analyze(const float* left, const float* right, int64_t frameCount, double sampleRate,
               std::optional<float> precomputedTruePeak = std::nullopt);
// The same over lists; a right list shorter than the left one limits the measurement to its length.
Result analyze(const std::vector<float>& left, const std::vector<float>* right, double sampleRate);

}  // namespace LoudnessAnalyzer

}  // namespace qarn
