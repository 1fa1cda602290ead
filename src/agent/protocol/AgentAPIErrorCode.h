#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qarn {

// The error codes of the agent interface; the raw value is the JSON-RPC code number. The first
// five are JSON-RPC's own, the rest its server range from -32001 down without a gap.
enum class AgentAPIErrorCode : int {
    parseError = -32700,
    invalidRequest = -32600,
    methodNotFound = -32601,
    invalidParams = -32602,
    internalError = -32603,
    unauthorized = -32001,
    scopeDenied = -32002,
    destructiveDenied = -32003,
    appState = -32004,
    invalidPath = -32005,
    fileTooLarge = -32006,
    notFound = -32007,
    busy = -32008,
    unsupported = -32009,
    ioFailure = -32010,
};

// Declaration order.
inline constexpr std::array<AgentAPIErrorCode, 15> allAgentAPIErrorCodes = {
    AgentAPIErrorCode::parseError,    AgentAPIErrorCode::invalidRequest,    AgentAPIErrorCode::methodNotFound,
    AgentAPIErrorCode::invalidParams, AgentAPIErrorCode::internalError,     AgentAPIErrorCode::unauthorized,
    AgentAPIErrorCode::scopeDenied,   AgentAPIErrorCode::destructiveDenied, AgentAPIErrorCode::appState,
    AgentAPIErrorCode::invalidPath,   AgentAPIErrorCode::fileTooLarge,      AgentAPIErrorCode::notFound,
    AgentAPIErrorCode::busy,          AgentAPIErrorCode::unsupported,       AgentAPIErrorCode::ioFailure};

inline constexpr int rawValue(AgentAPIErrorCode code) { return static_cast<int>(code); }
// The snake-case name that error data carries as "reason".
std::string_view reason(AgentAPIErrorCode code);
// The enumerator's name ("scopeDenied").
std::string_view toString(AgentAPIErrorCode code);
// Nothing for a number that is not in the table.
std::optional<AgentAPIErrorCode> agentAPIErrorCodeFromRawValue(int64_t number);

}  // namespace qarn
