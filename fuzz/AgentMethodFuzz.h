#pragma once
// One agent method run as an agent would call it, with the checks every method owes: only agent
// errors escape, an answer encodes, a call makes at most one undo step, and a refused call leaves
// the project as it was and makes none.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "FuzzSupport.h"
#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"

namespace qarn::fuzz {

struct AgentMethodRun {
    AgentAPIMethod method;
    std::optional<AgentCommandExecutor::Outcome> outcome;  // none when the call was refused
    uint64_t undoPushes = 0;
};

// `selector` picks the method among `methods`; `paramsText` is its params. Nothing when the text
// is not JSON.
inline std::optional<AgentMethodRun> runAgentMethod(const std::shared_ptr<Arranger>& arranger,
                                                    std::span<const AgentAPIMethod> methods, std::uint8_t selector,
                                                    std::string_view paramsText) {
    std::optional<AgentJSONValue> params;
    try {
        params = AgentJSONValue::decode(paramsText);
    } catch (const AgentJSONError&) {
        return std::nullopt;
    }
    AgentMethodRun run{methods[selector % methods.size()], std::nullopt, 0};
    AgentCommandExecutor executor(arranger, nullptr, [] { return std::optional<std::filesystem::path>(); });
    AgentClient client;
    client.allowsDestructive = true;
    const Arrangement before = arranger->arrangement();
    const uint64_t mark = arranger->undoPushCount();
    try {
        run.outcome = executor.execute(run.method, params, client);
        (void)run.outcome->result.encodedString();
    } catch (const AgentAPIError& error) {
        QARN_FUZZ_REQUIRE(arranger->arrangement() == before);
        (void)error.message();
    }
    run.undoPushes = arranger->undoStack().pushesSince(mark);
    QARN_FUZZ_REQUIRE(run.undoPushes <= (run.outcome ? 1u : 0u));
    return run;
}

}  // namespace qarn::fuzz
