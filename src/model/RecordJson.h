#pragma once
// Helpers shared by the JSON forms of the document records.
#include <optional>
#include <string_view>
#include <vector>

#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn::record {

// Missing or null gives a new random identifier; a text that is no UUID fails the read.
UUID idOrNew(const JsonReader& reader, std::string_view key = "id");
UUID requireID(const JsonReader& reader, std::string_view key = "id");
std::optional<UUID> optionalID(const JsonReader& reader, std::string_view key);
std::vector<UUID> idList(const JsonReader& reader, std::string_view key);

// Nested records read through their own `T::fromJson(json, path)`.
template <class T> std::optional<T> optional(const JsonReader& reader, std::string_view key) {
    const Json* value = reader.find(key);
    if (!value) return std::nullopt;
    return T::fromJson(*value, reader.pathOf(key));
}
template <class T> T valueOr(const JsonReader& reader, std::string_view key, T fallback) {
    const Json* value = reader.find(key);
    return value ? T::fromJson(*value, reader.pathOf(key)) : std::move(fallback);
}
template <class T> T require(const JsonReader& reader, std::string_view key) {
    const Json* value = reader.find(key);
    if (!value) reader.fail(key, "missing key");
    return T::fromJson(*value, reader.pathOf(key));
}

// A list of records in their own JSON forms.
template <class List> Json jsonList(const List& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item.toJson());
    return out;
}

}  // namespace qarn::record
