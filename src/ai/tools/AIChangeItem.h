#pragma once
// One line of a turn's change list: what changed, where, and the command it stems from.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/UUID.h"

namespace qarn {

using Json = nlohmann::json;

struct AIChangeItem {
    UUID id = UUID::random();
    std::string action;
    std::string line;
    std::optional<std::string> location;
    std::optional<std::string> trackRef;
    // First and last bar touched, from 0, inclusive; both present or both absent.
    std::optional<int64_t> barFrom;
    std::optional<int64_t> barTo;

    AIChangeItem() = default;
    AIChangeItem(std::string action, std::string line, std::optional<std::string> location = std::nullopt,
                 std::optional<std::string> trackRef = std::nullopt, std::optional<int64_t> barFrom = std::nullopt,
                 std::optional<int64_t> barTo = std::nullopt)
        : action(std::move(action)), line(std::move(line)), location(std::move(location)),
          trackRef(std::move(trackRef)), barFrom(barFrom), barTo(barTo) {}

    bool isTrackLevel() const;
    bool isNoteLevel() const;
    bool operator==(const AIChangeItem&) const = default;

    // At most six keys; the identifier is not written.
    Json toJSON() const;
    // Needs "action" and "line" as strings; a new identifier. Nothing otherwise.
    static std::optional<AIChangeItem> fromJSON(const Json& object);
};

}  // namespace qarn
