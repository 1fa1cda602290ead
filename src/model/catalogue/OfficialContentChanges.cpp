/*
 * Writes and reads a change page, leaving each entry to the toJson or fromJson of its own type.
 */
#include "model/catalogue/OfficialContentChanges.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

Json OfficialContentChanges::toJson() const {
    // Starting from an explicit array makes an empty list come out as [], where a default Json
    // would be null.
    Json i = Json::array();
    for (const auto& item : items) i.push_back(item.toJson());
    Json t = Json::array();
    for (const auto& tombstone : tombstones) t.push_back(tombstone.toJson());
    return Json{{"cursor", cursor}, {"items", std::move(i)}, {"tombstones", std::move(t)}, {"has_more", hasMore}};
}

OfficialContentChanges OfficialContentChanges::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    OfficialContentChanges c;
    c.cursor = r.get<int64_t>("cursor", 0);
    c.hasMore = r.get<bool>("has_more", false);
    // Each element passes its own path on to the nested read, so that path stays relative to the
    // whole page.
    c.items = r.objects("items", [](const JsonReader& i) { return OfficialContentItem::fromJson(i.json(), i.path()); });
    c.tombstones = r.objects("tombstones",
                             [](const JsonReader& t) { return OfficialTombstone::fromJson(t.json(), t.path()); });
    return c;
}

}  // namespace qarn
