#pragma once
// The agent methods' parameters, declared once: the MCP catalogue publishes the schemas, and the
// executor takes no key that a method's row does not declare.
#include <optional>
#include <string>
#include <vector>

#include "agent/protocol/AgentAPIMethod.h"
#include "agent/protocol/AgentJSONValue.h"

namespace qarn {

// One published method: its text for AI agents, the schema of its parameters and its flags.
struct AgentAPIToolRow {
    AgentAPIMethod method;
    bool readOnly = false;
    bool destructive = false;
    std::string text;
    AgentJSONValue inputSchema;
    std::vector<std::string> required;
    // Keys the method takes that the schema does not show: aliases and keys older callers send, as
    // paths ("notes[].dur"; "filter.*" for an object whose own reader refuses a key it does not take).
    std::vector<std::string> unlisted;
};

namespace AgentAPIToolTable {

// The published methods in catalogue order (every method but ping, get_version and
// get_capabilities, which take no parameters). Built once on first use.
const std::vector<AgentAPIToolRow>& rows();

// Refuses with invalid_params, naming its full path ("slots[2].lenght_bars"), the first key at any
// depth of `params` that the method's row does not declare. Null counts as not given. Params that
// are no object are left to the method.
void checkParameterKeys(AgentAPIMethod method, const std::optional<AgentJSONValue>& params);

}  // namespace AgentAPIToolTable

}  // namespace qarn
