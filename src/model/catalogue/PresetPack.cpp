/*
 * Converts a whole preset pack to and from JSON by handing each category, entry and set to its own
 * type's converter.
 */
#include "model/catalogue/PresetPack.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

Json PresetPack::toJson() const {
    // Started as an array because a default Json is null; an empty pack thus writes [] for each of
    // its lists.
    Json c = Json::array();
    for (const auto& category : categories) c.push_back(category.toJson());
    Json e = Json::array();
    for (const auto& entry : entries) e.push_back(entry.toJson());
    Json s = Json::array();
    for (const auto& set : sets) s.push_back(set.toJson());
    return Json{{"schemaVersion", schemaVersion},
                {"packVersion", packVersion},
                {"protection", std::string(toString(protection))},
                {"categories", std::move(c)},
                {"entries", std::move(e)},
                {"sets", std::move(s)}};
}

// Each element's reader passes its own path on, so a failure deep in the pack can name its place.
// `protection` is not consulted for the entries: the JSON type of each payload decides whether it
// becomes plain or opaque.
PresetPack PresetPack::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    PresetPack p;
    // Taken as it stands, without comparing it to `currentSchemaVersion`.
    p.schemaVersion = r.require<int64_t>("schemaVersion");
    p.packVersion = r.get<int64_t>("packVersion", 1);
    p.protection = r.enumeration("protection", PresetProtection::none, fromString<PresetProtection>);
    p.categories = r.objects("categories",
                             [](const JsonReader& c) { return PresetCategory::fromJson(c.json(), c.path()); });
    p.entries = r.objects("entries", [](const JsonReader& e) { return PresetPackEntry::fromJson(e.json(), e.path()); });
    p.sets = r.objects("sets", [](const JsonReader& s) { return PresetSet::fromJson(s.json(), s.path()); });
    return p;
}

}  // namespace qarn
