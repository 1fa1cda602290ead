/*
 * Converts a write receipt to and from JSON, filling in defaults for missing keys, and compares
 * receipts field by field.
 */
#include "model/catalogue/OfficialContentWriteReceipt.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueJson.h"
#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

Json OfficialContentWriteReceipt::toJson() const {
    Json out{{"id", id}, {"revision", revision}, {"seq", seq}};
    catalogue_json::putOptional(out, "updated_at", updatedAt);
    return out;
}

OfficialContentWriteReceipt OfficialContentWriteReceipt::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    OfficialContentWriteReceipt w;
    // The fallbacks match the member defaults, so an empty object decodes to the same receipt as
    // default construction: an empty id, revision 1 and seq 0.
    w.id = r.get<std::string>("id", "");
    w.revision = r.get<int64_t>("revision", 1);
    w.seq = r.get<int64_t>("seq", 0);
    w.updatedAt = r.optional<std::string>("updated_at");
    return w;
}

bool OfficialContentWriteReceipt::operator==(const OfficialContentWriteReceipt& o) const {
    using catalogue_text::equal;
    return equal(id, o.id) && revision == o.revision && seq == o.seq && equal(updatedAt, o.updatedAt);
}

}  // namespace qarn
