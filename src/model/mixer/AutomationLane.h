#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/mixer/AutomationPoint.h"
#include "model/mixer/AutomationTarget.h"
#include "platform/UUID.h"

namespace qarn {

using Json = nlohmann::json;

// One breakpoint curve driving one target of a track or of the master. The point list is kept in
// canonical form (strictly ascending ticks, values inside the target's domain) by the operations
// below; the record itself and decoding take points as given.
struct AutomationLane {
    UUID id = UUID::random();
    AutomationTarget target;
    std::vector<AutomationPoint> points;
    bool isMuted = false;
    std::int64_t colorIndex = 0;

    // Most points `interpolateGapPoints` makes for one gap.
    static constexpr std::uint64_t maxGapPoints = 100000;

    // Values clamped into the domain, one point per tick (the last given wins), ascending.
    static std::vector<AutomationPoint> normalized(std::span<const AutomationPoint> points,
                                                   AutomationValueDomain domain);

    // Replaces the stretch of `existing` spanned by `fresh` (its lowest to highest tick,
    // inclusive) with `fresh`, then normalises.
    static std::vector<AutomationPoint> mergedBySpanReplacement(std::span<const AutomationPoint> existing,
                                                                std::span<const AutomationPoint> fresh,
                                                                AutomationValueDomain domain);

    // The point on `tick`: a stored point as is, or a linear point on the line between its
    // neighbours; nothing outside the list's span.
    static std::optional<AutomationPoint> interpolate(std::uint32_t tick, std::span<const AutomationPoint> along);

    // Linear points every `step` ticks strictly between the two points' ticks (in either order),
    // on the straight line between their values. Empty when nothing fits; nothing (a refusal) when
    // more than maxGapPoints would be made.
    static std::optional<std::vector<AutomationPoint>> interpolateGapPoints(const AutomationPoint& start,
                                                                            const AutomationPoint& end,
                                                                            std::uint32_t step);

    // All five keys, all required when reading; points are taken as stored.
    Json toJson() const;
    static AutomationLane fromJson(const Json& json, const std::string& path = {});

    bool operator==(const AutomationLane&) const = default;
};

}  // namespace qarn
