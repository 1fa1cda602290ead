#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

// A controller event of a block; controller 224 carries pitch bend as a 7-bit value (64 = none).
struct MIDICCEvent {
    UUID id = UUID::random();
    uint8_t controller = 0;
    uint8_t value = 0;
    uint32_t startTick = 0;  // from the start of the block
    std::optional<int64_t> lapIndex;
    std::optional<std::string> lapGroupID;

    MIDICCEvent() = default;
    // Only the identifier set: decoding draws no random one for an event it reads.
    explicit MIDICCEvent(const UUID& id) : id(id) {}
    MIDICCEvent(uint8_t controller, uint8_t value, uint32_t startTick, std::optional<int64_t> lapIndex = std::nullopt,
                std::optional<std::string> lapGroupID = std::nullopt)
        : controller(controller), value(value), startTick(startTick), lapIndex(lapIndex),
          lapGroupID(std::move(lapGroupID)) {}

    Json toJson() const;
    static MIDICCEvent fromJson(const Json& json, const std::string& path = {});
    bool operator==(const MIDICCEvent&) const = default;
};

}  // namespace qarn
