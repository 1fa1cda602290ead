// Goal mode: the goal record and its tasks, the chain of automatic rounds that pursues it, and the
// mix line measured between rounds after audio edits.
#include "ai/chat/AIRequestMessages.h"
#include "ai/chat/AISession.h"
#include "ai/chat/AITurnCompletionGuards.h"
#include "ai/tools/AIToolCatalog.h"
#include "ai/tools/MusicalContextBuilder.h"
#include "analysis/MixAnalysisFormatter.h"
#include "foundation/AIDebug.h"
#include "platform/Unicode.h"

namespace qarn {

using AIService::Message;

namespace {

// Drives a user goal through a chain of model rounds until it completes, stops or fails. startGoal
// stores the record and starts round 1; runGoalTurn decides whether a round may start and may
// first have the mix measured; runGoalTurnCore builds and launches the request; goalTurnFinished
// then ends the goal or calls runGoalTurn with the next number. These steps share the goal record,
// goalSelfAssess, modeSystemRules and detachedTurnTask. A goal can be stopped between steps, so
// the round methods read its status again before acting. The record is changed by editing a copy
// and setting it, with willChange sent first.
const char* rawStatus(AISession::GoalState::Status status) {
    switch (status) {
        case AISession::GoalState::Status::running: return "running";
        case AISession::GoalState::Status::complete: return "complete";
        case AISession::GoalState::Status::stopped: return "stopped";
        case AISession::GoalState::Status::failed: return "failed";
    }
    return "running";
}

// The switch has no default, and the return after it covers a value outside the enum by reporting
// it as pending.
const char* rawTaskStatus(AISession::GoalTask::Status status) {
    switch (status) {
        case AISession::GoalTask::Status::pending: return "pending";
        case AISession::GoalTask::Status::inProgress: return "inProgress";
        case AISession::GoalTask::Status::done: return "done";
    }
    return "pending";
}

// Upper bound on automatic mix measurements within one goal; startGoal resets the counter that is
// compared with it.
constexpr int64_t selfAssessCap = 3;

}  // namespace

// --- Goal record and tasks ----------------------------------------------------------------------------

std::optional<AISession::GoalState> AISession::beginGoal(const std::string& rawText) {
    // Trimming comes before the empty test, so text made only of whitespace is rejected as well.
    const std::string text = unicode::trimmed(rawText);
    if (text.empty()) {
        AIDebug::log("beginGoal 被拒绝：目标文本为空");
        return std::nullopt;
    }
    // Only a running goal blocks a new one. A record that is complete, stopped or failed is simply
    // replaced, and its tasks and summaries go with it.
    if (const auto& current = goal.get(); current && current->status == GoalState::Status::running) {
        AIDebug::log("beginGoal 被拒绝：已有目标执行中（" + current->text + "）");
        return std::nullopt;
    }
    GoalState record;
    record.text = text;
    record.startedAt = Date::now();
    willChange.send();
    goal.set(record);
    Card card;
    card.isUser = true;
    card.text = text;
    card.mode = mode.get();
    card.isGoalSet = true;
    // The card is appended before the history entry because appendHistory takes the card's id.
    const UUID cardID = appendCard(std::move(card));
    Message message;
    message.role = "user";
    message.content = "目标：" + text;
    appendHistory(message, cardID, false);
    remember(message);
    AIDebug::log("目标已建立：" + text);
    return record;
}

// A rejected goal returns false before anything else is touched, so the running goal keeps its
// measurement counters. The order matters afterwards too: runGoalTurn skips the round unless
// beginGoal has already stored a running record.
bool AISession::startGoal(const std::string& text) {
    if (!beginGoal(text)) return false;
    errorMessage.set(std::nullopt);
    goalSelfAssess = GoalSelfAssessState{};
    runGoalTurn(1);
    return true;
}

void AISession::cancelGoal() {
    if (!goal.get()) return;
    if (streamTask) streamTask->cancel();
    // A round runs outside streamTask; without this it would keep editing after the stop.
    if (detachedTurnTask) detachedTurnTask->cancel();
    detachedTurnTask.reset();
    modeSystemRules.reset();
    // The paused turn's state is copied out before the resume objects are reset, since
    // closeDroppedTurn needs it afterwards. A pending clarification takes precedence; the
    // high-risk confirmation is consulted only if that gave no state.
    std::optional<AITurnState> dropped = clarificationResume ? clarificationResume->turnState : std::nullopt;
    if (!dropped && highRiskResume) dropped = highRiskResume->turnState;
    clarification.set(std::nullopt);
    clarificationResume.reset();
    highRiskConfirmation.set(std::nullopt);
    highRiskResume.reset();
    pendingHighRiskCall.reset();
    closeDroppedTurn(dropped, "goal-cancelled");
    stopGoal("已由用户停止");
    isThinking.set(false);
    streamFeedSet(streamingFeed.text, "");
    streamFeedSet(streamingFeed.reasoning, "");
    AIDebug::log("目标已停止（用户操作）");
}

// Leaves a finished goal's record alone and returns false, so a caller can tell whether anything
// was stopped. The test also meets stopGoal's requirement that a goal exists.
bool AISession::stopRunningGoal(const std::string& summary) {
    const auto& current = goal.get();
    if (!current || current->status != GoalState::Status::running) return false;
    stopGoal(summary);
    return true;
}

// Requires a goal to be present, because the optional is dereferenced without a test; both callers
// in this file check first. It updates the record and posts the end card but does not cancel a
// round in flight, which cancelGoal does itself.
void AISession::stopGoal(const std::string& summary) {
    GoalState next = *goal.get();
    next.status = GoalState::Status::stopped;
    next.finishedAt = Date::now();
    next.summaries.push_back(summary);
    willChange.send();
    goal.set(std::move(next));
    modeSystemRules.reset();
    appendGoalEndMessage("目标已停止", false);
}

UUID AISession::appendCard(Card card) {
    // The id is copied first because the card is moved into the list before the return.
    const UUID id = card.id;
    std::vector<Card> cards = messages.get();
    cards.push_back(std::move(card));
    willChange.send();
    messages.set(std::move(cards));
    return id;
}

// Changes the status and adds a summary, nothing more. goalTurnFinished sees the complete status
// right after and goes through finishGoal, which sets finishedAt, adds a second summary and posts
// the end card.
void AISession::completeGoalByMarker() {
    const auto& current = goal.get();
    if (!current || current->status != GoalState::Status::running) return;
    GoalState next = *current;
    next.status = GoalState::Status::complete;
    next.summaries.push_back("模型声明目标完成（文本标记）");
    willChange.send();
    goal.set(std::move(next));
}

// Replaces the whole list rather than merging, so a caller has to pass unchanged tasks again. An
// empty list is ignored and leaves the current tasks in place. With no goal present, the list is
// logged but not stored.
void AISession::setGoalTasks(std::vector<GoalTask> tasks) {
    if (tasks.empty()) return;
    std::string listed;
    // The log text, such as "A=done, B=pending", has to be built before the vector is moved into
    // the record.
    for (const GoalTask& task : tasks) {
        if (!listed.empty()) listed += ", ";
        listed += task.title + "=" + rawTaskStatus(task.status);
    }
    willChange.send();
    if (const auto& current = goal.get()) {
        GoalState next = *current;
        next.tasks = std::move(tasks);
        goal.set(std::move(next));
    }
    AIDebug::log("目标任务清单已更新：" + listed);
}

// Only completion records "pass" in the ledger; a stopped and a failed goal both record
// "notSatisfied".
void AISession::appendGoalEndMessage(const std::string& text, bool isComplete) {
    Card card;
    card.text = text;
    card.mode = MessageMode::automatic;
    card.isGoalComplete = isComplete;
    appendCard(std::move(card));
    appendLedgerReminder(std::string("[[marker]] goalVerify ") + (isComplete ? "pass" : "notSatisfied"));
}

// --- Round loop --------------------------------------------------------------------------------------

AIEngineTargetState AISession::engineTargetSnapshot() const {
    AIEngineTargetState state;
    // The id is random on each call, so two snapshots of the same goal cannot be matched by it.
    state.id = UUID::random().string();
    state.maxTurns = goalRoundLimit;
    if (const auto& current = goal.get()) {
        state.text = current->text;
        // This is the number of the round last launched. While runGoalTurn is deciding about round
        // 4, the count is still 3, because runGoalTurnCore stores the new number later.
        state.turnCount = current->turn;
        switch (current->status) {
            case GoalState::Status::running: state.status = AIEngineTargetState::Status::active; break;
            case GoalState::Status::complete: state.status = AIEngineTargetState::Status::complete; break;
            case GoalState::Status::stopped: state.status = AIEngineTargetState::Status::stopped; break;
            case GoalState::Status::failed: state.status = AIEngineTargetState::Status::failed; break;
        }
    }
    return state;
}

// Built anew for each round because rule 5 carries the round number and the limit: turn 2 with a
// limit of 10 reads "当前第 2 轮，总上限 10 轮". The completion marker in rule 3 is written out literally,
// while goalTurnFinished searches for AITurnCompletionGuards::goalDoneMarker, so the two have to
// be changed together. The same goes for the tool names quoted in the rules.
std::string AISession::goalRulesText(const std::string& goalText, int64_t turn, int64_t limit) {
    const std::string limitText = std::to_string(limit);
    return "【目标模式】你正在自主执行用户目标：" + goalText + "\n" + "规则：\n" +
           "1. 先规划再执行：把目标拆成可验证的小步骤，每轮推进一部分。\n" +
           "2. 每轮执行后用 getInfo 自我审查进度（act → observe → verify），确认结果真实生效。\n" +
           "3. 只有确认目标真正完成后才调用 goalComplete 工具；文本协议模式输出 <!--GOAL-DONE-->。\n" +
           "4. 不要提前声明完成，也不要重复执行已完成步骤。\n" + "5. 当前第 " + std::to_string(turn) + " 轮，总上限 " +
           limitText + " 轮。\n" + "6. 每轮结束时用一句话汇报本轮回合并说明下一步。\n" +
           "7. 遇到关键歧义按主提示词【主动澄清】规则调用 askClarification 暂停等待回答；能合理推断的不要反问。\n" +
           "8. 执行阶段按主提示词【工具使用】规则批量完成（同一轮 5~20 个调用），严禁挤牙膏。\n" +
           "9. TD-320：开始执行前先调用 updateGoalTasks 声明任务清单（5~8 项，" +
           "title+status：pending/inProgress/done）。TD-321：**每轮工具执行后立即**调用 updateGoalTasks——" +
           "把本轮完成的任务标 done、当前执行的任务标 inProgress；严禁攒到最后一轮一次性全部 done" +
           "（那会让计划面板看起来像没有进度）。\n" +
           "10. TD-325：复杂度自评——简单目标（单轨旋律/参数调整/少量操作）直接按规则 8 批量执行，" +
           "不要打断用户；复杂目标（多轨编曲/段落结构/效果器链/虚拟歌手/大范围改动）先 getInfo 审查工程，" +
           "再调用 submitPlan 提交计划等待用户批准，批准后按计划继续执行（不要重新开目标，不要重复已完成步骤）。\n" +
           "11. 音频/混音类修改后可用 analyzeMix 工具复测（测→改→再测）；系统也会在音频修改后" +
           "自动附一行五域自评判读——连续收敛时请停止音质优化转向收尾。\n" +
           "12. 用户确认/作答后，必须在本回合内直接执行编辑；禁止只查询后停轮。";
}

// Gate in front of each round. It returns without launching if the goal is gone or not running,
// ends the goal if the driver says stop, and otherwise reaches runGoalTurnCore directly or after a
// mix measurement.
void AISession::runGoalTurn(int64_t turn) {
    const auto& current = goal.get();
    if (!current) {
        AIDebug::log("runGoalTurn 被跳过：目标不存在");
        return;
    }
    if (current->status != GoalState::Status::running) {
        AIDebug::log(std::string("runGoalTurn 被跳过：目标状态=") + rawStatus(current->status) + "（非运行中）");
        return;
    }
    const AIEngineTargetContinuation decision = AIEngineTargetDriver::continuationDecision(engineTargetSnapshot());
    if (const auto* stop = std::get_if<targetcontinuation::StopTarget>(&decision)) {
        AIDebug::log("目标轮次超限：第 " + std::to_string(turn) + " 轮 > 上限 " + std::to_string(goalRoundLimit) +
                     "（" + stop->reason + "）");
        finishGoal(GoalState::Status::stopped, stop->reason);
        return;
    }
    // Round 1 has no earlier round whose edits could be measured, and later rounds are measured
    // only if an audio edit was noted since the flag was last cleared.
    if (turn < 2 || !goalSelfAssess.audioEditPending) {
        runGoalTurnCore(turn, std::nullopt);
        return;
    }
    // Cleared before the cap is tested, so one batch of edits leads to at most one measurement,
    // and edits skipped at the cap do not stay pending.
    goalSelfAssess.audioEditPending = false;
    // With a cap of 3, counts 0, 1 and 2 go on to measure and a count of 3 skips. The round itself
    // still runs, just without the extra line.
    if (goalSelfAssess.autoInjectionCount > selfAssessCap - 1) {
        AIDebug::log("goal 自评注入帽已满（" + std::to_string(selfAssessCap) + " 次）——本轮跳过自动分析");
        runGoalTurnCore(turn, std::nullopt);
        return;
    }
    // The result may arrive after the session has been destroyed; a weak pointer lets the callback
    // do nothing then instead of keeping the session alive.
    std::weak_ptr<AISession> weak = weak_from_this();
    buildGoalSelfAssessLine([weak, turn](std::optional<std::string> line) {
        if (auto session = weak.lock()) session->runGoalTurnCore(turn, line);
    });
}

void AISession::runGoalTurnCore(int64_t turn, const std::optional<std::string>& selfAssessLine) {
    const auto& current = goal.get();
    // Repeats runGoalTurn's test because the goal may have been stopped or cleared while the mix
    // was being measured.
    if (!current || current->status != GoalState::Status::running) {
        AIDebug::log("runGoalTurnCore 被跳过：目标不存在（自评期间目标被停止）");
        return;
    }
    GoalState next = *current;
    // Stored before the prompt is built, so the snapshot passed to continuationPrompt already
    // carries this round's number.
    next.turn = turn;
    willChange.send();
    goal.set(next);
    appendLedgerReminder("[[marker]] goalVerify running " + std::to_string(turn));
    errorMessage.set(std::nullopt);
    const std::string rules = goalRulesText(next.text, turn, goalRoundLimit);
    modeSystemRules = rules;

    std::string prompt;
    // Round 1 sends the arrangement state with the goal text. Later rounds send the driver's
    // continuation prompt, followed by the measurement line if there is one. A number below 1
    // would leave the prompt empty, and userContent is then not set.
    if (turn == 1) {
        prompt = "编曲状态:\n" + buildContextPayload() + "\n\n目标: " + next.text;
    } else if (turn >= 2) {
        prompt = AIEngineTargetDriver::continuationPrompt(engineTargetSnapshot(), turn, std::nullopt);
        if (selfAssessLine) prompt += "\n【混音自评】" + *selfAssessLine;
    }
    AIRequestMessages::Inputs inputs;
    inputs.systemContent = MusicalContextBuilder::systemPrompt() + "\n\n" + rules;
    inputs.skillMessage = appliedSkillMessage();
    inputs.anchors = memoryAnchors;
    inputs.history = chatHistory;
    inputs.budgetTokens = historyBudgetTokens();
    inputs.summary = conversationSummary;
    if (!prompt.empty()) inputs.userContent = prompt;
    inputs.regularization = AIHistoryRegularizer::Target::production();

    isThinking.set(true);
    streamFeedSet(streamingFeed.text, "");
    streamFeedSet(streamingFeed.reasoning, "");
    TurnLaunch launch;
    launch.messages = AIRequestMessages::modeMessages(inputs);
    launch.msgID = UUID::random().string();
    // Remembered so that goalTurnFinished can tell a failure of this round from one that an
    // earlier turn left in lastFailedTurn.
    goalRoundMsgID = launch.msgID;
    AIDebug::log("目标执行第 " + std::to_string(turn) + " 轮开始：" + next.text);
    launch.isAuto = mode.get() == MessageMode::automatic;
    launch.message = next.text;
    launch.useTools = true;
    const auto& names = AIToolCatalog::allToolNames();
    launch.toolWhitelist = std::set<std::string>(names.begin(), names.end());
    std::weak_ptr<AISession> weak = weak_from_this();
    launch.onFinished = [weak] {
        if (auto session = weak.lock()) session->goalTurnFinished();
    };
    turnCancelled = false;
    // Keeping the handle is what lets cancelGoal cancel a round that streamTask does not cover.
    detachedTurnTask = performStreamTask(std::move(launch));
}

// Runs when a round ends and picks the next step in a fixed order: failure of this round, the
// completion marker, a complete status, then the driver's decision. Failure is tested first, so a
// failed round is never searched for the marker or continued.
void AISession::goalTurnFinished() {
    const auto& current = goal.get();
    if (!current) return;
    if (current->status == GoalState::Status::running && lastFailedTurn && lastFailedTurn->first == goalRoundMsgID) {
        // A failed round ends the goal; rerunning it against a dead provider only repeats the failure.
        const std::string reason = lastFailedTurn->second;
        finishGoal(GoalState::Status::failed, "第 " + std::to_string(current->turn) + " 轮失败：" + reason);
        return;
    }
    if (current->status == GoalState::Status::running) {
        // Searches backwards and stops at the newest assistant message, whether or not it holds
        // the marker, so a marker in an older reply does not count.
        for (auto it = chatHistory.rbegin(); it != chatHistory.rend(); ++it) {
            if (it->role != "assistant") continue;
            if (it->content && it->content->find(AITurnCompletionGuards::goalDoneMarker) != std::string::npos)
                completeGoalByMarker();
            break;
        }
    }
    // Reads the goal again because completeGoalByMarker may just have replaced the record.
    if (goal.get()->status == GoalState::Status::complete) {
        applyContinuation(targetcontinuation::CompleteTarget{});
        return;
    }
    const AIEngineTargetContinuation decision = AIEngineTargetDriver::continuationDecision(engineTargetSnapshot());
    if (std::holds_alternative<targetcontinuation::ContinueTurn>(decision)) {
        // The finished round's number comes from the record, so when round 3 ends, runGoalTurn(4)
        // is called.
        const int64_t turn = goal.get()->turn;
        AIDebug::log("目标第 " + std::to_string(turn) + " 轮完成 → 进入第 " + std::to_string(turn + 1) + " 轮");
        appendLedgerReminder("[[marker]] goalVerify notSatisfied");
        runGoalTurn(turn + 1);
        return;
    }
    applyContinuation(decision);
}

// Handles only the outcomes that end a goal. A ContinueTurn does nothing here, since
// goalTurnFinished starts the next round itself.
void AISession::applyContinuation(const AIEngineTargetContinuation& continuation) {
    if (const auto* stop = std::get_if<targetcontinuation::StopTarget>(&continuation)) {
        finishGoal(GoalState::Status::stopped, stop->reason);
    } else if (std::holds_alternative<targetcontinuation::CompleteTarget>(continuation)) {
        const std::string text = goal.get() ? goal.get()->text : std::string();
        finishGoal(GoalState::Status::complete, "目标已完成：" + text);
    }
}

// Common end for goals that complete, fail or are stopped by the driver. Clearing modeSystemRules
// keeps the goal rules from outliving the goal, and the streaming fields are emptied so that no
// partial round stays on display.
void AISession::finishGoal(GoalState::Status status, const std::string& summary) {
    const auto& current = goal.get();
    if (!current) return;
    modeSystemRules.reset();
    GoalState next = *current;
    next.status = status;
    next.finishedAt = Date::now();
    next.summaries.push_back(summary);
    willChange.send();
    // Set as a copy, not moved, because the log line at the end still reads next.turn.
    goal.set(next);
    detachedTurnTask.reset();
    isThinking.set(false);
    streamFeedSet(streamingFeed.text, "");
    streamFeedSet(streamingFeed.reasoning, "");
    toolStatus.set(std::nullopt);
    // Only a failure puts its summary on the end card. The reason for a stop is kept in the
    // record's summaries and in the log.
    if (status == GoalState::Status::complete) appendGoalEndMessage("目标已完成", true);
    else if (status == GoalState::Status::failed) appendGoalEndMessage("目标已停止：" + summary, false);
    else appendGoalEndMessage("目标已停止", false);
    AIDebug::log(std::string("目标结束：") + rawStatus(status) + " 轮次=" + std::to_string(next.turn) + " " + summary);
}

// --- Mix self-assessment ---------------------------------------------------------------------------------

const std::set<std::string>& AISession::goalAudioSurfaceActions() {
    static const std::set<std::string> actions{"setVolume",    "setPan",       "muteTrack",      "soloTrack",
                                               "addEffect",    "clearEffects", "setEffectParam", "setEffectBypass",
                                               "setEffectMix", "setInstrument"};
    return actions;
}

// Raises the flag that runGoalTurn reads before the next round. Several edits collapse into one
// pending measurement, and an action outside the set leaves the flag as it was.
void AISession::noteAppliedAction(const std::string& action) {
    if (goalAudioSurfaceActions().contains(action)) goalSelfAssess.audioEditPending = true;
}

void AISession::buildGoalSelfAssessLine(std::function<void(std::optional<std::string>)> done) {
    // Counted before the attempt, so a render that fails still uses up one of the goal's measurements.
    ++goalSelfAssess.autoInjectionCount;
    std::weak_ptr<AISession> weak = weak_from_this();
    // If the session still exists, done is called exactly once per invocation, with no value when
    // there is no report, so the waiting round still starts. If the session is gone, done is not
    // called, as there is no round left to run.
    auto measured = [weak, done](std::shared_ptr<const MixAnalysisReport> report) {
        auto session = weak.lock();
        if (!session) return;
        if (!report) {
            done(std::nullopt);
            return;
        }
        const std::shared_ptr<AIMixAnalysisTool> tool = session->mixAnalysisTool;
        // Fetched before recordAnalysis is given the new report, so the comparison is made against
        // an earlier measurement.
        const std::shared_ptr<const MixAnalysisReport> base = tool ? tool->lastMixAnalysis() : nullptr;
        GoalSelfAssessState& state = session->goalSelfAssess;
        std::string body;
        if (!base) {
            // With nothing to compare against, the line describes the report on its own and the
            // no-change counter is left alone.
            body = MixAnalysisFormatter::deviationSummary(*report, "通用");
        } else {
            const std::vector<std::string> changes = MixAnalysisFormatter::diffChanges(*report, *base);
            if (changes.empty()) {
                ++state.consecutiveNoChange;
                body = "与上轮相比音质指标无显著变化";
            } else {
                state.consecutiveNoChange = 0;
                for (size_t i = 0; i < changes.size(); ++i) body += (i ? "、" : "") + changes[i];
            }
            // Needs two unchanged comparisons in a row, as any change sets the counter back to 0.
            // If a goal starts with no earlier analysis, its three measurements can give a
            // summary, then count 1, then count 2, so the advice to finish appears only on the
            // third.
            if (state.consecutiveNoChange >= 2)
                body += "（连续两轮无变化——音质已收敛，若无其他目标请停止音质优化并调用 goalComplete 收尾）";
        }
        // Recorded even when nothing changed, so the next comparison starts from this report.
        if (tool) tool->recordAnalysis(report);
        done("上轮后：" + body);
    };
    // Without an injected renderer the session has no analysis engine of its own to measure with.
    if (goalSelfAssessRenderer) goalSelfAssessRenderer(std::move(measured));
    else measured(nullptr);
}

}  // namespace qarn
