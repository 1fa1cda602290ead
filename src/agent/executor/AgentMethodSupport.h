#pragma once
// Helpers of the song, file, snapshot and transport methods.
#include <exception>
#include <string_view>

#include "agent/executor/AgentCommandExecutor.h"

namespace qarn::agent_executor_detail {

// Runs one path-policy check and turns its refusal into the agent error for `path`.
template <class Check> auto checkedAgentPath(std::string_view path, Check&& check) -> decltype(check()) {
    try {
        return check();
    } catch (const AgentAPIError&) {
        throw;
    } catch (const std::exception& error) {
        throw AgentCommandExecutor::pathError(error, path);
    }
}

// A result object with the executor's undo-state fields added.
inline AgentJSONValue withUndoState(AgentJSONValue::Object fields, const AgentCommandExecutor& executor) {
    for (auto& [key, value] : executor.undoStateFields()) fields.insert_or_assign(key, value);
    return AgentJSONValue::object(std::move(fields));
}

}  // namespace qarn::agent_executor_detail
