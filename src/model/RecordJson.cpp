/*
 * Reads identifiers from JSON records, with one function for each way of treating a missing key.
 * Text that is present but is no UUID fails the read in all of them.
 */
#include "model/RecordJson.h"

#include <nlohmann/json.hpp>

namespace qarn::record {

namespace {
UUID parseID(const JsonReader& reader, std::string_view key, const std::string& text) {
    auto id = UUID::fromString(text);
    // Relies on fail() not returning, since the next line dereferences id.
    if (!id) reader.fail(key, "invalid UUID \"" + text + "\"");
    return *id;
}
}  // namespace

UUID idOrNew(const JsonReader& reader, std::string_view key) {
    auto text = reader.optional<std::string>(key);
    return text ? parseID(reader, key, *text) : UUID::random();
}

UUID requireID(const JsonReader& reader, std::string_view key) {
    return parseID(reader, key, reader.require<std::string>(key));
}

std::optional<UUID> optionalID(const JsonReader& reader, std::string_view key) {
    auto text = reader.optional<std::string>(key);
    if (!text) return std::nullopt;
    return parseID(reader, key, *text);
}

std::vector<UUID> idList(const JsonReader& reader, std::string_view key) {
    return reader.listOf(key, [](const Json& item, const std::string& path) {
        auto text = json::as<std::string>(item, path);
        auto id = UUID::fromString(text);
        // Throws with the item's own path instead of going through parseID, which would name just
        // the list's key.
        if (!id) throw JsonError(path, "invalid UUID \"" + text + "\"");
        return *id;
    });
}

}  // namespace qarn::record
