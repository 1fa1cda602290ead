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

// The fixed catalogue of 76 tools, built once on first use, read-only afterwards.
namespace MCPToolCatalog {

using Properties = std::vector<std::pair<std::string, AgentJSONValue>>;

const std::vector<MCPToolDefinition>& tools();
std::vector<std::string> toolNames();
// Exact name match; nullptr for unknown names. Points into the catalogue, valid for the process.
const MCPToolDefinition* tool(std::string_view name);
AgentJSONValue toolsListPayload();
AgentJSONValue payload(const MCPToolDefinition& tool);

// Schema builders the catalogue is made of.
AgentJSONValue objectSchema(const Properties& properties, const std::vector<std::string>& required);
AgentJSONValue stringEnum(const std::vector<std::string>& values, const std::string& description);
AgentJSONValue integerEnum(const std::vector<int64_t>& values, const std::string& description);
AgentJSONValue numberEnum(const std::vector<double>& values, const std::string& description);
AgentJSONValue string(const std::string& description);
AgentJSONValue stringArraySchema(const std::string& description);
AgentJSONValue barRangeSchema(const std::string& description);
AgentJSONValue rangeOrScalarSchema(const std::string& description);
AgentJSONValue noteNumberSchema(const std::string& description);
AgentJSONValue noteArraySchema();
AgentJSONValue effectChainArraySchema();
AgentJSONValue noteFilterSchema();
AgentJSONValue noteChangesSchema();
AgentJSONValue chordSlotsArraySchema();

}  // namespace MCPToolCatalog

}  // namespace qarn
