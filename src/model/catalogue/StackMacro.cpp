/*
 * Converts a stack macro to and from JSON and compares two of them, leaving each mapping to
 * MacroMapping.
 */
#include "model/catalogue/StackMacro.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueJson.h"
#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

Json StackMacro::toJson() const {
    // Starting from an array writes an empty list as [] instead of null.
    Json list = Json::array();
    for (const auto& m : mappings) list.push_back(m.toJson());
    return Json{{"id", id.string()}, {"name", name}, {"mappings", std::move(list)}};
}

StackMacro StackMacro::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    StackMacro s;
    // Without an id the random one from the member initialiser stays, so reading the same id-less
    // JSON twice gives two unequal macros.
    if (auto id = catalogue_json::optionalUUID(r, "id")) s.id = *id;
    s.name = r.get<std::string>("name", "");
    s.mappings = r.objects("mappings", [](const JsonReader& m) { return MacroMapping::fromJson(m.json(), m.path()); });
    return s;
}

bool StackMacro::operator==(const StackMacro& o) const {
    return id == o.id && catalogue_text::equal(name, o.name) && mappings == o.mappings;
}

}  // namespace qarn
