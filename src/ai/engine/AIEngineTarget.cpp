/*
 * Decides what follows a turn of a goal: another turn with its prompt, a stop with a reason,
 * completion, or nothing. continuationDecision weighs the status and the turn limit, while
 * resolveCompletion takes a claim that the goal is done and passes the verifier's answer to
 * applyVerification. Targets are read and not changed, so updating status and turn count is left
 * to the caller.
 */
#include "ai/engine/AIEngineTarget.h"

#include "platform/Unicode.h"

namespace qarn {
namespace {

// The order must match the Status enumerators, because both conversions use the position as the
// enum value: index 2 is stopped.
constexpr const char* targetStatusNames[] = {"active", "complete", "stopped", "failed"};

// Whitespace alone counts as no action. The trim serves this test only; the prompt gets the text
// untrimmed.
bool hasUsableNextAction(const AIEngineTargetVerification& verification) {
    return verification.nextAction && !unicode::trimmed(*verification.nextAction).empty();
}

}  // namespace

const char* toString(AIEngineTargetState::Status status) { return targetStatusNames[static_cast<size_t>(status)]; }

std::optional<AIEngineTargetState::Status> targetStatusFromString(std::string_view text) {
    for (size_t i = 0; i < std::size(targetStatusNames); ++i)
        if (text == targetStatusNames[i]) return static_cast<AIEngineTargetState::Status>(i);
    return std::nullopt;
}

namespace AIEngineTargetDriver {

std::string continuationPrompt(const AIEngineTargetState& target, int64_t turn,
                               const std::optional<AIEngineTargetVerification>& verification) {
    std::string prompt = "（目标执行第 " + std::to_string(turn) + " 轮）目标：" + target.text + "。" +
                         "请先审查上一轮结果，再执行下一步；目标真正完成后调用 goalComplete" +
                         "（文本协议模式输出 <!--GOAL-DONE-->）。";
    if (verification) {
        if (!verification->passed && verification->reason && !verification->reason->empty())
            prompt += "\n【完成核验】上一轮完成声明未通过：" + *verification->reason + "。";
        if (hasUsableNextAction(*verification)) prompt += "\n【下一步】" + *verification->nextAction;
    }
    return prompt;
}

AIEngineTargetContinuation continuationDecision(const AIEngineTargetState& target) {
    if (target.status != AIEngineTargetState::Status::active) return targetcontinuation::NoContinuation{};
    // The next turn is the count plus one: with 2 of 3 used, turn 3 runs; at 3 of 3 the goal
    // stops.
    if (target.maxTurns < 1 || target.turnCount < target.maxTurns)
        return targetcontinuation::ContinueTurn{continuationPrompt(target, target.turnCount + 1, std::nullopt)};
    return targetcontinuation::StopTarget{"已达到最大执行轮次（" + std::to_string(target.maxTurns) + "），目标未完成"};
}

AIEngineTargetContinuation applyVerification(const AIEngineTargetVerification& verification,
                                             const AIEngineTargetState& target) {
    if (target.status != AIEngineTargetState::Status::active) return targetcontinuation::NoContinuation{};
    if (verification.passed) return targetcontinuation::CompleteTarget{};
    // A failed check leads to another turn only if it says what to do; otherwise its reason, or
    // the fixed text, ends the goal.
    if (hasUsableNextAction(verification))
        return targetcontinuation::ContinueTurn{continuationPrompt(target, target.turnCount + 1, verification)};
    return targetcontinuation::StopTarget{verification.reason.value_or("目标完成核验未通过且无下一步行动")};
}

AIEngineTargetContinuation resolveCompletion(bool declared, AIEngineTargetVerifier* verifier,
                                             const AIEngineTargetState& target,
                                             const std::vector<AIEngineMessage>& history) {
    if (!declared) return targetcontinuation::NoContinuation{};
    // Without a verifier the claim alone completes the goal.
    if (!verifier) return targetcontinuation::CompleteTarget{};
    return applyVerification(verifier->verify(target, history), target);
}

}  // namespace AIEngineTargetDriver
}  // namespace qarn
