// Turns handed to the user: a clarification question, a held tool call and a submitted plan, the
// answers that resume them, plan mode and the plan's live draft.
#include <nlohmann/json.hpp>

#include "ai/chat/AIEngineTurn.h"
#include "ai/chat/AIPlanDraftBuilder.h"
#include "ai/chat/AIRequestMessages.h"
#include "ai/chat/AISession.h"
#include "foundation/AIDebug.h"
#include "platform/Unicode.h"

namespace qarn {

using AIRequestMessages::userMessage;
using AIService::Message;

namespace {

// A card of this file: only these four fields differ from an empty card.
UUID addCard(AISession& session, bool isUser, std::string text, MessageMode mode, std::string msgID,
             bool planApproved = false) {
    AISession::Card card;
    card.isUser = isUser;
    card.text = std::move(text);
    card.mode = mode;
    card.msgID = std::move(msgID);
    card.isPlanApproved = planApproved;
    return session.appendCard(std::move(card));
}

// What a paused turn resumes with; the clarification and plan contexts share these members.
template <class Context> AISession::TurnLaunch resumeLaunch(const Context& context, bool isAuto,
                                                            std::optional<AISession::AITurnState> turnState) {
    // Messages and the tool switch are left out here because resumePausedTurn fills them in. The
    // auto flag is a separate argument: plan answers pass true, the other two pass the value saved
    // in their context.
    AISession::TurnLaunch launch;
    launch.isAuto = isAuto;
    launch.message = context.message;
    launch.msgID = context.msgID;
    launch.toolWhitelist = context.toolWhitelist;
    launch.turnState = std::move(turnState);
    launch.onFinished = context.onFinished;
    return launch;
}

}  // namespace

// --- Shared pieces ---------------------------------------------------------------------------------------

void AISession::resetStreamingRound() {
    isThinking.set(false);
    streamFeedSet(streamingFeed.text, "");
    streamFeedSet(streamingFeed.reasoning, "");
    toolStatus.set(std::nullopt);
    streamTask.reset();  // forgotten, not cancelled: the paused turn has already ended
}

void AISession::closeDroppedTurn(const std::optional<AITurnState>& turnState, const std::string& reason) {
    // A pause that had not opened a turn has no unit to close, and the active turn is then left
    // untouched.
    if (!turnState) return;
    // Left open, the unit would swallow the user's next edits and a later turn's into one step.
    finishCancelledTurn(*turnState, turnState->appliedCommands);
    clearActiveAITurn(reason);
}

void AISession::resumePausedTurn(TurnLaunch launch, bool detached) {
    // The messages are built here from the history, so callers must append the user's answer
    // before calling. What is appended afterwards does not reach this request.
    launch.messages = buildMessages();
    launch.useTools = true;
    // Cleared before the task starts, so a cancellation of an earlier turn does not carry over to
    // the resumed one.
    turnCancelled = false;
    TaskHandle handle = performStreamTask(std::move(launch));
    // A detached turn is held apart from streamTask, so cancelling streamTask does not touch it.
    if (detached) detachedTurnTask = handle;
    else streamTask = handle;
}

// --- Clarification --------------------------------------------------------------------------------------

Task<void> AISession::pauseForClarification(AIClarificationRequest request, ClarificationResumeContext resume,
                                            const std::string& msgID) {
    resetStreamingRound();
    addCard(*this, false, request.question, MessageMode::automatic, msgID);
    clarification.set(Clarification{UUID::random(), std::move(request), msgID});
    // An older question may still be waiting when a new one arrives. Equal preDepth values mean
    // both belong to the same turn, which must stay open: 4 and 4 keep it, while 4 and 7, or a new
    // pause without a turn, close the old one. This has to happen before the next assignment
    // overwrites the old state.
    if (clarificationResume && clarificationResume->turnState &&
        (!resume.turnState || resume.turnState->preDepth != clarificationResume->turnState->preDepth))
        closeDroppedTurn(clarificationResume->turnState, "clarification-replaced");
    clarificationResume = std::move(resume);
    AIDebug::log("agent 循环已暂停，等待用户回答澄清问题");
    // Nothing is suspended while the user thinks. The coroutine ends here, the saved context
    // carries the turn, and an answer starts a new task from it.
    co_return;
}

void AISession::submitClarification(const std::string& rawAnswer) {
    const std::string answer = unicode::trimmed(rawAnswer);
    // A blank answer is ignored and the question stays open, so the user can still answer or
    // dismiss it.
    if (answer.empty()) return;
    if (!clarification.get() || !clarificationResume) return;
    AIDebug::log("收到澄清回答(前120字): " + AIEngineTurn::leadingCharacters(answer, 120) + " → 恢复 agent 循环");
    // The context is taken out and both pending values are cleared before the turn resumes, so a
    // second submission stops at the check above and cannot start the turn twice.
    ClarificationResumeContext resume = std::move(*clarificationResume);
    clarificationResume.reset();
    clarification.set(std::nullopt);
    pendingSameTurnExecution = true;
    const UUID cardID = addCard(*this, true, answer, mode.get(), "");
    // Only the answer itself is tied to the visible card. The two entries after it speak to the
    // model alone: one explains what the answer refers to, the other asks for edits and not just
    // more queries.
    appendHistory(userMessage(answer), cardID, false);
    appendHistory(userMessage("（上一条用户消息是对澄清问题的回答）"), std::nullopt, true);
    appendHistory(userMessage("（用户已作答：请据此在本回合内直接执行编辑，禁止只查询后停轮。）"), std::nullopt, true);
    remember(userMessage("用户回答澄清：" + answer));
    isThinking.set(true);
    errorMessage.set(std::nullopt);
    streamFeedSet(streamingFeed.text, "");
    streamFeedSet(streamingFeed.reasoning, "");
    toolStatus.set(std::nullopt);
    // The saved turn state goes along, so edits made after the answer still belong to the turn
    // that asked.
    resumePausedTurn(resumeLaunch(resume, resume.isAuto, resume.turnState), false);
}

void AISession::dismissClarification() {
    if (!clarification.get() || !clarificationResume) return;
    // Copied before the context is cleared, because closing the turn below needs its applied
    // commands. Dismissing does not resume the model; it ends the turn, and the note in the
    // history is there for its next request.
    const std::optional<AITurnState> dropped = clarificationResume->turnState;
    clarification.set(std::nullopt);
    clarificationResume.reset();
    AIDebug::log("澄清被用户忽略（dismiss）：清挂起并收口回合");
    closeDroppedTurn(dropped, "clarification-dismissed");
    appendHistory(userMessage("（用户忽略了澄清请求，未作答。不要重复提问；按最合理默认继续或结束本轮。）"),
                  std::nullopt, true);
    addCard(*this, false, "已忽略澄清请求", mode.get(), "");
    stopRunningGoal("已由用户忽略澄清停止");
    if (eventLedger) {
        // If the ledger's last turn is still open, an interruption is added for it. Otherwise that
        // turn would have no ending, since no task is left to write one.
        if (auto open = eventLedger->openTurnAtTail()) {
            eventLedger->appendSynthesizedInterruption(*open);
            AIDebug::log("[AISession] 澄清忽略：合成中断收口（turnId=" + *open + "）");
        }
    }
    resetStreamingRound();
    turnProgress.reset();
}

// --- High-risk confirmation ---------------------------------------------------------------------------

std::string AISession::highRiskSummary(const std::string& action, const Json& args) {
    // The text the user decides on. removeTrack accepts its track as text or as an integer, so 3
    // and "3" both read as track 3, and anything else shows "?". Actions without wording of their
    // own appear under their raw name.
    if (action == "reset") return "清空整个工程（所有 MIDI/音频/总线轨、段落、和弦、效果器——含主链，都会被删除）";
    if (action == "removeTrack") {
        std::string track = "?";
        if (args.is_object()) {
            if (auto found = args.find("track"); found != args.end()) {
                if (found->is_string()) track = found->get<std::string>();
                else if (found->is_number_integer()) track = std::to_string(found->get<int64_t>());
            }
        }
        return "删除轨道（第 " + track + " 轨）";
    }
    return action;
}

Task<void> AISession::pauseForHighRisk(PendingToolCall call, ClarificationResumeContext resume,
                                       const std::string& msgID) {
    resetStreamingRound();
    // The summary and the confirmation read from `call`, so both must be built before it is moved
    // into pendingHighRiskCall below.
    const std::string summary = highRiskSummary(call.call.action(), call.call.params());
    addCard(*this, false, "AI 请求：" + summary, MessageMode::automatic, msgID);
    highRiskConfirmation.set(HighRiskConfirmation{UUID::random(), call.call.action(), summary, msgID});
    highRiskResume = std::move(resume);
    pendingHighRiskCall = std::move(call);
    AIDebug::log("agent 循环已暂停，等待用户确认高危操作");
    co_return;
}

void AISession::respondToHighRisk(bool allow) {
    if (!highRiskConfirmation.get() || !highRiskResume) return;
    // Copied, because clearing highRiskConfirmation below would otherwise take away the action
    // name that is still needed for the message without a held call.
    const HighRiskConfirmation confirmation = *highRiskConfirmation.get();
    AIDebug::log(std::string("高危操作") + (allow ? "允许" : "拒绝") + "：" + confirmation.action);
    ClarificationResumeContext resume = std::move(*highRiskResume);
    std::optional<PendingToolCall> held = std::move(pendingHighRiskCall);
    highRiskConfirmation.set(std::nullopt);
    highRiskResume.reset();
    // Moving from an optional leaves it holding a value, so it has to be reset explicitly.
    // Otherwise a later confirmation could find the old call still there.
    pendingHighRiskCall.reset();
    std::optional<AITurnState> turnState = resume.turnState;
    // Answers the held call in the tool role with the call's own ID, which lets the model match
    // result and request. It reads `held` without a check, so it may be used only in branches
    // where a call is held.
    auto toolAnswer = [&](const std::string& content) {
        Message message;
        message.role = "tool";
        message.content = content;
        message.name = held->call.action();
        message.toolCallID = held->id;
        appendHistory(message, std::nullopt, false);
    };
    if (held && allow) {
        // The pause may have come before the turn's first edit. The turn is opened before the
        // command is applied, so the edit falls inside it and the resumed launch carries its
        // state.
        if (!turnState) turnState = ensureAITurn();
        AICommand command = namedAsApplied(held->call);
        const ApplyOutcome outcome = applyEdit(command);
        // Only an edit that took effect is recorded in the turn. A failed one still gets a tool
        // answer, and the turn goes on so the model can react.
        if (outcome.success) {
            turnState->appliedCommands.push_back(command);
            noteAppliedAction(held->call.action());
        }
        if (onSync) onSync();
        toolAnswer(outcome.success ? "已执行（用户允许）" : "执行失败（用户允许但操作未生效）");
    } else if (held) {
        toolAnswer("用户拒绝了该操作，请改用其他方案或询问用户");
    } else {
        // Without a held call there is no ID to answer, so the decision is told to the model as a
        // plain message naming the action.
        appendHistory(
            userMessage(std::string("（用户") + (allow ? "已允许" : "拒绝了") + "操作：" + confirmation.action + "）"),
            std::nullopt, true);
    }
    isThinking.set(true);
    errorMessage.set(std::nullopt);
    streamFeedSet(streamingFeed.text, "");
    streamFeedSet(streamingFeed.reasoning, "");
    toolStatus.set(std::nullopt);
    // Allowing and refusing both resume the turn; they differ only in what was applied and in what
    // the history tells the model.
    resumePausedTurn(resumeLaunch(resume, resume.isAuto, std::move(turnState)), false);
}

// --- Plan mode ------------------------------------------------------------------------------------------

std::string AISession::planModeRules() {
    return "【计划模式】你正在为用户规划编曲方案：\n"
           "1. 先用 getInfo/analyzeMix 等只读工具审查工程现状（轨道/和弦/结构/混音）。\n"
           "2. 基于现状拆解目标为可执行步骤（5~8 步，每步 title+detail+scope）。\n"
           "3. 规划完成即调用 submitPlan 提交计划等待用户批准。\n"
           "4. 批准前不要执行任何编辑写操作（addNotes/addEffect 等留给批准后执行阶段）。\n"
           "5. 用户拒绝并给修改意见时，按意见修订计划再次提交。";
}

// Numbers the steps from 1 and leaves out the brackets of empty parts: a step "Drums" with detail
// "8 bars" and scope "intro" reads "1. Drums（8 bars） [intro]", and with the title alone just "1.
// Drums".
std::string AISession::PlanDocument::displayText() const {
    std::string text = "📋 计划：" + title;
    if (!summary.empty()) text += "\n" + summary;
    int64_t number = 0;
    for (const PlanStep& step : steps) {
        text += "\n" + std::to_string(++number) + ". " + step.title;
        if (!step.detail.empty()) text += "（" + step.detail + "）";
        if (!step.scope.empty()) text += " [" + step.scope + "]";
    }
    return text;
}

// Only the titles are carried over, in plan order. Each task gets a new ID and starts as pending.
std::vector<AISession::GoalTask> AISession::goalTasks(const std::vector<PlanStep>& steps) {
    std::vector<GoalTask> tasks;
    tasks.reserve(steps.size());
    for (const PlanStep& step : steps) tasks.push_back(GoalTask{UUID::random(), step.title, GoalTask::Status::pending});
    return tasks;
}

void AISession::enterPlanMode() {
    // A repeated call changes nothing and sends no willChange, so callers such as rejectPlan can
    // call it without checking the mode first.
    if (planModeActive.get()) {
        AIDebug::log("enterPlanMode 幂等跳过（计划态已激活）");
        return;
    }
    // Sent before the values change, so listeners are notified while the old state is still in
    // place.
    willChange.send();
    planModeActive.set(true);
    modeSystemRules = planModeRules();
    AIDebug::log("计划模式已激活（enterPlanMode）");
}

void AISession::exitPlanMode() {
    if (!planModeActive.get()) return;
    willChange.send();
    planModeActive.set(false);
    modeSystemRules.reset();
    AIDebug::log("计划模式已退出");
}

Task<void> AISession::pauseForPlan(PlanDocument document, PlanResumeContext resume, const std::string& msgID) {
    resetStreamingRound();
    planDocument.set(document);
    planApproval.set(PlanApproval{UUID::random(), document, msgID});
    // The same rule as for a repeated question: a revised plan of the same turn has the same
    // preDepth and keeps that turn open, while a plan from another turn closes the older one
    // before its state is replaced.
    if (planResume && planResume->turnState &&
        (!resume.turnState || resume.turnState->preDepth != planResume->turnState->preDepth))
        closeDroppedTurn(planResume->turnState, "plan-replaced");
    planResume = std::move(resume);
    // The submitted document replaces the live draft. Forgetting the call ID makes the next
    // submitPlan call start with a fresh draft and parser.
    streamingPlanDraft.set(std::nullopt);
    planDraftCallID.reset();
    const std::string shown = document.displayText();
    remember(userMessage("计划（等待批准）：" + shown));
    addCard(*this, false, shown, MessageMode::automatic, msgID);
    AIDebug::log("计划已提交 → 暂停等待用户批准：" + document.title);
    co_return;
}

void AISession::approvePlan() {
    if (!planApproval.get() || !planResume) return;
    // Leaves plan mode first, so the planning rules, which forbid edits, are gone before the
    // resumed turn builds its messages.
    exitPlanMode();
    // Copied out because the approval that holds it is cleared a few lines below, while the
    // document is needed to the end of the method.
    const PlanDocument document = planApproval.get()->document;
    PlanResumeContext resume = std::move(*planResume);
    planResume.reset();
    planApproval.set(std::nullopt);
    planDocument.set(document);
    pendingSameTurnExecution = true;
    AIDebug::log("计划已批准：" + document.title);
    // A running goal gets its task list replaced by the plan's steps, all pending again. The new
    // state is made from a copy, since `current` refers to the stored goal. Without a goal nothing
    // is created.
    if (const auto& current = goal.get()) {
        GoalState next = *current;
        next.tasks = goalTasks(document.steps);
        willChange.send();
        goal.set(std::move(next));
    }
    appendHistory(userMessage("用户已批准计划：" + document.title + "。计划摘要：" + document.summary + "。" +
                              "请在本回合内直接执行编辑，禁止只查询后停轮。"),
                  std::nullopt, true);
    remember(userMessage("用户已批准计划：" + document.title + "（" + std::to_string(document.steps.size()) + " 步）"));
    addCard(*this, false, "计划已批准：" + document.title + "，按计划继续执行", MessageMode::automatic, "", true);
    isThinking.set(true);
    resumePausedTurn(resumeLaunch(resume, true, resume.turnState), true);
}

void AISession::rejectPlan(const std::string& feedback) {
    if (!planApproval.get() || !planResume) return;
    const std::string trimmed = unicode::trimmed(feedback);
    // Unlike a blank clarification answer, blank feedback still counts as a refusal. The model
    // then gets a general request to plan again or ask the user.
    const std::string forModel = trimmed.empty() ? "用户拒绝了计划，请重新规划或询问用户意见。"
                                                 : "用户拒绝了计划，修改意见：" + trimmed;
    PlanResumeContext resume = std::move(*planResume);
    planResume.reset();
    planApproval.set(std::nullopt);
    planDocument.set(std::nullopt);
    // Does nothing if plan mode is still on. Otherwise it restores the planning rules, which must
    // be in place before the turn resumes, so that the model revises the plan and does not start
    // editing.
    enterPlanMode();
    appendHistory(userMessage(forModel), std::nullopt, true);
    addCard(*this, true, trimmed.empty() ? "拒绝计划" : "修改意见：" + trimmed, MessageMode::automatic, "");
    AIDebug::log("计划被拒绝：" + (trimmed.empty() ? std::string("（无意见）") : trimmed));
    isThinking.set(true);
    // The turn state is handed on, so the revised plan comes back in the same turn and
    // pauseForPlan does not close it.
    resumePausedTurn(resumeLaunch(resume, true, resume.turnState), true);
}

void AISession::cancelPlan() {
    // Only the approval is required here, not the saved context, so a plan without one can still
    // be stopped.
    if (!planApproval.get()) return;
    if (streamTask) streamTask->cancel();
    modeSystemRules.reset();
    // Saved before planResume is cleared, because the turn can be closed only with its state.
    // Unlike a rejection, stopping a plan ends its turn and sends nothing to the model.
    const std::optional<AITurnState> dropped = planResume ? planResume->turnState : std::nullopt;
    planApproval.set(std::nullopt);
    planResume.reset();
    planDocument.set(std::nullopt);
    closeDroppedTurn(dropped, "plan-cancelled");
    isThinking.set(false);
    streamFeedSet(streamingFeed.text, "");
    streamFeedSet(streamingFeed.reasoning, "");
    toolStatus.set(std::nullopt);
    addCard(*this, false, "计划已停止", MessageMode::automatic, "");
    AIDebug::log("计划模式已停止（用户操作）");
}

// --- Live plan draft ------------------------------------------------------------------------------------

void AISession::handleStreamingPlanCall(const AIService::AIToolCall& call) {
    // Called again and again while one call's arguments stream in, to show the plan as it grows.
    // Other tools are ignored.
    if (call.name != "submitPlan") return;
    PlanDraft draft;
    // The parser keeps its progress between updates, so a new call ID needs a new parser and an
    // empty draft. With the same ID the shown draft is continued, and its earlier steps are kept.
    if (planDraftCallID != call.id) {
        planDraftCallID = call.id;
        streaming.planStepParser = IncrementalJSONArrayParser();
    } else if (const auto& shown = streamingPlanDraft.get()) {
        draft = *shown;
    }
    PlanDraftBuilder::update(draft, call.arguments, streaming.planStepParser);
    // A draft without content is stored as no draft, so nothing empty is shown before the first
    // readable part arrives.
    if (draft.isEmpty()) streamingPlanDraft.set(std::nullopt);
    else streamingPlanDraft.set(std::move(draft));
}

}  // namespace qarn
