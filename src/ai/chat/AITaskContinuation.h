#pragma once
// Text rules that keep a long task going: whether a request starts one, whether a reply ends it,
// whether the turn only created tracks, and the reminder sent before the next round.
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/AICommand.h"

namespace qarn::AITaskContinuation {

bool isLongTaskPrompt(std::string_view text);
// Done and blocked phrases win over "not yet done", which wins over the loose "完成".
bool hasStopSignal(std::string_view text);
// Tracks were created and no content was written.
bool needsFillInHint(const std::vector<AICommand>& appliedCommands);
std::string continuationReminder(bool fillInTracks);

}  // namespace qarn::AITaskContinuation
