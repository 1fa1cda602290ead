#pragma once
#include <vector>

namespace qarn {

// Band levels smoothed over time: fast towards a louder target, slow towards a quieter one.
struct SpectrumBallistics {
    double attackTau = 0.05;  // seconds
    double releaseTau = 0.8;  // seconds
    std::vector<float> values;

    // Moves each value towards its target by 1 − e^(−dt / tau). An empty target changes nothing; a
    // target of another length replaces the values as they are; dt ≤ 0 keeps them.
    const std::vector<float>& step(const std::vector<float>& target, double dt);
};

}  // namespace qarn
