#pragma once
// Runs one path-policy check and turns its refusal into the agent error for `path`.
#include <exception>
#include <string_view>

#include "agent/executor/AgentCommandExecutor.h"

namespace qarn::agent_executor_detail {

template <class Check> auto checkedAgentPath(std::string_view path, Check&& check) -> decltype(check()) {
    try {
        return check();
    } catch (const AgentAPIError&) {
        throw;
    } catch (const std::exception& error) {
        throw AgentCommandExecutor::pathError(error, path);
    }
}

}  // namespace qarn::agent_executor_detail
