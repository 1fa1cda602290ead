/*
 * Joins the agent's tool rows with the name and summary of each row's method into one list, and
 * renders that list as JSON. The other functions go through `tools()`, so lookups, names and the
 * rendered list agree and keep the row order. Both the list and its JSON form are built once, on
 * first use.
 */
#include "agent/mcp/MCPToolCatalog.h"

#include "agent/protocol/AgentAPIMethod.h"
#include "agent/protocol/AgentAPIToolTable.h"

namespace qarn::MCPToolCatalog {

namespace {

std::vector<MCPToolDefinition> buildCatalogTools() {
    std::vector<MCPToolDefinition> list;
    for (const AgentAPIToolRow& row : AgentAPIToolTable::rows()) {
        MCPToolDefinition definition;
        definition.name = std::string(toString(row.method));
        definition.description = std::string(summary(row.method)) + " " + row.text;
        definition.inputSchema = row.inputSchema;
        definition.requiredArguments = row.required;
        definition.isReadOnly = row.readOnly;
        definition.isDestructive = row.destructive;
        list.push_back(std::move(definition));
    }
    return list;
}

}  // namespace

const std::vector<MCPToolDefinition>& tools() {
    // A function-local static is the one-time guard: concurrent first uses see one list.
    static const std::vector<MCPToolDefinition> list = buildCatalogTools();
    return list;
}

std::vector<std::string> toolNames() {
    std::vector<std::string> names;
    for (const auto& entry : tools()) names.push_back(entry.name);
    return names;
}

// A linear, case-sensitive search; the pointer stays valid because the list is never changed after
// it is built.
const MCPToolDefinition* tool(std::string_view name) {
    for (const auto& entry : tools()) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

AgentJSONValue payload(const MCPToolDefinition& entry) {
    // `destructiveHint` is true only for a tool that is not read-only, so a row with both flags
    // set is shown as read-only and not destructive.
    return AgentJSONValue::object(
        {{"name", AgentJSONValue::string(entry.name)},
         {"description", AgentJSONValue::string(entry.description)},
         {"inputSchema", entry.inputSchema},
         {"annotations", AgentJSONValue::object(
                             {{"readOnlyHint", AgentJSONValue::bool_(entry.isReadOnly)},
                              {"destructiveHint", AgentJSONValue::bool_(!entry.isReadOnly && entry.isDestructive)}})}});
}

AgentJSONValue toolsListPayload() {
    // The JSON is cached, but returned by value, so a caller may change its copy without touching
    // the cache.
    static const AgentJSONValue value = [] {
        AgentJSONValue::Array entries;
        for (const auto& entry : tools()) entries.push_back(payload(entry));
        return AgentJSONValue::object({{"tools", AgentJSONValue::array(std::move(entries))}});
    }();
    return value;
}

}  // namespace qarn::MCPToolCatalog
