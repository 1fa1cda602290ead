#pragma once
// The settings of an engine session and the small records of its rounds and tool calls.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/engine/AIEngineMessage.h"

namespace qarn {

// The persona a session serves; the engine consults only `toolNames`, the tool whitelist.
struct AIEngineProfile {
    std::string id;
    std::string displayName;
    std::set<std::string> toolNames;
    std::string systemPrompt;
    bool operator==(const AIEngineProfile&) const = default;
};

struct AIEngineSessionConfig {
    std::optional<AIEngineProfile> profile;
    std::optional<std::vector<Json>> hostTools;  // chat-completion tool entries; absent is empty
    int64_t toolSoftReminderLimit = 25;
    int64_t circuitBreakerToolRounds = 3;
    int64_t schedulerReadLaneLimit = 4;

    // QARN_AI_TOOL_SOFT_LIMIT: a whole decimal number above 0 (a leading sign allowed, nothing
    // else), otherwise 25.
    static int64_t toolSoftReminderLimitFromEnv(const std::map<std::string, std::string>& env);
    // The same from the process environment.
    static int64_t toolSoftReminderLimitFromEnv();
};

// Observers of tool use; both may be called from several threads at once.
struct AIEngineRoundPolicy {
    std::function<void(const std::string& toolName, const std::string& rejection)> onToolRejected;
    std::function<void(const std::string& toolName, bool failed)> onToolUsage;
};

struct AIEngineToolExecution {
    AIEngineToolCall call;
    std::string result;
    bool operator==(const AIEngineToolExecution&) const = default;
};

struct AIEngineRoundResult {
    std::string content;
    std::vector<AIEngineToolExecution> toolResults;
    std::optional<std::string> finishReason;
    bool operator==(const AIEngineRoundResult&) const = default;
};

struct AIEngineToolEvent {
    std::string name;
    std::string argsSummary;    // first 200 characters of the arguments
    std::string resultSummary;  // first 300 characters of the budgeted result
    std::optional<int64_t> exitCode;
    double duration = 0;  // seconds
    bool operator==(const AIEngineToolEvent&) const = default;
};

}  // namespace qarn
