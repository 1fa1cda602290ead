#pragma once
// Turns the pointer samples of one freehand automation stroke, which arrive at irregular ticks in
// either direction, into a dense list of points: gaps filled on a fixed tick step, one point per
// tick (the latest drawn), and jitter on the tick just written ignored. A value type used by one
// thread at a time.
#include <cstdint>
#include <vector>

#include "model/mixer/AutomationPoint.h"

namespace qarn::PencilPathCollector {

class Collector {
public:
    explicit Collector(float valueChangeThreshold) : valueChangeThreshold(valueChangeThreshold) {}

    // The smallest change that rewrites the point on the tick written last.
    float valueChangeThreshold;

    // In drawing order until `finish`; ticks may come in any order.
    const std::vector<AutomationPoint>& points() const { return points_; }
    bool isEmpty() const { return points_.empty(); }

    // One pointer sample; the gap from the previous one is filled every `step` ticks (1 for 0).
    void add(uint32_t tick, float value, uint32_t step);
    // Sorted, one point per tick, values clamped to 0...1; kept as the points and returned.
    const std::vector<AutomationPoint>& finish();
    void reset() { points_.clear(); }

private:
    std::vector<AutomationPoint> points_;
};

}  // namespace qarn::PencilPathCollector
