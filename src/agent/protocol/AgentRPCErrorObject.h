#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "agent/protocol/AgentJSONValue.h"

namespace qarn {

// The "error" member of a JSON-RPC response.
struct AgentRPCErrorObject {
    AgentRPCErrorObject() = default;
    AgentRPCErrorObject(int64_t code, std::string message, std::optional<AgentJSONValue> data = std::nullopt)
        : code(code), message(std::move(message)), data(std::move(data)) {}

    int64_t code = 0;
    std::string message;
    std::optional<AgentJSONValue> data;  // a JSON null reads as absent

    // {"code", "message"} always, "data" only when present.
    AgentJSONValue jsonValue() const;
    // Needs an integral "code" and a string "message"; throws AgentJSONError naming the member.
    static AgentRPCErrorObject fromJSONValue(const AgentJSONValue& value);

    friend bool operator==(const AgentRPCErrorObject&, const AgentRPCErrorObject&) = default;
};

}  // namespace qarn
