/*
 * Converts the playable content of a preset to and from JSON.
 */
#include "model/catalogue/PresetPayload.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

Json PresetPayload::toJson() const {
    // Explicit arrays keep the keys present as [] when there are no layers or macros; a default
    // Json would be written as null.
    Json l = Json::array();
    for (const auto& layer : layers) l.push_back(layer.toJson());
    Json m = Json::array();
    for (const auto& macro : macros) m.push_back(macro.toJson());
    return Json{{"layers", std::move(l)},
                {"macros", std::move(m)},
                {"parentVolumeDb", json::fromFloat(parentVolumeDb)},
                {"parentPanPos", json::fromFloat(parentPanPos)}};
}

PresetPayload PresetPayload::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    PresetPayload p;
    // The final `true` makes the key required, unlike the lists of a pack, which leave it out.
    p.layers = r.objects(
        "layers", [](const JsonReader& l) { return LayerPreset::fromJson(l.json(), l.path()); }, true);
    p.macros = r.objects(
        "macros", [](const JsonReader& m) { return StackMacro::fromJson(m.json(), m.path()); }, true);
    // No range is checked here, so volume and pan arrive as the document gives them.
    p.parentVolumeDb = r.require<float>("parentVolumeDb");
    p.parentPanPos = r.require<float>("parentPanPos");
    return p;
}

}  // namespace qarn
