/*
 * Turns identifier text from JSON into UUIDs; both key readers end in uuidFromText(), so a
 * malformed identifier fails with the same JsonError, carrying the path of its own field.
 */
#include "model/mixer/MixerJson.h"

namespace qarn::mixer_json {

UUID uuidFromText(const std::string& text, const std::string& path) {
    if (auto id = UUID::fromString(text)) return *id;
    throw JsonError(path, "invalid UUID string \"" + text + "\"");
}

UUID requireUUID(const JsonReader& reader, std::string_view key) {
    return uuidFromText(reader.require<std::string>(key), reader.pathOf(key));
}

std::optional<UUID> optionalUUID(const JsonReader& reader, std::string_view key) {
    auto text = reader.optional<std::string>(key);
    if (!text) return std::nullopt;
    return uuidFromText(*text, reader.pathOf(key));
}

}  // namespace qarn::mixer_json
