#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "agent/protocol/AgentJSONValue.h"

namespace qarn {

// One JSON-RPC request line. The version text is kept as sent; the server compares it.
struct AgentRPCRequest {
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
