#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/protocol/AgentJSONValue.h"

namespace qarn {

// One JSON-RPC request line. The version text is kept as sent; the server compares it.
struct AgentRPCRequest {
    AgentRPCRequest() = default;
    AgentRPCRequest(std::string jsonrpc, std::string method) : jsonrpc(std::move(jsonrpc)), method(std::move(method)) {}
    AgentRPCRequest(std::string jsonrpc, std::optional<AgentJSONValue> id, std::string method,
                    std::optional<AgentJSONValue> params = std::nullopt)
        : jsonrpc(std::move(jsonrpc)), id(std::move(id)), method(std::move(method)), params(std::move(params)) {}

    std::string jsonrpc;
    std::optional<AgentJSONValue> id;  // a JSON null reads as absent
    std::string method;
    std::optional<AgentJSONValue> params;  // a JSON null reads as absent

    // A request without an id (or with a null id) expects no response.
    bool isNotification() const { return !id.has_value(); }

    // "jsonrpc" and "method" always, "id" and "params" only when present.
    AgentJSONValue jsonValue() const;
    // Throws AgentJSONError naming the missing or mistyped member; other members are ignored.
    static AgentRPCRequest fromJSONValue(const AgentJSONValue& value);
    static AgentRPCRequest decode(std::string_view line);

    friend bool operator==(const AgentRPCRequest&, const AgentRPCRequest&) = default;
};

}  // namespace qarn
