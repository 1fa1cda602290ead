#pragma once
// Small JSON helpers shared by the catalogue records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn::catalogue_json {

// A UUID under `key`: a missing key or null gives nothing, a text that is no UUID fails.
std::optional<UUID> optionalUUID(const JsonReader& reader, std::string_view key);
// As above, with a new random UUID for a missing key.
UUID uuidOrRandom(const JsonReader& reader, std::string_view key);

// Writes `key` only when the value is present.
void putOptional(Json& object, const char* key, const std::optional<std::string>& value);
void putOptional(Json& object, const char* key, const std::optional<int64_t>& value);
void putOptional(Json& object, const char* key, const std::optional<double>& value);
void putOptional(Json& object, const char* key, const std::optional<bool>& value);

Json stringArray(const std::vector<std::string>& values);

}  // namespace qarn::catalogue_json
