#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

// A note of a block; positions count from the block's start.
struct MIDINote {
    // Members ordered so that the small ones share one padded word: a large project holds
    // hundreds of thousands of notes, and opening it touches every byte of them.
    UUID id = UUID::random();
    uint32_t startTick = 0;
    uint32_t durationTicks = 0;
    uint8_t note = 60;
    uint8_t velocity = 100;
    bool isMuted = false;
    std::optional<std::string> lyrics;
    std::optional<int64_t> lapIndex;
    std::optional<std::string> lapGroupID;

    MIDINote() = default;
    // Only the identifier set: decoding draws no random one for a note it reads.
    explicit MIDINote(const UUID& id) : id(id) {}
    MIDINote(uint8_t note, uint8_t velocity, uint32_t startTick, uint32_t durationTicks,
             std::optional<std::string> lyrics = std::nullopt, bool isMuted = false,
             std::optional<int64_t> lapIndex = std::nullopt, std::optional<std::string> lapGroupID = std::nullopt)
        : startTick(startTick), durationTicks(durationTicks), note(note), velocity(velocity), isMuted(isMuted),
          lyrics(std::move(lyrics)), lapIndex(lapIndex), lapGroupID(std::move(lapGroupID)) {}

    // Wraps modulo 2^32, as the stored width does.
    uint32_t endTick() const { return startTick + durationTicks; }

    static constexpr uint8_t editorLowNote = 24;
    static constexpr uint8_t editorHighNote = 96;
    static std::string name(uint8_t note);       // 60 is "C3"
    static std::string pitchName(uint8_t note);  // 60 is "C4"
    static bool isWhiteKey(uint8_t note);
    static std::optional<int> whiteKeyIndex(uint8_t note, uint8_t rangeLow, uint8_t rangeHigh);

    Json toJson() const;
    static MIDINote fromJson(const Json& json, const std::string& path = {});
    bool operator==(const MIDINote&) const = default;
};
static_assert(sizeof(void*) != 8 || sizeof(MIDINote) <= 128, "a note record grew past two cache lines");

}  // namespace qarn
