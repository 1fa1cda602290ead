/*
 * Turns target values into eased display values, using two maps keyed by control: the last target
 * seen and the glide in flight. A request remembers its target, then bends the running glide,
 * starts one or returns the target as it is. Positions come from the clock on each request, so the
 * per-frame step moves nothing; it retires glides that have run their time and decides whether
 * frames are still needed.
 */
#include "ui/ValueGlideCore.h"

#include <cmath>
#include <vector>

#include "platform/MonotonicClock.h"

namespace qarn {

ValueGlideCore::ValueGlideCore() : clock([] { return MonotonicClock::seconds(); }) {}

float ValueGlideCore::easedValue(const Glide& glide, double now) {
    float p = static_cast<float>((now - glide.start) / duration);
    if (!(p > 0)) p = 0;  // NaN too
    if (p > 1) p = 1;
    const float rest = 1.0f - p;
    // Halfway through, rest is 0.5, so 1 - 0.125 = 0.875 of the distance is already covered.
    return glide.from + (glide.to - glide.from) * (1.0f - rest * rest * rest);
}

float ValueGlideCore::glide(const std::string& key, float target, float range) {
    const double now = clock();
    const auto last = lastTarget_.find(key);
    const float previous = last != lastTarget_.end() ? last->second : target;
    lastTarget_[key] = target;
    const float span = std::fabs(range);

    if (const auto running = active_.find(key); running != active_.end()) {
        Glide& current = running->second;
        // A new target restarts the full duration from the value shown now, so the control does
        // not jump; differences up to 0.1 % of the span leave the running glide alone.
        if (std::fabs(target - current.to) > span * 0.001f) current = Glide{easedValue(current, now), target, now};
        return easedValue(current, now);
    }
    // With a range of 100, a step from 10 to 15 glides, while 10 to 13 shows at once.
    const float change = std::fabs(target - previous);
    // Not comparable (NaN on either side): show the target as it is.
    if (!(change >= span * jumpThreshold)) return target;
    const Glide started{previous, target, now};
    active_[key] = started;
    beginDriving();
    return easedValue(started, now);
}

void ValueGlideCore::cancel(const std::string& key) {
    if (const auto running = active_.find(key); running != active_.end()) {
        lastTarget_[key] = running->second.to;
        active_.erase(running);
    }
    if (active_.empty()) endDriving();
}

void ValueGlideCore::snap(const std::string& key, float target) {
    active_.erase(key);
    lastTarget_[key] = target;
    if (active_.empty()) endDriving();
}

void ValueGlideCore::advanceFrame() {
    const double now = clock();
    for (auto it = active_.begin(); it != active_.end();) {
        if (now - it->second.start >= duration) {
            lastTarget_[it->first] = it->second.to;
            it = active_.erase(it);
        } else {
            ++it;
        }
    }
    if (!active_.empty()) {
        if (onFrame) onFrame();
    } else {
        endDriving();
    }
}

}  // namespace qarn
