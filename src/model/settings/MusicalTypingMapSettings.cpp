/*
 * Holds the built-in typing layout as fixed tables, and checks, gathers and converts a user's own
 * layout. The tables feed defaults(), which supplies fromJson with whatever the JSON leaves out
 * and also yields the built-in takeover set. What fromJson returns has passed through
 * normalized(), while toJson writes the members just as they stand. The shared tables are
 * function-local statics built on first use, so the two structs can call each other without
 * depending on initialisation order.
 */
#include "model/settings/MusicalTypingMapSettings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/Numeric.h"

namespace qarn {

const std::map<int64_t, int64_t>& MusicalTypingMap::noteOffsets() {
    // Offsets -4, -2, 18, 20 and 22 have no key. With base note 60, key 8 plays 55 and key 42
    // plays 83.
    static const std::map<int64_t, int64_t> table = {
        {8, -5},  {9, -3},  {11, -1}, {0, 0},   {13, 1},  {1, 2},   {14, 3},  {2, 4},
        {3, 5},   {17, 6},  {5, 7},   {16, 8},  {4, 9},   {32, 10}, {38, 11}, {40, 12},
        {31, 13}, {37, 14}, {35, 15}, {41, 16}, {39, 17}, {33, 19}, {30, 21}, {42, 23},
    };
    return table;
}

const std::map<int64_t, int64_t>& MusicalTypingMap::velocityLevels() {
    // Key codes do not rise with the levels (23 is level 5, 22 is level 6), so a level cannot be
    // computed from its code.
    static const std::map<int64_t, int64_t> table = {
        {18, 1}, {19, 2}, {20, 3}, {21, 4}, {23, 5}, {22, 6}, {26, 7}, {28, 8}, {25, 9},
    };
    return table;
}

uint8_t MusicalTypingMap::velocity(int64_t forLevel) {
    const int64_t level = std::clamp<int64_t>(forLevel, MusicalTypingMapSettings::velocityLevelLowest,
                                              MusicalTypingMapSettings::velocityLevelHighest);
    // Level 1 gives 16 and level 5 gives 76. Level 9 would give 136, above MIDI's 127, so the
    // product is cut to 126 before 1 is added.
    return static_cast<uint8_t>(std::min<int64_t>(level * 15, 126) + 1);
}

const std::set<int64_t>& MusicalTypingMap::takeoverKeyCodes() {
    // Built once from the default layout. A user's changed keys do not show here; for those, call
    // takeoverKeyCodes() on the settings object.
    static const std::set<int64_t> keys = MusicalTypingMapSettings::defaults().takeoverKeyCodes();
    return keys;
}

const std::set<int64_t>& MusicalTypingMap::reservedPassthroughKeyCodes() {
    // Escape, Tab, Return, Space, Delete, Forward Delete, the arrows, Home, End, Page Up and Down,
    // Help, and F1 to F19.
    static const std::set<int64_t> keys = {
        53, 48,  36, 49, 51, 117, 123, 124, 126, 125, 115, 119, 116, 121, 114, 122, 120,
        99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64,  79,  80,
    };
    return keys;
}

const MusicalTypingMapSettings& MusicalTypingMapSettings::defaults() {
    // These values are matched to the members by position, so they must follow the declaration
    // order. Four neighbours share one type, and swapping them would still compile.
    static const MusicalTypingMapSettings value{MusicalTypingMap::noteOffsets(), MusicalTypingMap::octaveDownKey,
                                                MusicalTypingMap::octaveUpKey,   MusicalTypingMap::velocityDownKey,
                                                MusicalTypingMap::velocityUpKey, MusicalTypingMap::velocityLevels()};
    return value;
}

MusicalTypingMapSettings MusicalTypingMapSettings::normalized() const {
    MusicalTypingMapSettings copy = *this;
    // The limits fit the base note range 5...104: 5 - 5 is 0 and 104 + 23 is 127, so base plus
    // offset stays a MIDI note.
    std::erase_if(copy.noteOffsets,
                  [](const auto& entry) { return entry.second < offsetLowest || entry.second > offsetHighest; });
    std::erase_if(copy.velocityLevels, [](const auto& entry) {
        return entry.second < velocityLevelLowest || entry.second > velocityLevelHighest;
    });
    return copy;
}

std::set<int64_t> MusicalTypingMapSettings::takeoverKeyCodes() const {
    // A key with two roles counts once. The default layout has no overlap: 4 + 24 + 9 = 37.
    std::set<int64_t> keys = {octaveDownKey, octaveUpKey, velocityDownKey, velocityUpKey};
    for (const auto& entry : noteOffsets) keys.insert(entry.first);
    for (const auto& entry : velocityLevels) keys.insert(entry.first);
    return keys;
}

namespace {

Json keyCodeMap(const std::map<int64_t, int64_t>& map) {
    // Starting from an object makes an empty map come out as {}. A null would read back as the
    // default keys.
    Json json = Json::object();
    for (const auto& [keyCode, value] : map) json[std::to_string(keyCode)] = value;
    return json;
}

std::map<int64_t, int64_t> readKeyCodeMap(const JsonReader& reader, const char* key,
                                          const std::map<int64_t, int64_t>& fallback) {
    const Json* value = reader.find(key);
    // The fallback replaces the map as a whole, never key by key: a map that is present but holds
    // one entry leaves just that one key.
    if (!value) return fallback;
    JsonReader map(*value, reader.pathOf(key));
    std::map<int64_t, int64_t> out;
    for (auto it = value->begin(); it != value->end(); ++it) {
        std::optional<int64_t> keyCode = parseSignedDecimal(it.key());
        // The next line dereferences keyCode, so this relies on fail() throwing.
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
    // Out-of-range entries vanish here without an error: an offset of 30 is dropped, not clamped
    // to 23. A map emptied this way stays empty.
    return value.normalized();
}

}  // namespace qarn
