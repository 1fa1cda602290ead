#pragma once
// The messages a chat turn sends, in one layout: system (with the rolling summary), the applied
// skill, the history cut to the budget, the session memory and the new user message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/transport/AIHistoryRegularizer.h"
#include "ai/transport/AIServiceMessage.h"

namespace qarn::AIRequestMessages {

inline constexpr int64_t maxHistoryCount = 200;
inline constexpr int64_t getInfoPerItemLimit = 1200;
inline constexpr int64_t getInfoTotalLimit = 4000;
inline constexpr const char* getInfoCutMarker = "…（结果过长已截断，请缩小查询范围）";

struct Inputs {
    std::string systemContent;
    std::optional<AIService::Message> skillMessage;
    std::vector<AIService::Message> anchors;
    std::vector<AIService::Message> history;
    std::optional<int64_t> budgetTokens;
    std::optional<std::string> summary;
    std::optional<std::string> userContent;
    std::optional<std::vector<AIService::AIImageAttachment>> userImages;
    std::optional<std::vector<AIService::AIFileReference>> userFiles;
    int64_t maxCount = maxHistoryCount;
    std::optional<AIHistoryRegularizer::Target> regularization;
};

// A user message of `content`, with what it carries.
AIService::Message userMessage(std::string content,
                               std::optional<std::vector<AIService::AIImageAttachment>> images = std::nullopt,
                               std::optional<std::vector<AIService::AIFileReference>> files = std::nullopt);

// Pure: the history is paired (with a target), sanitised, trimmed and sanitised again.
std::vector<AIService::Message> modeMessages(const Inputs& inputs);

// Keeps a getInfo answer within limits, counted in characters: a text within `totalLimit` stays
// whole; otherwise each line is cut to its allowance (marked) until the total is used up.
std::string truncateGetInfoResult(std::string_view text, int64_t perItemLimit, int64_t totalLimit);

}  // namespace qarn::AIRequestMessages
