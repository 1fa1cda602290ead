#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/Json.h"
#include "platform/UUID.h"

// Identifier fields of the mixer records: canonical upper-case text, read in either case.
namespace qarn::mixer_json {

// Fails with the reader's error when the key is missing or the text is not a UUID.
UUID requireUUID(const JsonReader& reader, std::string_view key);
// Nothing when the key is missing or null; fails when the text is not a UUID.
std::optional<UUID> optionalUUID(const JsonReader& reader, std::string_view key);
// The UUID of a text already read; fails at `path` when it is not one.
UUID uuidFromText(const std::string& text, const std::string& path);

}  // namespace qarn::mixer_json
