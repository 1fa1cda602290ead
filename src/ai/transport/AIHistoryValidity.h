#pragma once
// Keeps a chat history acceptable to strict providers: the newest part within a token budget and a
// message count without splitting a tool call from its results, no orphan calls or results, and
// every result right behind its call.
#include <cstdint>
#include <optional>
#include <vector>

#include "ai/transport/AIServiceMessage.h"

namespace qarn::AIHistoryValidity {

// The newest whole blocks (an assistant's calls with their results, or one other message) within
// the budget and the count, both inclusive. The newest block is kept even when it alone is over
// either limit. Tool results whose run does not answer the preceding assistant's calls are dropped.
std::vector<AIService::Message> trimmedHistory(const std::vector<AIService::Message>& messages,
                                               std::optional<int64_t> budgetTokens, int64_t maxCount);
// The positions of the messages trimmedHistory keeps, ascending. `tokens`, when given, holds the
// estimate of each message, in order.
std::vector<size_t> trimmedIndexes(const std::vector<AIService::Message>& messages, std::optional<int64_t> budgetTokens,
                                   int64_t maxCount, const std::vector<int64_t>* tokens = nullptr);

// Drops results without a valid call and assistant messages with an unanswered call, then
// restores adjacency. Logs each drop to the assistant debug log.
std::vector<AIService::Message> sanitizeHistory(const std::vector<AIService::Message>& messages);

// Moves results directly behind their calls when some are not; an adjacent history is returned
// unchanged.
std::vector<AIService::Message> restoreToolAdjacency(const std::vector<AIService::Message>& messages);

}  // namespace qarn::AIHistoryValidity
