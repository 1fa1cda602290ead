#pragma once
// Identifier helpers shared by the JSON forms of the document records.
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

}  // namespace qarn::record
