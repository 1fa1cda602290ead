/*
 * Converts a category record to and from JSON and compares records; the parent is carried as a
 * bare identifier and is not looked up here.
 */
#include "model/catalogue/PresetCategory.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueJson.h"
#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

Json PresetCategory::toJson() const {
    Json out{{"id", id}, {"name", name}, {"sort", sort}};
    catalogue_json::putOptional(out, "parentID", parentID);
    return out;
}

PresetCategory PresetCategory::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    PresetCategory c;
    c.id = r.require<std::string>("id");
    c.parentID = r.optional<std::string>("parentID");
    c.name = r.require<std::string>("name");
    // The member default of 0 is no fallback here: a category without "sort" is refused.
    c.sort = r.require<int64_t>("sort");
    return c;
}

bool PresetCategory::operator==(const PresetCategory& o) const {
    using catalogue_text::equal;
    return equal(id, o.id) && equal(parentID, o.parentID) && equal(name, o.name) && sort == o.sort;
}

}  // namespace qarn
