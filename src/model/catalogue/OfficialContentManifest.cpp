/*
 * Converts the catalogue manifest to and from JSON and compares manifests. Reading fills the two
 * numbers with defaults when they are missing, while the other fields stay absent, and writing
 * leaves absent fields out again.
 */
#include "model/catalogue/OfficialContentManifest.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueJson.h"
#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

Json OfficialContentManifest::toJson() const {
    Json out{{"schema_version", schemaVersion}, {"cursor", cursor}};
    catalogue_json::putOptional(out, "published_at", publishedAt);
    catalogue_json::putOptional(out, "publisher", publisher);
    // An empty list is still written, which keeps "no kinds" distinct from "kinds not stated".
    if (kinds) out["kinds"] = catalogue_json::stringArray(*kinds);
    catalogue_json::putOptional(out, "server_time", serverTime);
    return out;
}

OfficialContentManifest OfficialContentManifest::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    OfficialContentManifest m;
    // A missing version counts as 1; the number is only stored, and no version is turned down
    // here.
    m.schemaVersion = r.get<int64_t>("schema_version", 1);
    m.cursor = r.get<int64_t>("cursor", 0);
    m.publishedAt = r.optional<std::string>("published_at");
    m.publisher = r.optional<std::string>("publisher");
    // Without this test, a missing key could not be told from an empty list.
    if (r.has("kinds")) m.kinds = r.list<std::string>("kinds");
    m.serverTime = r.optional<std::string>("server_time");
    return m;
}

bool OfficialContentManifest::operator==(const OfficialContentManifest& o) const {
    using catalogue_text::equal;
    // The server time takes part, so two manifests that differ only in it are unequal.
    return schemaVersion == o.schemaVersion && cursor == o.cursor && equal(publishedAt, o.publishedAt) &&
           equal(publisher, o.publisher) && equal(kinds, o.kinds) && equal(serverTime, o.serverTime);
}

}  // namespace qarn
