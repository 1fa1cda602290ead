#pragma once
// Fixed rules around a model name: its context window, the default answer length, the reasoning
// setting the user picks and how that setting meets the model's capability.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/AIEngineModelCapability.h"

namespace qarn {

struct AIModelConfig {
    struct LimitRule {
        std::string namePattern;
        int64_t contextLimit = 0;
    };
    static constexpr int64_t defaultLimit = 16384;
    static const std::vector<LimitRule>& limits();
    static int64_t contextLimit(std::string_view model);
    static int64_t maxResponseTokens(int64_t forLimit);
};

enum class AIReasoningMode { off, standard, deep };

inline constexpr AIReasoningMode allAIReasoningModes[] = {AIReasoningMode::off, AIReasoningMode::standard,
                                                          AIReasoningMode::deep};
const char* toString(AIReasoningMode mode);  // the stored text, also its id: "off", "disabled", "enabled"
const char* displayName(AIReasoningMode mode);
std::optional<AIReasoningMode> reasoningModeFromString(std::string_view text);

struct AIReasoningLinkage {
    static std::vector<AIReasoningMode> reasoningModeChoices(const AIEngineModelCapability& capability);
    static bool effortEffective(const AIEngineModelCapability& capability, std::string_view reasoningRaw);
    static bool effortChoicesShown(const AIEngineModelCapability& capability, std::string_view reasoningRaw);
    static std::string effectiveEffort(const AIEngineModelCapability& capability, std::string_view raw);
};

}  // namespace qarn
