#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/mixer/EffectParamMap.h"
#include "model/mixer/PluginFormat.h"

namespace qarn {

using Json = nlohmann::json;

// A hosted Audio Unit or VST3 effect inside an effect slot: which plug-in, the values of its
// parameters by catalogue key, and its own opaque saved state.
struct ExternalEffectRef {
    PluginFormat format = PluginFormat::vst3;
    std::string fingerprint;
    EffectParamMap params;
    std::optional<std::vector<std::uint8_t>> stateBlob;
    std::string pluginVersion;
    std::string displayName;
    std::string manufacturerName;

    // "stateBlob" (Base64) is written only when present and may be missing or null when read; the
    // other six keys are required.
    Json toJson() const;
    static ExternalEffectRef fromJson(const Json& json, const std::string& path = {});

    bool operator==(const ExternalEffectRef& other) const;
};

}  // namespace qarn
