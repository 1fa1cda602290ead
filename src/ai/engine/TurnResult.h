#pragma once
// The outcome of a turn, and the small collaborators the turn loop consults.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/AIEngineMessage.h"
#include "ai/engine/AIProviderFailure.h"

namespace qarn {

enum class TurnTermination { noToolCall, aborted, circuitBroken, unrecoverableError };

const char* toString(TurnTermination termination);
std::optional<TurnTermination> turnTerminationFromString(std::string_view text);

struct TurnResult {
    TurnTermination termination = TurnTermination::noToolCall;
    int64_t rounds = 0;
    int64_t toolCallCount = 0;
    std::string finalContent;
    bool lastRoundEmpty = false;
    std::optional<std::string> finalFinishReason;
    std::optional<AIProviderFailureCode> failureCode;
    std::optional<std::string> errorMessage;
    std::string turnId;
    bool operator==(const TurnResult&) const = default;
};

struct TurnFacts {
    std::optional<std::string> model;
    std::optional<std::string> reasoningEffort;
    bool operator==(const TurnFacts&) const = default;
};

// A present result is the whole new history; none leaves the history as it is.
class TurnCompactionPolicy {
public:
    virtual ~TurnCompactionPolicy() = default;
    virtual std::optional<std::vector<AIEngineMessage>> compactIfNeeded(const std::vector<AIEngineMessage>& messages,
                                                                        int64_t contextTokenEstimate) = 0;
    virtual std::optional<std::vector<AIEngineMessage>> reactiveCompact(const std::vector<AIEngineMessage>& messages,
                                                                        const std::string& failureText) = 0;
};

class NoOpTurnCompactionPolicy final : public TurnCompactionPolicy {
public:
    std::optional<std::vector<AIEngineMessage>> compactIfNeeded(const std::vector<AIEngineMessage>&, int64_t) override {
        return std::nullopt;
    }
    std::optional<std::vector<AIEngineMessage>> reactiveCompact(const std::vector<AIEngineMessage>&,
                                                                const std::string&) override {
        return std::nullopt;
    }
};

// Chooses the messages to resend after a broken connection.
class AIStreamAnchorRecovery {
public:
    virtual ~AIStreamAnchorRecovery() = default;
    virtual std::vector<AIEngineMessage> anchorPrefix(const std::vector<AIEngineMessage>& messages) const = 0;
};

// Everything up to the last tool result, and the user messages after it.
class AICommittedToolResultAnchor final : public AIStreamAnchorRecovery {
public:
    std::vector<AIEngineMessage> anchorPrefix(const std::vector<AIEngineMessage>& messages) const override;
};

}  // namespace qarn
