/*
 * Maps reasoning efforts to their id and display texts, and ids back to efforts.
 */
#include "ai/engine/AIEngineBackend.h"

namespace qarn {

const char* toString(AIEngineReasoningEffort effort) {
    switch (effort) {
        case AIEngineReasoningEffort::low: return "low";
        case AIEngineReasoningEffort::medium: return "medium";
        case AIEngineReasoningEffort::high: return "high";
        case AIEngineReasoningEffort::max: return "max";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "low";
}

const char* displayName(AIEngineReasoningEffort effort) {
    switch (effort) {
        case AIEngineReasoningEffort::low: return "Low";
        case AIEngineReasoningEffort::medium: return "Medium";
        case AIEngineReasoningEffort::high: return "High";
        case AIEngineReasoningEffort::max: return "Max";
    }
    return "Low";
}

std::optional<AIEngineReasoningEffort> reasoningEffortFromString(std::string_view text) {
    // Searching through toString keeps both directions in step. The match is exact: "high" is
    // found, "High" is not.
    for (auto effort : allAIEngineReasoningEfforts)
        if (text == toString(effort)) return effort;
    return std::nullopt;
}

}  // namespace qarn
