#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "model/catalogue/LayerPreset.h"
#include "model/catalogue/StackMacro.h"

namespace qarn {

using Json = nlohmann::json;

// The playable content of a track preset without its catalogue data.
struct PresetPayload {
    std::vector<LayerPreset> layers;
    std::vector<StackMacro> macros;
    float parentVolumeDb = 0;
    float parentPanPos = 0;

    PresetPayload() = default;
    PresetPayload(std::vector<LayerPreset> layers, std::vector<StackMacro> macros, float parentVolumeDb,
                  float parentPanPos)
        : layers(std::move(layers)), macros(std::move(macros)), parentVolumeDb(parentVolumeDb),
          parentPanPos(parentPanPos) {}

    // All four keys required and always written.
    Json toJson() const;
    static PresetPayload fromJson(const Json& json, const std::string& path = {});

    bool operator==(const PresetPayload&) const = default;
};

}  // namespace qarn
