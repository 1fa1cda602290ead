/*
 * Builds client errors through one factory per kind and turns them into text. The factories decide
 * which payload goes with which kind, and describe relies on that when it reads the server's error
 * object.
 */
#include "agent/client/AgentCLIError.h"

#include <utility>

namespace qarn {

AgentCLIError::AgentCLIError(Kind kind, std::string message, std::optional<AgentRPCErrorObject> rpcError)
    : Error(std::move(message)), kind_(kind), rpcError_(std::move(rpcError)) {}

AgentCLIError AgentCLIError::usage(std::string message) { return AgentCLIError(Kind::usage, std::move(message)); }
AgentCLIError AgentCLIError::connection(std::string message) {
    return AgentCLIError(Kind::connection, std::move(message));
}
AgentCLIError AgentCLIError::connectionDropped(std::string message) {
    return AgentCLIError(Kind::connectionDropped, std::move(message));
}
AgentCLIError AgentCLIError::rpc(AgentRPCErrorObject error) {
    // Copied before the move below, because the order in which arguments are evaluated is not
    // fixed.
    std::string message = error.message;
    return AgentCLIError(Kind::rpc, std::move(message), std::move(error));
}
AgentCLIError AgentCLIError::protocolViolation(std::string message) {
    return AgentCLIError(Kind::protocolViolation, std::move(message));
}
AgentCLIError AgentCLIError::timeout() { return AgentCLIError(Kind::timeout, "Timed out waiting for Qarn to answer."); }
AgentCLIError AgentCLIError::timeout(std::string_view whatGoesOn) {
    // Keeps the plain sentence in front: "Timed out waiting for Qarn to answer. The request was
    // not sent."
    return AgentCLIError(Kind::timeout, timeout().message() + " " + std::string(whatGoesOn));
}

std::optional<int64_t> AgentCLIError::rpcCode() const {
    if (!rpcError_) return std::nullopt;
    return rpcError_->code;
}

std::string AgentCLIError::describe() const {
    switch (kind_) {
        case Kind::timeout: return "timeout";
        case Kind::rpc:
            // rpcError_ needs no check: the constructor is private, and rpc(), the one place that
            // uses Kind::rpc, passes an error object.
            return "rpc(code: " + std::to_string(rpcError_->code) + ", message: \"" + rpcError_->message + "\")";
        default: return std::string(toString(kind_)) + "(\"" + message() + "\")";
    }
}

const char* toString(AgentCLIError::Kind kind) {
    switch (kind) {
        case AgentCLIError::Kind::usage: return "usage";
        case AgentCLIError::Kind::connection: return "connection";
        case AgentCLIError::Kind::connectionDropped: return "connectionDropped";
        case AgentCLIError::Kind::rpc: return "rpc";
        case AgentCLIError::Kind::protocolViolation: return "protocolViolation";
        case AgentCLIError::Kind::timeout: return "timeout";
    }
    // Reached only by a value outside the enumeration.
    return "usage";
}

}  // namespace qarn
