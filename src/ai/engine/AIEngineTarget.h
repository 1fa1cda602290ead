/*
 * Declares a goal's state, the outcome of checking a completion claim, and the variant that tells
 * the caller what to do next. resolveCompletion answers only for a declared completion and returns
 * NoContinuation otherwise, so whether an ordinary turn is followed by another comes from
 * continuationDecision. Each alternative carries just the text its case needs.
 */
#pragma once
// Goal mode's decisions between turns: whether another turn runs and with which text, whether the
// goal stops and why, or whether it is complete. Values and pure functions only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/engine/AIEngineMessage.h"

namespace qarn {

struct AIEngineTargetState {
    // The names in targetStatusNames are indexed by these values, so a new or moved enumerator
    // needs the same change there.
    enum class Status { active, complete, stopped, failed };

    std::string id;
    std::string text;
    Status status = Status::active;
    // The driver numbers the next turn as this plus one and does not advance it.
    int64_t turnCount = 0;
    int64_t maxTurns = 0;  // below 1: no limit
    bool operator==(const AIEngineTargetState&) const = default;
};

const char* toString(AIEngineTargetState::Status status);
// Exact, case-sensitive.
std::optional<AIEngineTargetState::Status> targetStatusFromString(std::string_view text);

struct AIEngineTargetVerification {
    bool passed = false;
    // Read only when passed is false; a blank text counts as absent.
    std::optional<std::string> nextAction;
    // Goes into the next turn's prompt if there is an action to take, otherwise becomes the stop
    // reason.
    std::optional<std::string> reason;
    bool operator==(const AIEngineTargetVerification&) const = default;
};

namespace targetcontinuation {
struct ContinueTurn {
    std::string prompt;
    bool operator==(const ContinueTurn&) const = default;
};
struct StopTarget {
    std::string reason;
    bool operator==(const StopTarget&) const = default;
};
struct CompleteTarget {
    bool operator==(const CompleteTarget&) const = default;
};
// Returned for a target that is not active and for a turn without a claim; it asks for no change.
struct NoContinuation {
    bool operator==(const NoContinuation&) const = default;
};
}  // namespace targetcontinuation

using AIEngineTargetContinuation = std::variant<targetcontinuation::ContinueTurn, targetcontinuation::StopTarget,
                                                targetcontinuation::CompleteTarget, targetcontinuation::NoContinuation>;

// Checks a claim that the goal is done; cannot fail.
class AIEngineTargetVerifier {
public:
    // Virtual so that an implementation can be deleted through this base.
    virtual ~AIEngineTargetVerifier() = default;
    virtual AIEngineTargetVerification verify(const AIEngineTargetState& target,
                                              const std::vector<AIEngineMessage>& history) = 0;
};

namespace AIEngineTargetDriver {
std::string continuationPrompt(const AIEngineTargetState& target, int64_t turn,
                               const std::optional<AIEngineTargetVerification>& verification);
AIEngineTargetContinuation continuationDecision(const AIEngineTargetState& target);
AIEngineTargetContinuation applyVerification(const AIEngineTargetVerification& verification,
                                             const AIEngineTargetState& target);
// The verifier may be null, in which case a claim is accepted unchecked. It is only borrowed for
// the call.
AIEngineTargetContinuation resolveCompletion(bool declared, AIEngineTargetVerifier* verifier,
                                             const AIEngineTargetState& target,
                                             const std::vector<AIEngineMessage>& history);
}  // namespace AIEngineTargetDriver

}  // namespace qarn
