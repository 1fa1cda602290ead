#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/mcp/MCPProtocol.h"

namespace qarn {

class AgentCLIError;
struct MCPToolDefinition;

// The protocol engine of qarn-mcp: one line in, at most one line out. Faults of the message itself
// are JSON-RPC errors; failures of the agent call are tool results marked as errors, so the AI
// client reads them as tool output. Runs on one thread; an agent call blocks `handle`.
class MCPServer {
public:
    using Logger = std::function<void(const std::string&)>;

    MCPServer(std::shared_ptr<MCPAgentTransport> transport, MCPServerInfo serverInfo, Logger logger = {});

    // The reply line (compact JSON, no line feed), or nothing for notifications and blank lines.
    std::optional<std::string> handle(std::string_view line);

    bool didInitialize() const { return didInitialize_; }
    bool shouldExit() const { return shouldExit_; }

    // The tool result objects, as `tools/call` answers them.
    static AgentJSONValue toolSuccessPayload(const AgentJSONValue& result);
    static AgentJSONValue toolFailurePayload(int64_t code, const std::string& reason, const std::string& message,
                                             const std::optional<AgentJSONValue>& data);
    static AgentJSONValue toolFailurePayload(const AgentCLIError& error);
    // The refusal text for arguments that lack a required one, or nothing.
    static std::optional<std::string> validateArguments(const std::optional<AgentJSONValue>& arguments,
                                                        const MCPToolDefinition& tool);

private:
    std::string handleInitialize(const AgentJSONValue& id, const std::optional<AgentJSONValue>& params);
    std::string handleToolsCall(const AgentJSONValue& id, const std::optional<AgentJSONValue>& params);
    void log(const std::string& text) const;

    std::shared_ptr<MCPAgentTransport> transport_;
    MCPServerInfo serverInfo_;
    Logger logger_;
    bool didInitialize_ = false;
    bool shouldExit_ = false;
};

}  // namespace qarn
