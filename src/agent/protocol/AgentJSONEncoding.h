#pragma once
// Agent JSON written into a buffer the caller owns, and the answer line around a result that is
// already text: answers are built in one buffer, without a value for the line around them.
#include <optional>
#include <string>
#include <string_view>

#include "agent/protocol/AgentJSONValue.h"

namespace qarn {

// Appends what `value.encodedString(pretty)` gives; throws as that does (`out` then holds part).
void appendEncodedJSON(const AgentJSONValue& value, std::string& out, bool pretty = false);

// The line (without line feed) of a success whose result is given as its compact text: what
// `AgentRPCResponse::success(id, result).encodedLine()` writes for that result.
std::string agentSuccessLine(const std::optional<AgentJSONValue>& id, std::string_view encodedResult);

}  // namespace qarn
