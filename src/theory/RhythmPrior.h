#pragma once
// How plausible inter-onset intervals are, and where the beat grid of a take starts: the musical
// knowledge of the grid decoder. Ticks are 480 per quarter note. Pure; any thread.
#include <span>
#include <vector>

namespace qarn {

class RhythmPrior {
public:
    virtual ~RhythmPrior() = default;
    // Higher is more plausible; the decoder's transition cost is its negation.
    virtual double score(std::span<const double> intervals) const = 0;
};

// Quarters cost nothing, finer and odder values more; intervals below 80 ticks, runs of
// intervals below 120 and intervals over a 4/4 bar cost extra; an interval that is not positive
// ends the score at -1 000 000.
class RulePrior final : public RhythmPrior {
public:
    double score(std::span<const double> intervals) const override;
};

namespace TempoPhaseEstimator {

// The median distance of the onsets to their nearest line of a grid of `gridTicks`, wrapped into
// [-g/2, g/2); 0 for no onsets or a grid that is not positive.
double estimatePhase(std::span<const double> onsetTicks, double gridTicks);
// 0, then the estimates for eighths, eighth triplets, sixteenths and sixteenth triplets that lie
// at least 15 ticks from every earlier candidate.
std::vector<double> phaseCandidates(std::span<const double> onsetTicks);

}  // namespace TempoPhaseEstimator

}  // namespace qarn
