/*
 * Converts a breakpoint and its interpolation kind to and from JSON, with the kind stored by name
 * so that the stored text does not depend on the enum's numbering.
 */
#include "model/mixer/AutomationPoint.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

std::string_view toString(AutomationPoint::Interpolation interpolation) {
    return interpolation == AutomationPoint::Interpolation::step ? "step" : "linear";
}

// The match is exact and case-sensitive; other text gives nothing, and AutomationPoint::fromJson
// hands this function to requireEnum as its parser.
template <>
std::optional<AutomationPoint::Interpolation> fromString<AutomationPoint::Interpolation>(std::string_view text) {
    if (text == "linear") return AutomationPoint::Interpolation::linear;
    if (text == "step") return AutomationPoint::Interpolation::step;
    return std::nullopt;
}

Json AutomationPoint::toJson() const {
    Json j = Json::object();
    j["tick"] = tick;
    j["value"] = json::fromFloat(value);
    j["interpolation"] = std::string(toString(interpolation));
    return j;
}

AutomationPoint AutomationPoint::fromJson(const Json& json, const std::string& path) {
    const JsonReader r(json, path);
    AutomationPoint point;
    point.tick = r.require<std::uint32_t>("tick");
    point.value = r.require<float>("value");
    point.interpolation = r.requireEnum<Interpolation>("interpolation", fromString<Interpolation>);
    return point;
}

}  // namespace qarn
