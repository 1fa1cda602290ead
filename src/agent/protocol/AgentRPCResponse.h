#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/protocol/AgentJSONValue.h"
#include "agent/protocol/AgentRPCErrorObject.h"

namespace qarn {

// One JSON-RPC response line.
struct AgentRPCResponse {
    AgentRPCResponse() = default;
    explicit AgentRPCResponse(std::optional<AgentJSONValue> id, std::optional<AgentJSONValue> result = std::nullopt,
                              std::optional<AgentRPCErrorObject> error = std::nullopt)
        : id(std::move(id)), result(std::move(result)), error(std::move(error)) {}

    std::string jsonrpc = "2.0";
    std::optional<AgentJSONValue> id;
    std::optional<AgentJSONValue> result;
    std::optional<AgentRPCErrorObject> error;

    static AgentRPCResponse success(std::optional<AgentJSONValue> id, AgentJSONValue result);
    static AgentRPCResponse failure(std::optional<AgentJSONValue> id, AgentRPCErrorObject error);

    // "jsonrpc" and "id" (null when absent) always; "result" and "error" only when present.
    AgentJSONValue jsonValue() const;
    // The compact line without its line feed. Throws AgentJSONError when a result or error data
    // holds a non-finite number; the sender then answers with a fixed line of its own.
    std::string encodedLine() const;

    // Null "id", "result" or "error" read as absent; throws AgentJSONError naming the member.
    static AgentRPCResponse fromJSONValue(const AgentJSONValue& value);
    static AgentRPCResponse decode(std::string_view line);

    friend bool operator==(const AgentRPCResponse&, const AgentRPCResponse&) = default;
};

}  // namespace qarn
