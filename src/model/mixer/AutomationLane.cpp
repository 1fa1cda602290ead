/*
 * Brings automation point lists into canonical form, fills in values between points and converts a
 * lane to and from JSON. mergedBySpanReplacement just drops and appends points, then leaves order,
 * duplicates and clamping to normalized. interpolate expects a list that is already ascending,
 * while interpolateGapPoints takes its two points in either order. fromJson does not call
 * normalized, so a decoded list may need that step before interpolate can read it.
 */
#include "model/mixer/AutomationLane.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "model/mixer/MixerJson.h"
#include "platform/Json.h"

namespace qarn {

std::vector<AutomationPoint> AutomationLane::normalized(std::span<const AutomationPoint> points,
                                                        AutomationValueDomain domain) {
    std::vector<AutomationPoint> sorted(points.begin(), points.end());
    // Stable: among points on one tick the input order survives, so the last one given wins.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const AutomationPoint& a, const AutomationPoint& b) { return a.tick < b.tick; });
    std::vector<AutomationPoint> out;
    out.reserve(sorted.size());
    for (const AutomationPoint& p : sorted) {
        AutomationPoint clamped{p.tick, clamp(domain, p.value), p.interpolation};
        // Equal ticks are neighbours after the sort, so comparing with the last kept point is
        // enough: values 0.2 then 0.7 on tick 10 leave 0.7.
        if (!out.empty() && out.back().tick == p.tick) {
            out.back() = clamped;
        } else {
            out.push_back(clamped);
        }
    }
    return out;
}

std::vector<AutomationPoint> AutomationLane::mergedBySpanReplacement(std::span<const AutomationPoint> existing,
                                                                     std::span<const AutomationPoint> fresh,
                                                                     AutomationValueDomain domain) {
    // An empty list has no minimum or maximum to dereference below; the existing points are still
    // normalised.
    if (fresh.empty()) return normalized(existing, domain);
    const auto [minIt, maxIt] = std::minmax_element(
        fresh.begin(), fresh.end(), [](const AutomationPoint& a, const AutomationPoint& b) { return a.tick < b.tick; });
    const std::uint32_t lo = minIt->tick;
    const std::uint32_t hi = maxIt->tick;
    std::vector<AutomationPoint> merged;
    merged.reserve(existing.size() + fresh.size());
    for (const AutomationPoint& p : existing) {
        // Both ends count as replaced: with existing ticks 0, 10, 20, 30 and fresh ticks 10 and
        // 25, just 0 and 30 survive.
        if (p.tick < lo || p.tick > hi) merged.push_back(p);
    }
    merged.insert(merged.end(), fresh.begin(), fresh.end());
    return normalized(merged, domain);
}

std::optional<AutomationPoint> AutomationLane::interpolate(std::uint32_t tick, std::span<const AutomationPoint> along) {
    if (along.empty() || tick < along.front().tick || tick > along.back().tick) return std::nullopt;
    // Exact hits come first so that a stored point keeps its own interpolation kind; the segment
    // search below makes linear points.
    for (const AutomationPoint& p : along) {
        if (p.tick == tick) return p;
    }
    for (size_t i = 0; i + 1 < along.size(); ++i) {
        const AutomationPoint& a = along[i];
        const AutomationPoint& b = along[i + 1];
        if (a.tick < tick && tick < b.tick) {
            // The strict bounds above keep both unsigned differences positive. Between ticks 100
            // and 200 with values 0 and 1, tick 150 gives r = 0.5 and value 0.5.
            const float r = static_cast<float>(tick - a.tick) / static_cast<float>(b.tick - a.tick);
            return AutomationPoint{tick, a.value + (b.value - a.value) * r, AutomationPoint::Interpolation::linear};
        }
    }
    return std::nullopt;
}

std::optional<std::vector<AutomationPoint>> AutomationLane::interpolateGapPoints(const AutomationPoint& start,
                                                                                 const AutomationPoint& end,
                                                                                 std::uint32_t step) {
    std::vector<AutomationPoint> out;
    // This is an empty list, not a refusal; a zero step must be caught before it divides.
    if (start.tick == end.tick || step == 0) return out;
    const bool ascending = start.tick < end.tick;
    const AutomationPoint& low = ascending ? start : end;
    const AutomationPoint& high = ascending ? end : start;
    // 64-bit throughout: lo + k * step must not wrap at 2^32.
    const std::uint64_t lo = low.tick;
    const std::uint64_t hi = high.tick;
    if (lo + step >= hi) return out;
    // The - 1 keeps a point from landing on hi: from 0 to 100 by 25 this is 99 / 25 = 3, giving
    // 25, 50 and 75.
    const std::uint64_t count = (hi - lo - 1) / step;
    // Checked before reserving, so a refused request allocates no points.
    if (count > maxGapPoints) return std::nullopt;
    out.reserve(static_cast<size_t>(count));
    const float vlo = low.value;
    const float vhi = high.value;
    const double span = static_cast<double>(hi - lo);
    for (std::uint64_t k = 1; k <= count; ++k) {
        const std::uint64_t t = lo + k * step;
        const float r = static_cast<float>(static_cast<double>(t - lo) / span);
        // t is below hi, which came from a 32-bit tick, so the narrowing loses nothing.
        out.push_back({static_cast<std::uint32_t>(t), vlo + (vhi - vlo) * r, AutomationPoint::Interpolation::linear});
    }
    return out;
}

Json AutomationLane::toJson() const {
    Json j = Json::object();
    j["id"] = id.string();
    j["target"] = target.toJson();
    Json list = Json::array();
    for (const AutomationPoint& p : points) list.push_back(p.toJson());
    j["points"] = std::move(list);
    j["isMuted"] = isMuted;
    j["colorIndex"] = colorIndex;
    return j;
}

AutomationLane AutomationLane::fromJson(const Json& json, const std::string& path) {
    const JsonReader r(json, path);
    AutomationLane lane;
    lane.id = mixer_json::requireUUID(r, "id");
    lane.target = AutomationTarget::fromJson(r.require<Json>("target"), r.pathOf("target"));
    lane.points = r.objects(
        "points", [](const JsonReader& p) { return AutomationPoint::fromJson(p.json(), p.path()); },
        /*required=*/true);
    lane.isMuted = r.require<bool>("isMuted");
    lane.colorIndex = r.require<std::int64_t>("colorIndex");
    return lane;
}

}  // namespace qarn
