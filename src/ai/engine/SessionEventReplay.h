#pragma once
// A stored event log turned back into the conversation the model saw, and comparisons of a live
// history with a log for inspection.
#include <map>
#include <string>
#include <vector>

#include "ai/engine/AIEngineMessage.h"
#include "ai/engine/SessionEvent.h"

namespace qarn {

struct ReplayedToolCall {
    std::string id;
    std::string name;
    bool operator==(const ReplayedToolCall&) const = default;
};

namespace SessionEventReplay {

struct Projection {
    std::vector<AIEngineMessage> messages;
    std::vector<std::string> assistantTexts;
    std::vector<ReplayedToolCall> toolCalls;
    std::map<std::string, std::string> toolNames;  // by tool call identifier
    bool operator==(const Projection&) const = default;
};

Projection project(const std::vector<SessionEvent>& events);
// Chinese findings; empty when equal.
std::vector<std::string> divergence(const std::vector<AIEngineMessage>& live,
                                    const std::vector<AIEngineMessage>& projected);
std::vector<std::string> undoLedgerDivergence(const std::vector<AIEngineMessage>& live, const Projection& projected);
std::vector<std::string> assistantAddressability(const std::vector<AIEngineMessage>& live,
                                                 const std::vector<SessionEvent>& events);

}  // namespace SessionEventReplay
}  // namespace qarn
