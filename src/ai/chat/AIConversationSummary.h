#pragma once
// The few lines that keep what removed history messages meant: the user's requests, the edits
// executed and the number of queries, under "【对话摘要】".
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/transport/AIServiceMessage.h"
#include "platform/Json.h"

namespace qarn::AIConversationSummary {

inline constexpr size_t requestCharacterLimit = 60;

// Turns executed edit records (objects with "action" set to the tool name) into display lines.
// The edit application's change summary fills this in; without it each edit is its action name.
using ChangeLines = std::function<std::vector<std::string>(const std::vector<Json>& commands)>;

// Absent when the messages hold no request, edit or query.
std::optional<std::string> build(const std::vector<AIService::Message>& messages, const ChangeLines& changeLines = {});

}  // namespace qarn::AIConversationSummary
