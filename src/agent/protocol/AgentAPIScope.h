#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace qarn {

// A permission a client can be granted. The wire name is the raw value.
enum class AgentAPIScope { read, importFiles, edit, mix, project, transport, export_ };

// The seven scopes in canonical order.
inline constexpr std::array<AgentAPIScope, 7> allAgentAPIScopes = {
    AgentAPIScope::read,    AgentAPIScope::importFiles, AgentAPIScope::edit,   AgentAPIScope::mix,
    AgentAPIScope::project, AgentAPIScope::transport,   AgentAPIScope::export_};

// The wire name ("import" for importFiles); also the scope's protocol name.
std::string_view toString(AgentAPIScope scope);
inline std::string_view protocolName(AgentAPIScope scope) { return toString(scope); }
// Exact, case-sensitive match of a wire name; nothing for any other text.
std::optional<AgentAPIScope> agentAPIScopeFromString(std::string_view text);

}  // namespace qarn
