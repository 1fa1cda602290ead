/*
 * Converts the record of a deleted item to and from JSON and compares such records field by field.
 */
#include "model/catalogue/OfficialTombstone.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueJson.h"
#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

Json OfficialTombstone::toJson() const {
    Json out{{"id", id}, {"seq", seq}};
    catalogue_json::putOptional(out, "deleted_at", deletedAt);
    return out;
}

OfficialTombstone OfficialTombstone::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    OfficialTombstone t;
    // Unlike `seq`, the identifier has no fallback, because a trace naming no item could not be
    // matched to one.
    t.id = r.require<std::string>("id");
    t.seq = r.get<int64_t>("seq", 0);
    t.deletedAt = r.optional<std::string>("deleted_at");
    return t;
}

bool OfficialTombstone::operator==(const OfficialTombstone& o) const {
    using catalogue_text::equal;
    return equal(id, o.id) && seq == o.seq && equal(deletedAt, o.deletedAt);
}

}  // namespace qarn
