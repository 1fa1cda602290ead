#pragma once
// The equaliser curve fitter as the shape-to-equaliser planner calls it: a desired curve in, at
// most `maxBands` parametric bands and the worst remaining deviation out. The mix-analysis fitter
// implements it; tests give a fake.
#include <cstdint>
#include <vector>

#include "model/mixer/EQCurveModel.h"

namespace qarn {

class EQCurveFitting {
public:
    struct TargetPoint {
        float freq = 0;
        float gainDb = 0;
        bool operator==(const TargetPoint&) const = default;
    };
    struct Config {
        float toleranceDb = 1.0f;
        int64_t maxBands = 16;
        float maxQ = 12.0f;
        float notchDepthDb = 12.0f;
        bool operator==(const Config&) const = default;
    };
    struct FitResult {
        std::vector<EQCurveModel::Band> bands;
        float maxResidualDb = 0;
        bool operator==(const FitResult&) const = default;
    };

    virtual ~EQCurveFitting() = default;
    virtual FitResult fit(const std::vector<TargetPoint>& target, const Config& config) const = 0;
};

}  // namespace qarn
