/*
 * Builds the errors of the agent interface, giving each a code, a message and a JSON data object.
 * The named factories pick the code and attach data whose "reason" comes from `reason(code)`, so
 * callers can branch on it without parsing the message. Some add one more key, such as the field,
 * the scope or the byte limit at fault. `rpcObject` then turns the error into its wire form.
 */
#include "agent/protocol/AgentAPIError.h"

namespace qarn {

namespace {

AgentJSONValue reasonData(AgentAPIErrorCode code) {
    return AgentJSONValue::object({{"reason", AgentJSONValue::string(std::string(reason(code)))}});
}

// Adds one detail beside the reason: `scopeDenied` for the scope "import" carries {"reason":
// "scope_denied", "scope": "import"}.
AgentJSONValue reasonData(AgentAPIErrorCode code, std::string key, AgentJSONValue value) {
    return AgentJSONValue::object(
        {{"reason", AgentJSONValue::string(std::string(reason(code)))}, {std::move(key), std::move(value)}});
}

}  // namespace

// The base class is initialized first and copies `message`; only afterwards is it moved into
// `message_`. Data passed in replaces the default entirely, so a caller giving its own has to
// include "reason" if it wants one.
AgentAPIError::AgentAPIError(AgentAPIErrorCode code, std::string message, std::optional<AgentJSONValue> data)
    : Error(message), code_(code), message_(std::move(message)), data_(data ? std::move(*data) : reasonData(code)) {}

AgentRPCErrorObject AgentAPIError::rpcObject() const { return AgentRPCErrorObject{rawValue(code_), message_, data_}; }

std::string AgentAPIError::describe() const { return std::string(toString(code_)) + "(\"" + message_ + "\")"; }

// With a field name the data also has "field"; without one the key is left out rather than set to
// null.
AgentAPIError AgentAPIError::invalidParams(std::string message, std::optional<std::string> field) {
    auto code = AgentAPIErrorCode::invalidParams;
    if (!field) return AgentAPIError(code, std::move(message), reasonData(code));
    return AgentAPIError(code, std::move(message),
                         reasonData(code, "field", AgentJSONValue::string(std::move(*field))));
}

AgentAPIError AgentAPIError::unauthorized(std::string message) {
    return AgentAPIError(AgentAPIErrorCode::unauthorized, std::move(message),
                         reasonData(AgentAPIErrorCode::unauthorized));
}

AgentAPIError AgentAPIError::scopeDenied(AgentAPIScope scope) {
    std::string name(toString(scope));
    // `name` is used in both the message and the data, so it is copied, not moved.
    auto code = AgentAPIErrorCode::scopeDenied;
    return AgentAPIError(code, "Client is not authorized for scope '" + name + "'.",
                         reasonData(code, "scope", AgentJSONValue::string(name)));
}

AgentAPIError AgentAPIError::destructiveDenied() {
    auto code = AgentAPIErrorCode::destructiveDenied;
    return AgentAPIError(code, "Destructive operations are disabled for this client.", reasonData(code));
}

AgentAPIError AgentAPIError::appState(std::string message) {
    return AgentAPIError(AgentAPIErrorCode::appState, std::move(message), reasonData(AgentAPIErrorCode::appState));
}

AgentAPIError AgentAPIError::invalidPath(std::string message) {
    return AgentAPIError(AgentAPIErrorCode::invalidPath, std::move(message),
                         reasonData(AgentAPIErrorCode::invalidPath));
}

// The limit travels as a number in "limit_bytes", so a client can compare sizes without reading
// the text.
AgentAPIError AgentAPIError::fileTooLarge(std::string message, int64_t limitBytes) {
    auto code = AgentAPIErrorCode::fileTooLarge;
    return AgentAPIError(code, std::move(message), reasonData(code, "limit_bytes", AgentJSONValue::int64(limitBytes)));
}

AgentAPIError AgentAPIError::notFound(std::string message) {
    return AgentAPIError(AgentAPIErrorCode::notFound, std::move(message), reasonData(AgentAPIErrorCode::notFound));
}

AgentAPIError AgentAPIError::ioFailure(std::string message) {
    return AgentAPIError(AgentAPIErrorCode::ioFailure, std::move(message), reasonData(AgentAPIErrorCode::ioFailure));
}

AgentAPIError AgentAPIError::unsupported(std::string message) {
    return AgentAPIError(AgentAPIErrorCode::unsupported, std::move(message),
                         reasonData(AgentAPIErrorCode::unsupported));
}

}  // namespace qarn
