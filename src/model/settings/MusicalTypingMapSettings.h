#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/Json.h"

namespace qarn {

// The fixed default layout of musical typing. Keys are virtual key codes (key positions).
struct MusicalTypingMap {
    MusicalTypingMap() = delete;

    // The 24 note keys: key code to semitone offset from the base note.
    static const std::map<int64_t, int64_t>& noteOffsets();
    // The digit row: key code to velocity level 1...9.
    static const std::map<int64_t, int64_t>& velocityLevels();

    static constexpr int64_t octaveDownKey = 6;     // Z
    static constexpr int64_t octaveUpKey = 7;       // X
    static constexpr int64_t velocityDownKey = 27;  // minus
    static constexpr int64_t velocityUpKey = 24;    // equals
    static constexpr uint8_t defaultBaseNote = 60;
    static constexpr uint8_t baseNoteLowest = 5;  // the base note stays within 5...104
    static constexpr uint8_t baseNoteHighest = 104;
    static constexpr int64_t defaultVelocityLevel = 5;

    // The MIDI velocity of a level; levels outside 1...9 count as the nearest end.
    static uint8_t velocity(int64_t forLevel);
    // The keys the default layout takes over (37).
    static const std::set<int64_t>& takeoverKeyCodes();
    // The keys musical typing always leaves to the rest of the application (34).
    static const std::set<int64_t>& reservedPassthroughKeyCodes();
};

// The user's musical-typing key map, stored in the application settings.
struct MusicalTypingMapSettings {
    std::map<int64_t, int64_t> noteOffsets;
    int64_t octaveDownKey = MusicalTypingMap::octaveDownKey;
    int64_t octaveUpKey = MusicalTypingMap::octaveUpKey;
    int64_t velocityDownKey = MusicalTypingMap::velocityDownKey;
    int64_t velocityUpKey = MusicalTypingMap::velocityUpKey;
    std::map<int64_t, int64_t> velocityLevels;

    // The default layout.
    static const MusicalTypingMapSettings& defaults();

    static constexpr int64_t offsetLowest = -5;  // offsets a note key may have: -5...23
    static constexpr int64_t offsetHighest = 23;
    static constexpr int64_t velocityLevelLowest = 1;  // levels a level key may select: 1...9
    static constexpr int64_t velocityLevelHighest = 9;

    // A copy without the note keys whose offset and the level keys whose level is out of range.
    MusicalTypingMapSettings normalized() const;
    // Every note key, both octave keys, every level key and both velocity step keys.
    std::set<int64_t> takeoverKeyCodes() const;

    // Six members; the maps as objects keyed by the key code in decimal.
    Json toJson() const;
    // Missing or null members take the defaults; wrong types, member names that are not decimal
    // integers and values that are not integers fail. The result is normalised.
    static MusicalTypingMapSettings fromJson(const Json& json, const std::string& path = {});

    friend bool operator==(const MusicalTypingMapSettings&, const MusicalTypingMapSettings&) = default;
};

}  // namespace qarn
