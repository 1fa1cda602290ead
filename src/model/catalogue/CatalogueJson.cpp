/*
 * Moves optional values between catalogue records and JSON objects, leaving a key out altogether
 * when there is no value.
 */
#include "model/catalogue/CatalogueJson.h"

#include <nlohmann/json.hpp>

namespace qarn::catalogue_json {

std::optional<UUID> optionalUUID(const JsonReader& reader, std::string_view key) {
    auto text = reader.optional<std::string>(key);
    if (!text) return std::nullopt;
    auto id = UUID::fromString(*text);
    if (!id) reader.fail(key, "\"" + *text + "\" is not a UUID");
    return id;
}

UUID uuidOrRandom(const JsonReader& reader, std::string_view key) {
    // Only an absent id is replaced. Malformed text has already failed in optionalUUID, so a
    // damaged id does not turn into a fresh one unnoticed.
    auto id = optionalUUID(reader, key);
    return id ? *id : UUID::random();
}

void putOptional(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}
void putOptional(Json& object, const char* key, const std::optional<int64_t>& value) {
    if (value) object[key] = *value;
}
void putOptional(Json& object, const char* key, const std::optional<double>& value) {
    if (value) object[key] = *value;
}
void putOptional(Json& object, const char* key, const std::optional<bool>& value) {
    if (value) object[key] = *value;
}

Json stringArray(const std::vector<std::string>& values) {
    // The explicit array makes an empty list come out as []; a default-constructed Json would be
    // null.
    Json out = Json::array();
    for (const auto& v : values) out.push_back(v);
    return out;
}

}  // namespace qarn::catalogue_json
