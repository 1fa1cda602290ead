#pragma once
// Reminders that ask the model to reconsider when it calls tools too often or repeats a call.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/AIEngineSessionConfig.h"

namespace qarn {

namespace AISoftReminder {
std::string toolCountMessage(int64_t count, int64_t limit);
std::string repeatSignatureMessage(const std::string& toolName, int64_t count);
// Wraps the text in a system-reminder envelope; tags inside the text are escaped.
std::string envelope(std::string_view text);
// Tool name, "#", and the FNV-1a hash of the canonical arguments.
std::string callSignature(const AIEngineToolCall& call);
// Compact JSON with sorted keys for an object; any other text unchanged.
std::string stableJSON(const std::string& text);
uint64_t fnv1a64(std::string_view text);
}  // namespace AISoftReminder

// The reminder state of one turn.
struct AIReminderState {
    int64_t countedCalls = 0;
    bool softReminderSent = false;
    std::string lastSignature;
    int64_t repeatCount = 0;
    bool repeatReported = false;

    // Counts the executions of one batch and returns the reminders they call for, enveloped, in order.
    std::vector<std::string> check(const std::vector<AIEngineToolExecution>& executions, int64_t limit);
};

}  // namespace qarn
