/*
 * Builds the stroke in drawing order, so that the back of the list is the sample the next gap is
 * measured from. Each new sample first fills that gap by linear interpolation and then replaces
 * its own tick; `finish` puts the list into lane form.
 */
#include "theory/PencilPathCollector.h"

#include <algorithm>
#include <cmath>

#include "model/mixer/AutomationLane.h"

namespace qarn::PencilPathCollector {

void Collector::add(uint32_t tick, float value, uint32_t step) {
    if (!points_.empty() && points_.back().tick != tick) {
        // Held in 64 bits so that `k += stride` cannot wrap near the top of the tick range.
        const uint64_t stride = step == 0 ? 1 : step;
        const AutomationPoint last = points_.back();
        const uint32_t lo = std::min(tick, last.tick);
        const uint32_t hi = std::max(tick, last.tick);
        // Values are paired with ticks, not with drawing order, so leftward strokes interpolate
        // correctly. From tick 100 at 0 to tick 40 at 0.6 with a step of 24, the fills are 64 at
        // 0.36 and 88 at 0.12.
        const float loValue = tick < last.tick ? value : last.value;
        const float hiValue = tick < last.tick ? last.value : value;
        const uint64_t span = hi - lo;
        if (stride < span) {
            // The fill ticks replace whatever was drawn on them before; they never meet each other.
            std::erase_if(points_, [&](const AutomationPoint& p) {
                return p.tick > lo && p.tick < hi && (p.tick - lo) % stride == 0;
            });
            for (uint64_t k = stride; k < span; k += stride) {
                const auto fraction = static_cast<float>(static_cast<double>(k) / static_cast<double>(span));
                points_.push_back(AutomationPoint{static_cast<uint32_t>(lo + k),
                                                  loValue + (hiValue - loValue) * fraction,
                                                  AutomationPoint::Interpolation::linear});
            }
        }
    }
    if (!points_.empty() && points_.back().tick == tick &&
        std::abs(points_.back().value - value) < valueChangeThreshold)
        return;
    std::erase_if(points_, [&](const AutomationPoint& p) { return p.tick == tick; });
    points_.push_back(AutomationPoint{tick, value, AutomationPoint::Interpolation::linear});
}

const std::vector<AutomationPoint>& Collector::finish() {
    points_ = AutomationLane::normalized(points_, AutomationValueDomain::normalized01);
    return points_;
}

}  // namespace qarn::PencilPathCollector
