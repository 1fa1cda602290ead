#pragma once
// Rewrites a chat history so that strict providers accept its tool blocks: every call answered
// right after its message, results without a call kept as text.
#include <optional>
#include <string_view>
#include <vector>

#include "ai/transport/AIServiceMessage.h"

namespace qarn {

struct AIHistoryRegularizer {
    struct Target {
        enum class Family { openAICompatible, anthropicMessages };
        Family family = Family::openAICompatible;
        static Target production() { return {Family::openAICompatible}; }
        bool operator==(const Target&) const = default;
    };

    static std::vector<AIService::Message> regularize(const std::vector<AIService::Message>& messages, Target target);
    static std::vector<AIService::Message> pairToolBlocks(const std::vector<AIService::Message>& messages);
    static std::vector<AIService::Message> applyAnthropicStructuralRules(
        const std::vector<AIService::Message>& messages);
    static AIService::Message downgradedSummary(const AIService::Message& tool);
};

const char* toString(AIHistoryRegularizer::Target::Family family);
std::optional<AIHistoryRegularizer::Target::Family> targetFamilyFromString(std::string_view text);

}  // namespace qarn
