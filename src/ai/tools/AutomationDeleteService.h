#pragma once
// Plans the assistant's automation removal: a whole lane, or the points of a lane inside a bar
// span. Pure: the arrangement is only read.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "ai/tools/AICommand.h"
#include "foundation/AICommandError.h"
#include "platform/UUID.h"

namespace qarn {

struct Arrangement;

namespace AutomationDeleteService {

struct Plan {
    std::string trackID;
    UUID laneID;
    // Nothing: the whole lane goes.
    std::optional<std::set<uint32_t>> ticksToRemove;
    std::string feedback;
    bool operator==(const Plan&) const = default;
};

using Result = std::variant<Plan, AICommandError>;

Result evaluate(const AICommand& command, const Arrangement& arrangement);

}  // namespace AutomationDeleteService

}  // namespace qarn
