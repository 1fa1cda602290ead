#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "agent/protocol/AgentAPIErrorCode.h"
#include "agent/protocol/AgentAPIScope.h"
#include "agent/protocol/AgentJSONValue.h"
#include "agent/protocol/AgentRPCErrorObject.h"
#include "platform/Error.h"

namespace qarn {

// The error that the agent server and the command executor raise; it reaches the caller as a
// JSON-RPC error object. Without data, the data becomes {"reason": <the code's reason>}.
class AgentAPIError : public Error {
public:
    AgentAPIError(AgentAPIErrorCode code, std::string message, std::optional<AgentJSONValue> data = std::nullopt);

    AgentAPIErrorCode code() const { return code_; }
    const std::string& message() const { return message_; }
    const AgentJSONValue& data() const { return data_; }

    AgentRPCErrorObject rpcObject() const;
    // "scopeDenied(\"Client is not authorized for scope 'import'.\")".
    std::string describe() const override;

    static AgentAPIError invalidParams(std::string message, std::optional<std::string> field = std::nullopt);
    static AgentAPIError unauthorized(std::string message);
    static AgentAPIError scopeDenied(AgentAPIScope scope);
    static AgentAPIError destructiveDenied();
    static AgentAPIError appState(std::string message);
    static AgentAPIError invalidPath(std::string message);
    static AgentAPIError fileTooLarge(std::string message, int64_t limitBytes);
    static AgentAPIError notFound(std::string message);
    static AgentAPIError ioFailure(std::string message);
    static AgentAPIError unsupported(std::string message);

    friend bool operator==(const AgentAPIError& a, const AgentAPIError& b) {
        return a.code_ == b.code_ && a.message_ == b.message_ && a.data_ == b.data_;
    }

private:
    AgentAPIErrorCode code_;
    std::string message_;
    AgentJSONValue data_;
};

}  // namespace qarn
