/*
 * Derives request settings from a model name and translates the user's reasoning mode to and from
 * its stored text. The context window comes from a table searched by substring, and the answer
 * length follows from that window in steps. The linkage functions combine the stored mode with a
 * model's capability to decide which modes and effort levels to offer, and their answers mirror
 * what makeRequestBody sends.
 */
#include "ai/transport/AIModelConfig.h"

#include "platform/Unicode.h"

namespace qarn {

const std::vector<AIModelConfig::LimitRule>& AIModelConfig::limits() {
    // Suffix rules first, then longer family names before the shorter ones they contain.
    static const std::vector<LimitRule> table = {
        {"32k", 32768},       {"16k", 16384},           {"gpt-4", 128000}, {"claude", 128000},
        {"gemini", 128000},   {"qwen2.5-coder", 32768}, {"qwen3", 262144}, {"gpt-oss", 131072},
        {"gemma", 131072},    {"deepseek", 1000000},    {"qwen", 131072},  {"mimo", 1000000},
        {"glm-5.3", 1048576}, {"glm-5-turbo", 204800},  {"glm", 200000},
    };
    return table;
}

// The first pattern found anywhere in the name wins, so table order decides: "gpt-4-32k" gives
// 32768, not 128000. Only the name is lowercased, so patterns must be written in lower case.
int64_t AIModelConfig::contextLimit(std::string_view model) {
    const std::string name = unicode::lowercased(model);
    for (const LimitRule& rule : limits()) {
        if (name.find(rule.namePattern) != std::string::npos) return rule.contextLimit;
    }
    return defaultLimit;
}

// Each step includes its lower bound: 32768 gives 4096, while the default window of 16384 gives
// 2048.
int64_t AIModelConfig::maxResponseTokens(int64_t forLimit) {
    if (forLimit >= 128000) return 16384;
    if (forLimit >= 65536) return 8192;
    if (forLimit >= 32768) return 4096;
    return 2048;
}

// These texts are compared literally in effortEffective and makeRequestBody, so changing one means
// changing those too. Note that `standard` is stored as "disabled".
const char* toString(AIReasoningMode mode) {
    switch (mode) {
        case AIReasoningMode::off: return "off";
        case AIReasoningMode::standard: return "disabled";
        case AIReasoningMode::deep: return "enabled";
    }
    return "off";
}

const char* displayName(AIReasoningMode mode) {
    switch (mode) {
        case AIReasoningMode::off: return "Off";
        case AIReasoningMode::standard: return "Standard";
        case AIReasoningMode::deep: return "Deep";
    }
    return "Off";
}

std::optional<AIReasoningMode> reasoningModeFromString(std::string_view text) {
    for (AIReasoningMode mode : allAIReasoningModes) {
        if (text == toString(mode)) return mode;
    }
    return std::nullopt;
}

// An empty list means there is nothing to choose. `standard` is offered only for the effort
// parameter, where it sends a level of its own; with the thinking parameter, "off" and "disabled"
// produce the same request.
std::vector<AIReasoningMode> AIReasoningLinkage::reasoningModeChoices(const AIEngineModelCapability& capability) {
    if (capability.automaticReasoning || capability.thinkingCannotBeDisabled) return {};
    if (capability.reasoningParam == AIEngineModelCapability::ReasoningParam::reasoningEffort)
        return {AIReasoningMode::off, AIReasoningMode::standard, AIReasoningMode::deep};
    return {AIReasoningMode::off, AIReasoningMode::deep};
}

bool AIReasoningLinkage::effortEffective(const AIEngineModelCapability& capability, std::string_view reasoningRaw) {
    switch (capability.reasoningParam) {
        case AIEngineModelCapability::ReasoningParam::thinking: return reasoningRaw == "enabled";
        case AIEngineModelCapability::ReasoningParam::reasoningEffort: return reasoningRaw != "off";
        case AIEngineModelCapability::ReasoningParam::none: return false;
    }
    return false;
}

bool AIReasoningLinkage::effortChoicesShown(const AIEngineModelCapability& capability, std::string_view reasoningRaw) {
    if (capability.reasoningEffortOptions.empty() || capability.automaticReasoning) return false;
    // Such a model is sent an effort in each mode outside the relay, so the mode does not matter
    // here.
    if (capability.thinkingCannotBeDisabled) return true;
    return effortEffective(capability, reasoningRaw);
}

// A stored effort the model does not list gives way to the model's default, then to "high". With
// no options listed, `raw` is never used.
std::string AIReasoningLinkage::effectiveEffort(const AIEngineModelCapability& capability, std::string_view raw) {
    for (AIEngineReasoningEffort option : capability.reasoningEffortOptions) {
        if (raw == toString(option)) return std::string(raw);
    }
    if (capability.reasoningEffort) return *capability.reasoningEffort;
    return "high";
}

}  // namespace qarn
