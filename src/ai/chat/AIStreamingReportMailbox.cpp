#include "ai/chat/AIStreamingReportMailbox.h"

#include <utility>

namespace qarn {

bool AIStreamingReportMailbox::offer(const AIService::AIToolCall& call) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!reports_.empty() && reports_.back().id == call.id && reports_.back().name == call.name) {
        // Reuses the held text's storage: one copy of the text per report.
        reports_.back().arguments.assign(call.arguments);
    } else {
        reports_.push_back(call);
    }
    if (takePending_) return false;
    takePending_ = true;
    return true;
}

std::vector<AIService::AIToolCall> AIStreamingReportMailbox::take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    takePending_ = false;
    return std::exchange(reports_, {});
}

}  // namespace qarn
