#include "theory/RhythmPrior.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "model/document/AppConstants.h"

namespace qarn {

namespace {

bool isMultiple(double a, double m) { return std::fmod(a, m) == 0; }

// Base value of one interval of at least 80 ticks; the rows are tried in this order.
double gridValue(double a) {
    if (isMultiple(a, 240) && isMultiple(a, 480)) return 0;  // quarters
    if (isMultiple(a, 240)) return -0.2;                     // odd eighths
    if (isMultiple(a, 160)) return -0.3;                     // eighth triplets
    if (isMultiple(a, 360)) return -0.15;                    // dotted eighths
    if (isMultiple(a, 120)) return -0.5;                     // sixteenths
    if (isMultiple(a, 80)) return -1.0;                      // sixteenth triplets
    return -3;                                               // off the grid
}

}  // namespace

double RulePrior::score(std::span<const double> intervals) const {
    double total = 0;
    int64_t shortRun = 0;
    for (const double a : intervals) {
        if (!(a > 0)) return -1'000'000;
        double value = a < 80 ? -3 : gridValue(a);
        if (a > AppConstants::defaultBarTicks) value -= 0.5;
        if (a < 120) {
            value += -0.8 * double(shortRun);
            ++shortRun;
        } else {
            shortRun = 0;
        }
        total += value;
    }
    return total;
}

namespace TempoPhaseEstimator {

double estimatePhase(std::span<const double> onsetTicks, double gridTicks) {
    if (onsetTicks.empty() || !(gridTicks > 0)) return 0;
    const double g = gridTicks;
    std::vector<double> offsets;
    offsets.reserve(onsetTicks.size());
    for (const double t : onsetTicks) {
        double r = std::fmod(g / 2 + t, g) - g / 2;
        if (r < -g / 2) r += g;
        offsets.push_back(r);
    }
    // A total order, so that a NaN onset cannot break the sort.
    std::sort(offsets.begin(), offsets.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    const std::size_t n = offsets.size();
    return n % 2 == 1 ? offsets[n / 2] : (offsets[n / 2 - 1] + offsets[n / 2]) / 2;
}

std::vector<double> phaseCandidates(std::span<const double> onsetTicks) {
    std::vector<double> out{0};
    if (onsetTicks.empty()) return out;
    for (const double g : {240.0, 160.0, 120.0, 80.0}) {
        const double p = estimatePhase(onsetTicks, g);
        if (std::none_of(out.begin(), out.end(), [&](double c) { return std::fabs(c - p) < 15; })) out.push_back(p);
    }
    return out;
}

}  // namespace TempoPhaseEstimator

}  // namespace qarn
