/*
 * Supplies the built-in key map for musical typing and converts a map to and from JSON. The two
 * static tables and the four single key codes feed defaults(), which fromJson falls back on for
 * whatever the JSON leaves out, one top-level key at a time. Reading ends in normalized(), so
 * entries outside the offset and level ranges do not survive a load, while toJson writes the
 * fields as they stand.
 */
#include "midi/MusicalTypingMapSettings.h"

#include <nlohmann/json.hpp>

#include "platform/Numeric.h"

namespace qarn {

const std::map<int64_t, int64_t>& MusicalTypingMap::noteOffsets() {
    // The offsets have gaps: nothing here gives -4, -2, 18, 20 or 22.
    static const std::map<int64_t, int64_t> table = {
        {8, -5},  {9, -3},  {11, -1}, {0, 0},   {13, 1},  {1, 2},   {14, 3},  {2, 4},
        {3, 5},   {17, 6},  {5, 7},   {16, 8},  {4, 9},   {32, 10}, {38, 11}, {40, 12},
        {31, 13}, {37, 14}, {35, 15}, {41, 16}, {39, 17}, {33, 19}, {30, 21}, {42, 23},
    };
    return table;
}

const std::map<int64_t, int64_t>& MusicalTypingMap::velocityLevels() {
    // The key codes do not follow the levels (23 gives 5, 22 gives 6), so a level has to be looked
    // up and cannot be computed from its code.
    static const std::map<int64_t, int64_t> table = {
        {18, 1}, {19, 2}, {20, 3}, {21, 4}, {23, 5}, {22, 6}, {26, 7}, {28, 8}, {25, 9},
    };
    return table;
}

const MusicalTypingMapSettings& MusicalTypingMapSettings::defaults() {
    // The values are matched to the fields by position. The four in the middle are all key codes,
    // so keep them in the order in which the fields are declared.
    static const MusicalTypingMapSettings value{MusicalTypingMap::noteOffsets(), MusicalTypingMap::octaveDownKey,
                                                MusicalTypingMap::octaveUpKey,   MusicalTypingMap::velocityDownKey,
                                                MusicalTypingMap::velocityUpKey, MusicalTypingMap::velocityLevels()};
    return value;
}

// Drops out-of-range entries instead of clamping them, so their keys end up without a function.
// The bounds themselves are kept, and the object it is called on stays unchanged.
MusicalTypingMapSettings MusicalTypingMapSettings::normalized() const {
    MusicalTypingMapSettings copy = *this;
    std::erase_if(copy.noteOffsets,
                  [](const auto& entry) { return entry.second < offsetLowest || entry.second > offsetHighest; });
    std::erase_if(copy.velocityLevels, [](const auto& entry) {
        return entry.second < velocityLevelLowest || entry.second > velocityLevelHighest;
    });
    return copy;
}

namespace {

Json keyCodeMap(const std::map<int64_t, int64_t>& map) {
    Json json = Json::object();
    // JSON object keys are strings, so code 8 with offset -5 is stored as "8": -5; readKeyCodeMap
    // parses the text back.
    for (const auto& [keyCode, value] : map) json[std::to_string(keyCode)] = value;
    return json;
}

std::map<int64_t, int64_t> readKeyCodeMap(const JsonReader& reader, const char* key,
                                          const std::map<int64_t, int64_t>& fallback) {
    const Json* value = reader.find(key);
    // The fallback stands in for the whole map and is not merged entry by entry: a stored map with
    // one key yields one key, and an empty object yields an empty map.
    if (!value) return fallback;
    JsonReader map(*value, reader.pathOf(key));
    std::map<int64_t, int64_t> out;
    for (auto it = value->begin(); it != value->end(); ++it) {
        std::optional<int64_t> keyCode = parseSignedDecimal(it.key());
        // The next line dereferences keyCode, so this relies on fail() not returning.
        if (!keyCode) map.fail(it.key(), "a key code must be a decimal integer");
        out[*keyCode] = json::as<int64_t>(it.value(), map.pathOf(it.key()));
    }
    return out;
}

}  // namespace

Json MusicalTypingMapSettings::toJson() const {
    Json json = Json::object();
    json["noteOffsets"] = keyCodeMap(noteOffsets);
    json["octaveDownKey"] = octaveDownKey;
    json["octaveUpKey"] = octaveUpKey;
    json["velocityDownKey"] = velocityDownKey;
    json["velocityUpKey"] = velocityUpKey;
    json["velocityLevels"] = keyCodeMap(velocityLevels);
    return json;
}

MusicalTypingMapSettings MusicalTypingMapSettings::fromJson(const Json& json, const std::string& path) {
    JsonReader reader(json, path);
    const MusicalTypingMapSettings& base = defaults();
    MusicalTypingMapSettings value;
    value.noteOffsets = readKeyCodeMap(reader, "noteOffsets", base.noteOffsets);
    value.octaveDownKey = reader.get<int64_t>("octaveDownKey", base.octaveDownKey);
    value.octaveUpKey = reader.get<int64_t>("octaveUpKey", base.octaveUpKey);
    value.velocityDownKey = reader.get<int64_t>("velocityDownKey", base.velocityDownKey);
    value.velocityUpKey = reader.get<int64_t>("velocityUpKey", base.velocityUpKey);
    value.velocityLevels = readKeyCodeMap(reader, "velocityLevels", base.velocityLevels);
    return value.normalized();
}

}  // namespace qarn
