#pragma once

namespace qarn {

// One second-order section of the K-weighting filter: coefficients with a0 = 1 and the two state
// words of transposed direct form II. The live loudness meter keeps a shelf and a high-pass
// section per channel, filled from `LoudnessAnalyzer::kWeightCoefficients` and starting at rest.
struct KWeightBiquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double z1 = 0.0, z2 = 0.0;

    double process(double x) {
        const double y = b0 * x + z1;
        z1 = z2 + b1 * x - a1 * y;
        z2 = b2 * x - a2 * y;
        return y;
    }

    bool operator==(const KWeightBiquad&) const = default;
};

}  // namespace qarn
