#pragma once
// The few lines that keep what removed history messages meant: the user's requests, the edits
// executed and the number of queries, under "【对话摘要】".
#include <optional>
#include <string>
#include <vector>

#include "ai/transport/AIServiceMessage.h"
#include "platform/Json.h"

namespace qarn::AIConversationSummary {

inline constexpr size_t requestCharacterLimit = 60;

// Absent when the messages hold no request, edit or query. Executed edits are told by the change
// summary's lines, without the project's names: the removed messages may name tracks long gone.
std::optional<std::string> build(const std::vector<AIService::Message>& messages);

}  // namespace qarn::AIConversationSummary
