#pragma once
// What a chat model accepts in a request (tools, reasoning switches, temperature, images), found
// by model name: run-time overrides first, then a fixed table of name patterns, then a default.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/AIEngineBackend.h"

namespace qarn {

struct AIEngineModelCapability {
    enum class ReasoningParam { none, thinking, reasoningEffort };

    bool supportsTools = true;
    ReasoningParam reasoningParam = ReasoningParam::none;
    bool automaticReasoning = false;
    std::optional<std::string> reasoningEffort;
    std::vector<AIEngineReasoningEffort> reasoningEffortOptions;
    bool temperatureIgnoredWhenThinking = false;
    bool dropReasoningWhenNoTools = false;
    bool allowTemperature = true;
    bool thinkingCannotBeDisabled = false;
    bool supportsVision = false;
    std::optional<std::string> displayNote;

    // The memberwise form, in the order the rule table is written.
    static AIEngineModelCapability make(bool supportsTools, ReasoningParam reasoningParam, bool automaticReasoning,
                                        bool allowTemperature, std::optional<std::string> displayNote,
                                        std::optional<std::string> reasoningEffort,
                                        std::vector<AIEngineReasoningEffort> reasoningEffortOptions,
                                        bool temperatureIgnoredWhenThinking, bool dropReasoningWhenNoTools,
                                        bool thinkingCannotBeDisabled, bool supportsVision);

    static const AIEngineModelCapability& defaultCapability();

    struct Rule;
    static const std::vector<Rule>& rules();

    static AIEngineModelCapability forModel(std::string_view model);
    static std::optional<AIEngineModelCapability> runtimeOverride(std::string_view model);
    static void setRuntimeOverride(std::string_view model, const AIEngineModelCapability& capability);
    static void clearRuntimeOverride(std::string_view model);
    // Empties the process-wide override table.
    static void resetForTesting();

    AIEngineModelCapability withSupportsVision(bool value) const;

    bool operator==(const AIEngineModelCapability&) const = default;
};

struct AIEngineModelCapability::Rule {
    std::string namePattern;  // lower case
    AIEngineModelCapability capability;
};

const char* toString(AIEngineModelCapability::ReasoningParam param);
std::optional<AIEngineModelCapability::ReasoningParam> reasoningParamFromString(std::string_view text);

}  // namespace qarn
