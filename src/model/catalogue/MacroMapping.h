#pragma once
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "platform/UUID.h"

namespace qarn {

using Json = nlohmann::json;

// One parameter a macro drives. Data only: nothing evaluates macros.
struct MacroMapping {
    UUID layerID = UUID::random();
    std::string target;
    float minValue = 0;
    float maxValue = 1;
    std::optional<std::string> curve;

    MacroMapping() = default;
    MacroMapping(UUID layerID, std::string target, float minValue, float maxValue, std::optional<std::string> curve)
        : layerID(layerID), target(std::move(target)), minValue(minValue), maxValue(maxValue), curve(std::move(curve)) {
    }

    // Every key lenient (a missing "layerID" is a new UUID); "curve" written only when present.
    Json toJson() const;
    static MacroMapping fromJson(const Json& json, const std::string& path = {});

    bool operator==(const MacroMapping& other) const;
};

}  // namespace qarn
