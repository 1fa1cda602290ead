#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/protocol/AgentJSONValue.h"

namespace qarn {

// The fixed vocabulary of qarn-mcp's side of the Model Context Protocol.
namespace MCPProtocolInfo {
inline constexpr std::string_view fallbackProtocolVersion = "2025-06-18";
inline constexpr std::array<std::string_view, 1> supportedProtocolVersions = {"2025-06-18"};
inline constexpr std::string_view serverName = "qarn-mcp";
inline constexpr std::string_view serverVersion = "1.0.0";
inline constexpr std::string_view transport = "stdio";
// Local failure codes: beside the JSON-RPC range and the workstation's -32001...-32010, only ever
// inside failed tool results.
inline constexpr int64_t localConnectionError = -32020;
inline constexpr int64_t localTimeoutError = -32021;
inline constexpr int64_t localProtocolError = -32022;
inline constexpr int64_t localConnectionDroppedError = -32023;
}  // namespace MCPProtocolInfo

namespace MCPMethod {
inline constexpr std::string_view initialize = "initialize";
inline constexpr std::string_view toolsList = "tools/list";
inline constexpr std::string_view toolsCall = "tools/call";
inline constexpr std::string_view ping = "ping";
inline constexpr std::string_view shutdown = "shutdown";
inline constexpr std::string_view initialized = "notifications/initialized";
inline constexpr std::string_view cancelled = "notifications/cancelled";
inline constexpr std::string_view exit = "exit";
}  // namespace MCPMethod

// The identity and guidance the server reports in `initialize`.
struct MCPServerInfo {
    MCPServerInfo(std::string name, std::string version, std::optional<std::string> instructions = std::nullopt)
        : name(std::move(name)), version(std::move(version)), instructions(std::move(instructions)) {}

    std::string name;
    std::string version;
    std::optional<std::string> instructions;

    static const std::string& defaultInstructions();
    static const MCPServerInfo& qarn();

    friend bool operator==(const MCPServerInfo&, const MCPServerInfo&) = default;
};

namespace MCPResponseBuilder {
// Sent whenever a response cannot be encoded; unlike encoded replies it names "id" as null.
inline constexpr std::string_view fallbackLine =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"encoding failed"}})";

// One response line without its line feed: "id" only when given. Never throws.
std::string success(const std::optional<AgentJSONValue>& id, const AgentJSONValue& result);
std::string failure(const std::optional<AgentJSONValue>& id, int64_t code, const std::string& message);
// The top-level "id" of a line that may not decode as a request: a number (booleans read as 1 and
// 0; an integer keeps its digits, as in a decoded request) or a string; nothing otherwise. Only the
// text before a NUL byte is read.
std::optional<AgentJSONValue> peekID(std::string_view line);
}  // namespace MCPResponseBuilder

// How the server reaches the workstation: one blocking agent call.
class MCPAgentTransport {
public:
    virtual ~MCPAgentTransport() = default;
    virtual AgentJSONValue call(std::string_view method, const std::optional<AgentJSONValue>& params) = 0;
};

class AgentCLIClient;

// The socket client as a transport; every error it throws is an AgentCLIError.
class MCPSocketTransport : public MCPAgentTransport {
public:
    explicit MCPSocketTransport(AgentCLIClient& client) : client_(client) {}
    AgentJSONValue call(std::string_view method, const std::optional<AgentJSONValue>& params) override;

private:
    AgentCLIClient& client_;
};

}  // namespace qarn
