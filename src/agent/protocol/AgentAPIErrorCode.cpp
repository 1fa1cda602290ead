/*
 * Translates error codes into their two text forms and JSON-RPC numbers back into codes. The
 * snake-case form goes into error data, the enumerator form into descriptions. A new code needs an
 * entry in both switches and in `allAgentAPIErrorCodes`, which the number lookup walks.
 */
#include "agent/protocol/AgentAPIErrorCode.h"

namespace qarn {

std::string_view reason(AgentAPIErrorCode code) {
    // Without a `default`, compilers can warn when an enumerator has no case.
    switch (code) {
        case AgentAPIErrorCode::parseError: return "parse_error";
        case AgentAPIErrorCode::invalidRequest: return "invalid_request";
        case AgentAPIErrorCode::methodNotFound: return "method_not_found";
        case AgentAPIErrorCode::invalidParams: return "invalid_params";
        case AgentAPIErrorCode::internalError: return "internal_error";
        case AgentAPIErrorCode::unauthorized: return "unauthorized";
        case AgentAPIErrorCode::scopeDenied: return "scope_denied";
        case AgentAPIErrorCode::destructiveDenied: return "destructive_denied";
        case AgentAPIErrorCode::appState: return "app_state";
        case AgentAPIErrorCode::invalidPath: return "invalid_path";
        case AgentAPIErrorCode::fileTooLarge: return "file_too_large";
        case AgentAPIErrorCode::notFound: return "not_found";
        case AgentAPIErrorCode::busy: return "busy";
        case AgentAPIErrorCode::unsupported: return "unsupported";
        case AgentAPIErrorCode::ioFailure: return "io_failure";
    }
    // Reached only by a value that is no enumerator, for instance one cast from an arbitrary
    // integer; it is reported as an internal error.
    return "internal_error";
}

std::string_view toString(AgentAPIErrorCode code) {
    switch (code) {
        case AgentAPIErrorCode::parseError: return "parseError";
        case AgentAPIErrorCode::invalidRequest: return "invalidRequest";
        case AgentAPIErrorCode::methodNotFound: return "methodNotFound";
        case AgentAPIErrorCode::invalidParams: return "invalidParams";
        case AgentAPIErrorCode::internalError: return "internalError";
        case AgentAPIErrorCode::unauthorized: return "unauthorized";
        case AgentAPIErrorCode::scopeDenied: return "scopeDenied";
        case AgentAPIErrorCode::destructiveDenied: return "destructiveDenied";
        case AgentAPIErrorCode::appState: return "appState";
        case AgentAPIErrorCode::invalidPath: return "invalidPath";
        case AgentAPIErrorCode::fileTooLarge: return "fileTooLarge";
        case AgentAPIErrorCode::notFound: return "notFound";
        case AgentAPIErrorCode::busy: return "busy";
        case AgentAPIErrorCode::unsupported: return "unsupported";
        case AgentAPIErrorCode::ioFailure: return "ioFailure";
    }
    return "internalError";
}

// Compares in 64 bits, so a large number is not cut down to a valid code: -32001 gives
// `unauthorized`, while 4294935295, which has the same low 32 bits, gives nothing.
std::optional<AgentAPIErrorCode> agentAPIErrorCodeFromRawValue(int64_t number) {
    for (AgentAPIErrorCode code : allAgentAPIErrorCodes)
        if (rawValue(code) == number) return code;
    return std::nullopt;
}

}  // namespace qarn
