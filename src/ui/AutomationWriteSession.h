#pragma once
// The points of one pass of writing automation by moving a control while the transport plays.
// Samples are thinned by a change threshold, kept to one point per tick and capped, so a still or
// fast-sampled control cannot flood the lane; the caller writes `points` into the lane afterwards.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/mixer/AutomationPoint.h"

namespace qarn {

struct AutomationWriteSession {
    static constexpr float volumeChangeThresholdDb = 0.05f;     // lanes in decibels
    static constexpr float normalizedChangeThreshold = 0.005f;  // lanes normalised to 0...1
    static constexpr std::size_t maxPoints = 5000;

    std::vector<AutomationPoint> points;
    // The previous sample, whether or not it made a point.
    std::optional<float> lastValue;
    std::optional<std::uint32_t> lastTick;
    // A sample was refused because the pass is full.
    bool loggedCap = false;

    // True when a point was added. The threshold compares with the previous sample, not the last
    // point: a control creeping by less than it on every sample adds nothing. A value that is not
    // finite is refused and leaves the session as it was.
    bool record(std::uint32_t tick, float value, float threshold);
    // The value at the end of the pass, unless it would repeat the last point.
    void addFinalPoint(std::uint32_t tick, float value, float threshold);

    bool operator==(const AutomationWriteSession&) const = default;

private:
    void replaceAt(std::uint32_t tick, float value);
};

}  // namespace qarn
