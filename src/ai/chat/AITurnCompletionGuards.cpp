/*
 * Judges the end of a model round and answers whether to send another request or complete the
 * turn, along with the text to display. evaluateTurnCompletionGuards tries its rules in a fixed
 * order: goal marker, edits written as text, a reply that was cut off, tool calls announced by the
 * finish reason, and last the empty replies. The counters in the guards object bound the retries,
 * so the limits hold only while the same object is passed from round to round. The rules that give
 * up on an empty reply or missing tool calls also set the session's error message.
 */
#include "ai/chat/AITurnCompletionGuards.h"

#include <nlohmann/json.hpp>

#include "ai/chat/AIRequestMessages.h"
#include "ai/engine/AIEngineSession.h"
#include "ai/tools/AIEditParser.h"
#include "foundation/AIDebug.h"
#include "foundation/L10n.h"
#include "platform/UUID.h"

namespace qarn {

namespace {

void remind(AIEngineSession& engine, const std::string& text) {
    engine.appendSystemReminder(text, UUID::random().string());
}

TurnGuardVerdict retryWith(std::string display) { return {RoundDirective::retry, std::move(display)}; }
TurnGuardVerdict completeWith(std::string display) { return {RoundDirective::complete, std::move(display)}; }

TurnGuardVerdict emptyReplyRule(AISession& session, AIEngineSession& engine, AISession::RoundGuardState& guards,
                                const std::optional<std::string>& reason, std::string display) {
    // The count is shared with announcedToolsRule and the length branch below: one round of
    // announced tools followed by two empty ones reaches 3 and stops.
    const int64_t n = ++guards.emptyCount;
    // An unavailable service stops at the first empty reply and `length` at the second; other
    // reasons, or none, stop at the third. `length` arrives here only when no output cap is known,
    // since the caller handles the other case itself.
    const bool stop = reason ? (AITurnCompletionGuards::isServiceUnavailable(*reason) || n >= 3 ||
                                (n == 2 && *reason == "length"))
                             : n >= 3;
    if (!stop) {
        remind(engine, AITurnCompletionGuards::emptyReminder);
        return retryWith(std::move(display));
    }
    session.errorMessage.set(L10n::shared().t("error.consecutiveEmptyStop", {{"reason", reason.value_or("unknown")}}));
    return completeWith(std::move(display));
}

TurnGuardVerdict announcedToolsRule(AISession& session, AIEngineSession& engine, AISession::RoundGuardState& guards,
                                    std::string display) {
    // The first two counted rounds get a reminder and a retry; the third ends the turn with an
    // error.
    if (++guards.emptyCount < 3) {
        remind(engine, AITurnCompletionGuards::announcedToolsReminder);
        return retryWith(std::move(display));
    }
    session.errorMessage.set(L10n::shared().t("error.consecutiveEmptyTool"));
    return completeWith(std::move(display));
}

// Applies the edits written as text; false when none was found.
bool applyTextEdits(AISession& session, AIEngineSession& engine, TurnToolHandlerContext& ctx,
                    const std::vector<Json>& edits, bool isAuto) {
    for (const Json& edit : edits) {
        if (!edit.is_object() || !edit.contains("action") || !edit["action"].is_string()) continue;
        const std::string action = edit["action"].get<std::string>();
        if (action == "getInfo") {
            // Stands before the autonomy check, so a query is answered in either mode. The answer
            // goes back to the model as a reminder, cut to the limits, and is not recorded as an
            // applied command.
            if (auto answer = buildGetInfoResults(session, edit))
                remind(engine, "getInfo 查询结果:\n" + AIRequestMessages::truncateGetInfoResult(
                                                           *answer, AIRequestMessages::getInfoPerItemLimit,
                                                           AIRequestMessages::getInfoTotalLimit));
            continue;
        }
        // Edits written as text obey the autonomy setting like tool calls do.
        if (!isAuto) continue;
        Json params = edit;
        // The action travels as the command's own argument, so it is taken out of the copied
        // parameters.
        params.erase("action");
        AICommand command = session.namedAsApplied(AICommand(action, std::move(params)));
        // Only an edit that succeeded is recorded, in the form namedAsApplied gave it; a failed
        // one is passed over and the rest still run.
        if (session.applyEdit(command).success) {
            ctx.appliedCommands.push_back(command);
            session.noteAppliedAction(action);
        }
    }
    // True as soon as the list held anything, even if each edit was skipped, failed or held back
    // by the autonomy setting; the caller then spends a text edit retry on it.
    return !edits.empty();
}

// A running goal that the reply declares done ends with it; edits written beside the marker wait.
std::optional<TurnGuardVerdict> goalMarkerRule(AISession& session, const std::string& content) {
    constexpr std::string_view marker = AITurnCompletionGuards::goalDoneMarker;
    const auto& goal = session.goal.get();
    // Without a running goal the marker has no effect here and the reply goes on to the later
    // rules.
    if (!goal || goal->status != AISession::GoalState::Status::running || content.find(marker) == std::string::npos)
        return std::nullopt;
    session.completeGoalByMarker();
    AIDebug::log("GOAL-DONE 标记收到 → 目标完成");
    std::string display = content;
    // The search resumes at the place of the removal, where the following text has moved up, so
    // adjacent markers are both removed.
    for (size_t at = display.find(marker); at != std::string::npos; at = display.find(marker, at))
        display.erase(at, marker.size());
    return completeWith(std::move(display));
}

}  // namespace

bool AITurnCompletionGuards::isServiceUnavailable(const std::string& finishReason) {
    return finishReason == "insufficient_system_resource";
}

TurnGuardVerdict evaluateTurnCompletionGuards(AISession& session, AIEngineSession& engine,
                                              AISession::RoundGuardState& guards, TurnToolHandlerContext& ctx,
                                              const TurnGuardInputs& inputs) {
    const std::optional<std::string>& reason = inputs.finishReason;
    // Has to come first: the text edit rule would otherwise apply edits beside the marker and ask
    // for another round.
    if (auto done = goalMarkerRule(session, inputs.content)) return std::move(*done);
    if (!inputs.content.empty()) {
        const AIEditParser::ParseResult parsed = AIEditParser::parseCommands(inputs.content);
        std::string display = parsed.displayContent.empty() ? inputs.displayContent : parsed.displayContent;
        if (parsed.edits && applyTextEdits(session, engine, ctx, *parsed.edits, inputs.isAuto)) {
            // Checked after the edits were applied, so those of the last permitted round still
            // take effect before the turn completes.
            if (guards.textEditRetries >= AITurnCompletionGuards::maxTextEditRetries)
                return completeWith(std::move(display));
            ++guards.textEditRetries;
            return retryWith(std::move(display));
        }
        if (!reason) {
            // One flag serves replies with and without text, so a cut-off is retried in this way
            // once for both together. A second cut-off that has text is accepted as it stands.
            if (guards.truncatedRetried) return completeWith(std::move(display));
            guards.truncatedRetried = true;
            remind(engine, AITurnCompletionGuards::cutOffReminder);
            return retryWith(std::move(display));
        }
        if (*reason == "tool_calls") return announcedToolsRule(session, engine, guards, std::move(display));
        return completeWith(std::move(display));
    }

    std::string display = inputs.displayContent;
    // Comparing an absent reason with `length` gives false, so such a round goes on to the
    // missing-reason rule below.
    if (reason == "length" && inputs.outputTokenCap) {
        const std::string cap = std::to_string(*inputs.outputTokenCap);
        // Raises the shared count although this branch is bounded by lengthEmptyRetries; later
        // empty rounds of another kind reach their limit sooner for it.
        ++guards.emptyCount;
        if (guards.lengthEmptyRetries < 2 && inputs.downgradeEffort) {
            // An absent function or an empty answer means that no lower effort can be had, and
            // control falls through to the stop. With one available each time, two rounds retry
            // and the third stops.
            if (auto effort = inputs.downgradeEffort()) {
                ++guards.lengthEmptyRetries;
                engine.appendInternalReminder("（上一轮思考占满了本次输出上限（" + cap +
                                              " tokens），已自动降低思考档到 " + *effort +
                                              " 重试一次。请直接继续任务，不要重复已完成的操作。）");
                AIDebug::log("TD-1616 length+空：自动降档 " + *effort + " 重试 #" +
                             std::to_string(guards.lengthEmptyRetries) + " cap=" + cap);
                return retryWith(std::move(display));
            }
        }
        session.errorMessage.set(L10n::shared().t("error.lengthEmptyStop", {{"cap", cap}}));
        AIDebug::log("TD-1616 length+空：降档用尽/不可降 → 停止 cap=" + cap +
                     " retries=" + std::to_string(guards.lengthEmptyRetries));
        return completeWith(std::move(display));
    }
    if (!reason) {
        if (!guards.truncatedRetried) {
            guards.truncatedRetried = true;
            remind(engine, AITurnCompletionGuards::cutOffReminder);
            return retryWith(std::move(display));
        }
        // If no round gives a reason or text, round 1 is retried uncounted, rounds 2 and 3 count
        // as 1 and 2, and round 4 makes 3 and stops.
        return emptyReplyRule(session, engine, guards, std::nullopt, std::move(display));
    }
    if (*reason == "tool_calls") return announcedToolsRule(session, engine, guards, std::move(display));
    return emptyReplyRule(session, engine, guards, reason, std::move(display));
}

}  // namespace qarn
