/*
 * Converts permission scopes to and from their wire names, with toString as the single source of
 * the spelling for both directions.
 */
#include "agent/protocol/AgentAPIScope.h"

namespace qarn {

std::string_view toString(AgentAPIScope scope) {
    switch (scope) {
        case AgentAPIScope::read: return "read";
        case AgentAPIScope::importFiles: return "import";
        case AgentAPIScope::edit: return "edit";
        case AgentAPIScope::mix: return "mix";
        case AgentAPIScope::project: return "project";
        case AgentAPIScope::transport: return "transport";
        case AgentAPIScope::export_: return "export";
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return "read";
}

std::optional<AgentAPIScope> agentAPIScopeFromString(std::string_view text) {
    for (AgentAPIScope scope : allAgentAPIScopes)
        if (toString(scope) == text) return scope;
    return std::nullopt;
}

}  // namespace qarn
