#pragma once
// Fits at most 16 parametric equaliser bands to a desired curve given as a few (frequency, gain)
// points: one band at a time at the largest remaining error on a fixed logarithmic grid, shaped
// from the width of that error bump and polished by a small pattern search. Deterministic and
// pure; callable from any thread.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "analysis/EQCurveFitting.h"

namespace qarn {

class EQCurveFitter : public EQCurveFitting {
public:
    static constexpr int baseGridSize = 160;
    static constexpr int bandLimit = 16;
    static constexpr float gainLimitDb = 18.0f;
    static constexpr float qFloor = 0.4f;
    static constexpr float lowestHz = 20.0f;
    static constexpr float highestHz = 20000.0f;
    static constexpr float shoulderFactor = 0.708f;
    static constexpr float narrowestOctaves = 1.0f / 32.0f;
    static constexpr float notchFloorDb = -18.0f;

    // `config.maxBands` outside 0…16 is a caller error; it is held to that range.
    FitResult fit(const std::vector<TargetPoint>& target, const Config& config) const override;

    // The 160 grid frequencies, 20 Hz to 20 kHz evenly on a log scale, in 32-bit floats.
    static const std::vector<float>& baseGrid();
    // The base grid plus every positive target frequency clamped to 20…20000 Hz, without exact
    // duplicates, ascending.
    static std::vector<float> grid(const std::vector<TargetPoint>& target);
    // The target interpolated linearly over log2 frequency, held flat beyond its end points.
    static std::vector<float> resample(const std::vector<TargetPoint>& target, const std::vector<float>& freqs);
    // Index and signed value of the largest magnitude, the lowest index on ties.
    static std::optional<std::pair<size_t, float>> maxAbs(const std::vector<float>& values);
    // The summed response in dB, a notch counted no deeper than −18 dB.
    static std::vector<float> evalBands(const std::vector<EQCurveModel::Band>& bands, const std::vector<float>& freqs);
};

}  // namespace qarn
