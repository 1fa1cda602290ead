#pragma once
#include <string>
#include <string_view>

#include "agent/protocol/AgentJSONValue.h"

namespace qarn {

// The one-line English summaries that `qarn-cli --human` prints instead of a result's JSON.
namespace AgentCLIFormatter {

// What the method did, read from its result by name; a member that is missing or of another type
// takes a fixed default, so every result gives a line. Methods without a line of their own get the
// result as compact JSON ("ok" should that fail). No line end; texts from the result are copied
// unchanged. Never fails.
std::string summary(std::string_view method, const AgentJSONValue& result);

}  // namespace AgentCLIFormatter

}  // namespace qarn
