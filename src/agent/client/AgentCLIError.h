#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/protocol/AgentRPCErrorObject.h"
#include "platform/Error.h"

namespace qarn {

// A failure on the client side of the agent socket: a wrong command line (`usage`), a socket that
// cannot be reached or broke (`connection`), a write whose connection dropped in flight
// (`connectionDropped`), an error answer of the workstation (`rpc`), a reply that breaks the
// protocol (`protocolViolation`) or no reply in time (`timeout`). `what()` is the message.
class AgentCLIError : public Error {
public:
    enum class Kind { usage, connection, connectionDropped, rpc, protocolViolation, timeout };

    // The code under which outside callers report a dropped connection.
    static constexpr int64_t connectionDroppedCode = -32023;

    static AgentCLIError usage(std::string message);
    static AgentCLIError connection(std::string message);
    static AgentCLIError connectionDropped(std::string message);
    static AgentCLIError rpc(AgentRPCErrorObject error);
    static AgentCLIError protocolViolation(std::string message);
    static AgentCLIError timeout();
    // The time-out sentence followed by what goes on in the workstation without the client.
    static AgentCLIError timeout(std::string_view whatGoesOn);

    Kind kind() const { return kind_; }
    // The textual description: the payload, the server's message, or the time-out sentence.
    std::string message() const { return what(); }
    // The server's error object of an `rpc` error, data included.
    const std::optional<AgentRPCErrorObject>& rpcError() const { return rpcError_; }
    // The server's code of an `rpc` error; nothing for the other cases.
    std::optional<int64_t> rpcCode() const;

    // "usage(\"...\")", "rpc(code: -32001, message: \"...\")", "timeout".
    std::string describe() const override;

    friend bool operator==(const AgentCLIError& a, const AgentCLIError& b) {
        return a.kind_ == b.kind_ && a.message() == b.message() && a.rpcError_ == b.rpcError_;
    }

private:
    AgentCLIError(Kind kind, std::string message, std::optional<AgentRPCErrorObject> rpcError = std::nullopt);

    Kind kind_;
    std::optional<AgentRPCErrorObject> rpcError_;
};

// Every kind, in declaration order.
inline constexpr std::array<AgentCLIError::Kind, 6> allAgentCLIErrorKinds = {
    AgentCLIError::Kind::usage, AgentCLIError::Kind::connection,        AgentCLIError::Kind::connectionDropped,
    AgentCLIError::Kind::rpc,   AgentCLIError::Kind::protocolViolation, AgentCLIError::Kind::timeout};

// The case name ("usage", "connectionDropped").
const char* toString(AgentCLIError::Kind kind);

}  // namespace qarn
