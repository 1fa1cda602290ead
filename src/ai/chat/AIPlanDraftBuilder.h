#pragma once
// Folds the growing argument text of a submitPlan call into the plan shown while it streams: a full
// parse once the text is complete JSON, otherwise the steps closed so far and any finished title or
// summary. Pure; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/chat/AISession.h"
#include "ai/tools/IncrementalJSONArrayParser.h"
#include "platform/Json.h"

namespace qarn::PlanDraftBuilder {

void update(AISession::PlanDraft& draft, std::string_view accumulated, IncrementalJSONArrayParser& stepParser);
// The objects with a non-empty text title, in order, each with a new id.
std::vector<AISession::PlanStep> steps(const std::vector<Json>& objects);
// The first complete string value of `"key": "…"` in `text`, with \" and \\ unescaped; nothing while
// its closing quote has not arrived.
std::optional<std::string> extractString(std::string_view key, std::string_view text);

}  // namespace qarn::PlanDraftBuilder
