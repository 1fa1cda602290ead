#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/protocol/AgentJSONValue.h"

namespace qarn {

// One MCP tool: the agent method it calls, its text for AI agents and its argument schema.
struct MCPToolDefinition {
    std::string name;
    std::string description;
    AgentJSONValue inputSchema;
    std::vector<std::string> requiredArguments;
    bool isReadOnly = false;
    bool isDestructive = false;

    friend bool operator==(const MCPToolDefinition&, const MCPToolDefinition&) = default;
};

// The fixed catalogue of 76 tools, one per published row of the agent's method table, built once on
// first use, read-only afterwards.
namespace MCPToolCatalog {

const std::vector<MCPToolDefinition>& tools();
std::vector<std::string> toolNames();
// Exact name match; nullptr for unknown names. Points into the catalogue, valid for the process.
const MCPToolDefinition* tool(std::string_view name);
AgentJSONValue toolsListPayload();
AgentJSONValue payload(const MCPToolDefinition& tool);

}  // namespace MCPToolCatalog

}  // namespace qarn
