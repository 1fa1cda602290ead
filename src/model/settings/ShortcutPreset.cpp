/*
 * Converts presets and their binding maps to and from JSON. ShortcutPreset handles its own members
 * and leaves the map to the two free functions, which ShortcutSettings also uses for its maps.
 */
#include "model/settings/ShortcutPreset.h"

#include <nlohmann/json.hpp>

#include "foundation/L10n.h"

namespace qarn {

Json shortcutBindingsJson(const ShortcutBindings& bindings) {
    Json json = Json::object();
    for (const auto& [id, binding] : bindings) json[id] = binding.toJson();
    return json;
}

ShortcutBindings shortcutBindingsFromJson(const Json& json, const std::string& path) {
    JsonReader reader(json, path);
    ShortcutBindings bindings;
    // The reader serves to extend the path, so an error inside one binding can be located by its
    // action identifier.
    for (auto it = json.begin(); it != json.end(); ++it)
        bindings.emplace(it.key(), AppShortcut::fromJson(it.value(), reader.pathOf(it.key())));
    return bindings;
}

std::string ShortcutPreset::localizedDisplayName() const { return L10n::shared().t(displayName, displayName); }

Json ShortcutPreset::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["displayName"] = displayName;
    json["actions"] = shortcutBindingsJson(actions);
    return json;
}

ShortcutPreset ShortcutPreset::fromJson(const Json& json, const std::string& path) {
    JsonReader reader(json, path);
    ShortcutPreset preset;
    preset.id = reader.require<std::string>("id");
    preset.displayName = reader.require<std::string>("displayName");
    // Tested before the result of find() is dereferenced below; an empty object passes and gives
    // no bindings.
    if (!reader.has("actions")) reader.fail("actions", "missing key");
    preset.actions = shortcutBindingsFromJson(*reader.find("actions"), reader.pathOf("actions"));
    return preset;
}

}  // namespace qarn
