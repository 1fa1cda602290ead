#pragma once
// Progress reports of streamed tool calls on their way from the transport thread to the main loop.
// Each report carries the whole argument text so far, so of consecutive reports of one call only
// the newest needs handling: while the main loop is busy, the notes they completed arrive as one
// batch and make one write instead of one write each.
#include <mutex>
#include <vector>

#include "ai/transport/AIServiceMessage.h"

namespace qarn {

class AIStreamingReportMailbox {
public:
    // Any thread. True when the caller must arrange one `take` on the main loop: the mailbox was
    // empty and no take is pending.
    bool offer(const AIService::AIToolCall& call);
    // Main thread. The reports in arrival order, consecutive reports of a call folded to the newest.
    std::vector<AIService::AIToolCall> take();

private:
    std::mutex mutex_;
    std::vector<AIService::AIToolCall> reports_;
    bool takePending_ = false;
};

}  // namespace qarn
