// The session's turns: the send path and its gates, the stream task and its watchdog, failure
// texts and rollback, the finalisation, the assistant card and card undo, and the pauses.
#include <nlohmann/json.hpp>

#include "ai/chat/AIAttachmentStore.h"
#include "ai/chat/AIEngineTurn.h"
#include "ai/chat/AIHostAdapter.h"
#include "ai/chat/AIMemoryStore.h"
#include "ai/chat/AIRequestMessages.h"
#include "ai/chat/AISession.h"
#include "ai/chat/AITaskContinuation.h"
#include "ai/engine/AIEngineSession.h"
#include "ai/tools/AIChangeSummary.h"
#include "ai/tools/AIEditParser.h"
#include "ai/tools/AIToolCatalog.h"
#include "ai/tools/MusicalContextBuilder.h"
#include "arranger/Arranger.h"
#include "edit/ArrangementQuery.h"
#include "foundation/AIDebug.h"
#include "foundation/L10n.h"
#include "foundation/Logger.h"
#include "foundation/UsageTracker.h"
#include "model/settings/AccountSession.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "platform/Unicode.h"
#include "platform/WorkerPool.h"

namespace qarn {

using AIRequestMessages::userMessage;
using AIService::Message;

namespace {

constexpr double dispatchWatchdogSeconds = 3.0;
// Upper limit on the wait in drainGenerations. With the 0.025 s step this allows at most about
// 1200 polls before the turn is finished anyway.
constexpr double generationDrainSeconds = 30.0;
constexpr double generationDrainStep = 0.025;

// Shows the user's text as a card of the current mode; the card's id.
UUID appendUserCard(AISession& session, const std::string& text) {
    AISession::Card card;
    card.isUser = true;
    card.text = text;
    card.mode = session.mode.get();
    return session.appendCard(std::move(card));
}

// Reports a refused send in three places: the error shown to the user, the turn failure record and
// the ledger. The exchange reads and clears the top-bar flag in one go, so a later send is not
// also recorded as started from there.
void recordSendBlock(AISession& session, const AISession::SendBlock& block) {
    session.errorMessage.set(block.text);
    const bool fromTopBar = std::exchange(session.pendingTopBarInitiation, false);
    session.recordTurnFailure(block.code ? std::optional<std::string>(toString(*block.code)) : std::nullopt, block.text,
                              fromTopBar);
    session.appendLedgerReminder(block.text);
}

// The checks shared by send and resumeLongTask; an empty result means the turn may start. The
// first block found is returned, so a missing credential is reported before an offline, engine or
// quota problem. Nothing in the session is changed here; the caller records the block.
std::optional<AISession::SendBlock> startGates(AISession& session) {
    const AppSettings settings = session.settingsStore.settings();
    const auto& account = session.settingsStore.accountSession();
    const bool loggedIn = account && account->state() == AccountSession::State::loggedIn;
    if (auto block = AISession::credentialGateBlock(settings, loggedIn)) return block;
    const bool localEndpoint = AIService::isLocalEndpoint(settings.aiEndpoint);
    if (settings.offlineMode && !settings.localAIEngine.enabled)
        return AISession::SendBlock{
            L10n::shared().t("error.offlineModeEngineOff",
                             "离线档位已开启（settings.json 里 \"offlineMode\" 为 true），但本地 AI "
                             "引擎未启用（\"localAIEngine\" 的 \"enabled\"）——请停掉 qarn-host，再用 qarn-host "
                             "--ai-local-model PATH 配上本地模型，或在 settings.json 里把 \"offlineMode\" 改为 false"),
            std::nullopt};
    // With the local engine enabled, an endpoint that is not local is taken to mean the engine is
    // not ready. The gate opens once settings.aiEndpoint is a local address.
    if (settings.localAIEngine.enabled && !localEndpoint)
        return AISession::SendBlock{
            "本地模型加载中，请稍候…（引擎就绪后会自动生效；如果长时间无响应，请看 qarn-host 的日志，并检查 "
            "settings.json 里 \"localAIEngine\" 的 \"modelPath\"）",
            std::nullopt};
    UsageTracker& usage = UsageTracker::shared();
    if (!usage.hasRemainingQuota())
        return AISession::SendBlock{
            L10n::shared().t("error.usageOverQuota", {{"used", std::to_string(usage.fiveHourUsage())},
                                                      {"limit", std::to_string(usage.quota.get().fiveHourLimit)}}),
            AIProviderFailureCode::quota};
    return std::nullopt;
}

// What the stream task needs when it ends. The shared pointer keeps the session alive until then,
// and generation tells whether this task is still the current one.
struct StreamTaskState {
    std::shared_ptr<AISession> session;
    int64_t generation = 0;
    std::function<void()> onFinished;
};

// An older task may end after a newer one has started: if turn 4 ends while turn 5 runs,
// streamTask already holds turn 5's handle and must stay. onFinished is not tied to the
// generation; it runs for a superseded turn too, but not for a paused one, which has yet to
// finish.
void endStreamTask(const StreamTaskState& state, EngineTurnOutcome outcome) {
    if (state.session->isCurrentTurn(state.generation)) state.session->streamTask.reset();
    if (outcome != EngineTurnOutcome::paused && state.onFinished) state.onFinished();
}

// The body of the stream task: the engine turn, then the launch's completion unless it paused.
Task<void> streamTaskBody(std::shared_ptr<StreamTaskState> state, Task<EngineTurnOutcome> turn) {
    const EngineTurnOutcome outcome = co_await std::move(turn);
    endStreamTask(*state, outcome);
}

// The first check runs off the main thread and reads only the dispatch flag.
void armDispatchWatchdog(AISession& session) {
    // A weak pointer, so that a pending timer does not keep a closed session alive.
    const std::weak_ptr<AISession> weak = session.weak_from_this();
    // Captures the shared dispatch flag itself, which lets the worker thread test it under its
    // lock without touching the session.
    auto check = [weak, started = session.turnDispatchStarted] {
        if (weak.expired()) return;
        if (started->withLock([](bool& value) { return value; })) return;
        // The flag is tested again on the main thread, because the turn may have started between
        // the post and this callback. Only there may the observable state be reset.
        MainLoop::post([weak] {
            auto session = weak.lock();
            if (!session) return;
            if (session->turnDispatchStarted->withLock([](bool& value) { return value; })) return;
            AIDebug::log("TD-1131 派发看门狗：回合 3 秒未开始，复位思考态");
            session->isThinking.set(false);
            session->turnProgress.reset();
            session->errorMessage.set(L10n::shared().t("error.dispatchStall"));
        });
    };
    if (session.dispatchWatchdogScheduler) session.dispatchWatchdogScheduler(dispatchWatchdogSeconds, std::move(check));
    else WorkerPool::shared().submitAfter(dispatchWatchdogSeconds, std::move(check));
}

// Waits, without holding the main thread, for background audio generation to settle.
Task<void> drainGenerations(std::function<int64_t()> pending) {
    // Without a counter there is nothing to wait for, and the turn is finished at once.
    if (!pending) co_return;
    const double deadline = TaskClock::current().now() + generationDrainSeconds;
    while (pending() >= 1 && TaskClock::current().now() < deadline) co_await sleepFor(generationDrainStep);
    // The count is read again after the loop, since the last task may have ended just at the
    // deadline. A timeout only logs a warning; it does not stop the finalisation.
    if (const int64_t left = pending(); left >= 1)
        Logger::warn("[TD-641.9] 生成 drain 超时（" + std::to_string(left) + " 个任务仍在跑），收尾继续");
}

// The action is written last, so it replaces any "action" key among the parameters. Parameters
// that are not an object are dropped and the record holds the action alone.
Json editRecord(const AICommand& command) {
    Json record = command.params().is_object() ? command.params() : Json::object();
    record["action"] = command.action();
    return record;
}

// Gives no value for a missing key, for a number written as a string, such as "480", and for
// infinity or NaN, so the tick arithmetic below works on finite numbers only.
std::optional<double> numberValue(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    const double value = found->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// The annotation of the block each note write landed in, by edit position; the track is the one the
// reference named when the write ran, when that is known.
std::map<int64_t, std::string> annotationTags(const std::vector<Json>& edits, const Arrangement& arrangement,
                                              const AIChangeSummary::EditNamings& namings,
                                              const std::function<std::string(const BlockAnnotation&)>& summary) {
    std::map<int64_t, std::string> tags;
    if (!summary) return tags;
    for (size_t i = 0; i < edits.size(); ++i) {
        const Json& edit = edits[i];
        const auto action = edit.find("action");
        if (action == edit.end() || !action->is_string()) continue;
        if (*action != "addNotes" && *action != "writeNotes") continue;
        const auto notes = edit.find("notes");
        if (notes == edit.end() || !notes->is_array() || notes->empty()) continue;
        // One note that is not an object rules out the whole edit, rather than tagging it from the
        // notes that can be read.
        bool allObjects = true;
        for (const Json& note : *notes) allObjects = allObjects && note.is_object();
        if (!allObjects) continue;
        std::optional<std::string> reference;
        if (auto track = edit.find("track"); track != edit.end()) {
            // A whole-number reference becomes text, 3 turning into "3", so that both forms go
            // through the same lookup.
            if (track->is_string()) reference = track->get<std::string>();
            else if (track->is_number_integer()) reference = std::to_string(track->get<int64_t>());
        }
        if (!reference) continue;
        // The key is the edit's position in this list, the same position under which turnChanges
        // stored the naming.
        const auto naming = namings.find(static_cast<int64_t>(i));
        // The track id recorded when the command ran comes first: tracks added, removed or renamed
        // since could make the same reference resolve to a different track now.
        const auto trackID = naming != namings.end() && naming->second.trackID
                                 ? naming->second.trackID
                                 : ArrangementQuery::resolveTrackID(*reference, arrangement.tracks);
        if (!trackID) continue;
        std::optional<double> first;
        std::optional<double> last;
        double longest = 0;
        for (const Json& note : *notes) {
            if (auto tick = numberValue(note, "tick")) {
                first = first ? std::min(*first, *tick) : *tick;
                last = last ? std::max(*last, *tick) : *tick;
            }
            if (auto duration = numberValue(note, "dur")) longest = std::max(longest, *duration);
        }
        if (!first) continue;
        for (const Track& track : arrangement.tracks) {
            if (track.id.string() != *trackID) continue;
            for (const Block& block : track.blocks) {
                // The written range runs from the first note's start to the last start plus the
                // longest duration. Notes at 480 and 960 with a longest duration of 240 give 480
                // to 1200. Both ends are inclusive, so a block ending at 480 or starting at 1200
                // still matches.
                if (!(block.startTick + block.lengthTicks >= *first && block.startTick <= *last + longest)) continue;
                if (block.annotation) {
                    std::string text = summary(*block.annotation);
                    if (!text.empty()) tags[static_cast<int64_t>(i)] = std::move(text);
                }
                // Only the first block that meets the range counts; if it has no annotation, the
                // edit gets no tag and later blocks are not tried.
                break;
            }
            break;
        }
    }
    return tags;
}

std::vector<std::string> busNames(const Arrangement& arrangement) {
    std::vector<std::string> names;
    for (const MixBus& bus : arrangement.buses) names.push_back(bus.name);
    return names;
}

}  // namespace

// --- Send path -------------------------------------------------------------------------------------

std::optional<AISession::SendBlock> AISession::credentialGateBlock(const AppSettings& settings, bool qarnLoggedIn) {
    // Each supply mode has its own credential: the user's own key, unless the endpoint is local,
    // for byok; a login for qarn; none for local. The return after the switch covers a value
    // outside the listed modes.
    switch (settings.aiSupplyMode) {
        case AISupplyMode::byok:
            if (AIService::isLocalEndpoint(settings.aiEndpoint) || !settings.aiApiKey.empty()) return std::nullopt;
            return SendBlock{L10n::shared().t("error.needApiKey"), std::nullopt};
        case AISupplyMode::qarn:
            if (qarnLoggedIn) return std::nullopt;
            return SendBlock{L10n::shared().t("error.qarnLoginRequired"), AIProviderFailureCode::auth};
        case AISupplyMode::local: return std::nullopt;
    }
    return std::nullopt;
}

void AISession::send(const std::string& text, const std::optional<std::vector<AIService::AIImageAttachment>>& images,
                     const std::optional<std::vector<AIService::AIFileReference>>& files) {
    // A message without text is still sent if it carries an image or a file.
    if (text.empty() && (!images || images->empty()) && (!files || files->empty())) return;
    // While a plan waits for approval, the text is handed to rejectPlan as the answer to it, and
    // no turn is launched from here.
    if (planApproval.get()) {
        rejectPlan(text);
        return;
    }
    // A new message counts as refusing a pending high-risk call. Unlike the plan and clarification
    // cases this does not return, so the message goes on to be handled below.
    if (highRiskConfirmation.get()) respondToHighRisk(false);
    if (clarification.get()) {
        submitClarification(text);
        return;
    }
    if (const auto& running = goal.get(); running && running->status == GoalState::Status::running) {
        AIDebug::log("send 被拒绝：目标执行中（目标=" + running->text + "）");
        recordSendBlock(*this, SendBlock{L10n::shared().t("error.goalRunning"), std::nullopt});
        return;
    }
    // Set before the gates, so the model shown is up to date even when the send is refused.
    currentModel.set(displayModelName());
    if (auto block = startGates(*this)) {
        recordSendBlock(*this, *block);
        return;
    }
    AIDebug::log("用户指令(前300字): " + AIEngineTurn::leadingCharacters(text, 300));
    AIDebug::log("P2B 发送时序｜②send 进入（历史 " + std::to_string(chatHistory.size()) + " 条）");
    const std::optional<std::string> attachment = pendingAttachment.get();
    const std::string composed = composeUserMessage(attachment, text);
    if (attachment) AIDebug::log("用户消息附加手递手附件（已拼入本条消息并清除附加项）");
    // Cleared only after the gates have passed, so a refused send keeps the attachment for the
    // next try. The local copy taken above is what goes into the message.
    pendingAttachment.set(std::nullopt);
    resolveSkillForSend(composed);
    // Asks the previous turn to stop before this one changes the cards and the history. Its handle
    // is replaced when performStreamTask returns at the end.
    if (streamTask) streamTask->cancel();
    if (onRoundBegin) onRoundBegin();

    const UUID cardID = appendUserCard(*this, composed);
    isThinking.set(true);
    errorMessage.set(std::nullopt);
    longTaskPaused.set(false);

    AIRequestMessages::Inputs inputs;
    const std::string context = buildContextPayload();
    inputs.systemContent = MusicalContextBuilder::systemPrompt();
    inputs.skillMessage = appliedSkillMessage();
    inputs.anchors = memoryAnchors;
    std::vector<Message> history = projectRoot ? AIAttachmentStore(*projectRoot).hydrate(chatHistory) : chatHistory;
    // The history is read before the new message is appended to it further down; otherwise the
    // request would carry the instruction twice. A trailing copy of the same text, left by an
    // earlier send, is dropped for the same reason.
    inputs.history = collapseTrailingDuplicateUser(std::move(history), composed);
    inputs.budgetTokens = historyBudgetTokens();
    inputs.summary = conversationSummary;
    // The arrangement state goes only into this request. The history below stores the composed
    // text alone, so outdated snapshots of the project do not pile up in later requests.
    inputs.userContent = "编曲状态:\n" + context + "\n\n用户指令: " + composed;
    inputs.userImages = images;
    inputs.userFiles = files;
    inputs.regularization = AIHistoryRegularizer::Target::production();
    std::vector<Message> request = AIRequestMessages::modeMessages(inputs);

    Message user;
    user.role = "user";
    user.content = composed;
    user.images = images;
    user.files = files;
    // Stored with the card's id, after the request has been built from the older history.
    appendHistory(user, cardID, false);
    remember(userMessage(composed));
    AIDebug::log("P2B 发送时序｜③上下文组装完（msgs " + std::to_string(request.size()) + " 条）");

    TurnLaunch launch;
    launch.messages = std::move(request);
    launch.isAuto = mode.get() == MessageMode::automatic;
    launch.message = composed;
    launch.msgID = UUID::random().string();
    streamFeedSet(streamingFeed.text, "");
    streamFeedSet(streamingFeed.reasoning, "");
    // Must be cleared before the launch, since an earlier cancel leaves it set.
    turnCancelled = false;
    streamTask = performStreamTask(std::move(launch));
}

// Starts a turn without a new user message: the request comes from continuationMessages plus a
// reminder, and launch.message stays empty. It is refused while a turn or a goal runs, and when
// nothing is paused; only that last refusal also leaves a ledger entry.
void AISession::resumeLongTask() {
    if (isThinking.get()) {
        AIDebug::log("TD-1620 继续按钮拒绝：回合进行中");
        return;
    }
    if (const auto& running = goal.get(); running && running->status == GoalState::Status::running) {
        AIDebug::log("TD-1620 继续按钮拒绝：目标执行中");
        return;
    }
    if (!longTaskPaused.get()) {
        AIDebug::log("TD-1620 继续按钮拒绝：不在暂停态");
        appendLedgerReminder(L10n::shared().t("chat.longTask.resumeUnavailable"));
        return;
    }
    if (auto block = startGates(*this)) {
        recordSendBlock(*this, *block);
        return;
    }
    // Cleared only once the gates have passed, so a resume blocked by, say, a used-up quota can be
    // tried again later.
    longTaskPaused.set(false);
    if (onRoundBegin) onRoundBegin();
    isThinking.set(true);
    errorMessage.set(std::nullopt);
    streamFeedSet(streamingFeed.text, "");
    streamFeedSet(streamingFeed.reasoning, "");
    turnCancelled = false;
    TurnLaunch launch;
    launch.messages = continuationMessages();
    launch.msgID = UUID::random().string();
    // Read before it is reset on the next line; the value chooses the reminder text for this
    // resume.
    const bool fill = longTaskPausedNeedsFillIn.get();
    longTaskPausedNeedsFillIn.set(false);
    const std::string tail = chatHistory.empty() || !chatHistory.back().content
                                 ? std::string("nil")
                                 : AIEngineTurn::leadingCharacters(*chatHistory.back().content, 30);
    AIDebug::log(std::string("TD-1620 继续按钮重入：fillInTracks=") + (fill ? "true" : "false") + " 历史尾部=" + tail);
    launch.isAuto = mode.get() == MessageMode::automatic;
    launch.continuationReminder = AITaskContinuation::continuationReminder(fill);
    streamTask = performStreamTask(std::move(launch));
}

// Stops whatever is going on, in order: the tasks, a plan, the pauses, a goal, and last the
// visible state. The order matters for paused turns, whose undo unit must be closed from the
// resume data before that data is lost.
void AISession::cancel() {
    AIDebug::log("停止触发：cancel() 代际=" + std::to_string(streamTaskGeneration) +
                 " 任务=" + (streamTask ? "运行中" : "nil"));
    // Set before the tasks are cancelled, so code that reacts to the cancellation already finds it
    // true.
    turnCancelled = true;
    if (streamTask) streamTask->cancel();
    streamTask.reset();
    if (detachedTurnTask) detachedTurnTask->cancel();
    detachedTurnTask.reset();
    // A waiting plan is handed over to cancelPlan entirely; the early return means none of the
    // resets below run from here in that case.
    if (planApproval.get()) {
        cancelPlan();
        return;
    }
    clarification.set(std::nullopt);
    highRiskConfirmation.set(std::nullopt);
    pendingHighRiskCall.reset();
    // A paused turn that can no longer resume closes its undo unit now, so the next turn opens its own.
    std::optional<AITurnState> dropped;
    // Copies the turn state before both resume records are reset. If both kinds of pause are
    // present, the clarification's state is used.
    if (clarificationResume) dropped = clarificationResume->turnState;
    if (highRiskResume && !dropped) dropped = highRiskResume->turnState;
    clarificationResume.reset();
    highRiskResume.reset();
    if (dropped) {
        finishCancelledTurn(*dropped, dropped->appliedCommands);
        clearActiveAITurn("paused-turn-dropped");
    }
    if (const auto& running = goal.get(); running && running->status == GoalState::Status::running) {
        // Works on a copy and publishes it after each change, so observers see the stopped status
        // first, then the finish time, then the summary line.
        GoalState next = *running;
        next.status = GoalState::Status::stopped;
        goal.set(next);
        next.finishedAt = Date::now();
        goal.set(next);
        next.summaries.push_back("已由用户停止");
        goal.set(next);
        appendGoalEndMessage("目标已停止", false);
        AIDebug::log("目标被停止生成按钮中断（目标=" + next.text + "）");
    }
    isThinking.set(false);
    streamFeedSet(streamingFeed.text, "");
    streamFeedSet(streamingFeed.reasoning, "");
    streamingPlanDraft.set(std::nullopt);
    toolStatus.set(std::nullopt);
    turnProgress.reset();
}

// The common launch for send and resume. It first closes a turn that is still running, then takes
// a new generation number, arms the watchdog and finally spawns the engine turn on the main
// thread.
TaskHandle AISession::performStreamTask(TurnLaunch launch) {
    const AIEngineModelCapability capability = effectiveCapability();
    if (!capability.supportsTools)
        AIDebug::log("模型 " + displayModelName() + " 不支持工具调用（TD-250 预判）→ 直接走文本协议");
    // A turn still running closes its undo unit before this one opens its own.
    if (runningTurn) {
        runningTurn->token.cancel();
        if (runningTurn->openUnit) {
            // The commands of the open unit and those still held by the tool context together show
            // whether the old turn changed anything, which finishCancelledTurn needs to know.
            std::vector<AICommand> applied = runningTurn->openUnit->appliedCommands;
            applied.insert(applied.end(), runningTurn->toolContext->appliedCommands.begin(),
                           runningTurn->toolContext->appliedCommands.end());
            finishCancelledTurn(*runningTurn->openUnit, applied);
            // The active turn is cleared only if it began at the same undo depth as the unit just
            // closed; one with another depth is left alone.
            if (streaming.activeAITurn && streaming.activeAITurn->preDepth == runningTurn->openUnit->preDepth)
                clearActiveAITurn("superseded");
            runningTurn->openUnit.reset();
        }
        runningTurn.reset();
    }
    // Raising the number makes every earlier task outdated, so its late end no longer clears
    // streamTask.
    const int64_t generation = ++streamTaskGeneration;
    // Must come before the watchdog is armed: a flag left true by the previous turn would make the
    // check pass even if this turn never started.
    turnDispatchStarted->withLock([](bool& started) { started = false; });
    armDispatchWatchdog(*this);

    EngineTurnRequest request;
    request.msgs = std::move(launch.messages);
    request.isAuto = launch.isAuto;
    request.msgID = std::move(launch.msgID);
    request.message = std::move(launch.message);
    request.useTools = launch.useTools;
    request.toolWhitelist = std::move(launch.toolWhitelist);
    request.capability = capability;
    request.resumedTurnState = std::move(launch.turnState);
    request.continuationReminder = std::move(launch.continuationReminder);
    request.onFinished = std::move(launch.onFinished);
    request.generation = generation;
    // The same token goes to the engine turn and to the spawned task, so cancelling the returned
    // handle also reaches the engine's work.
    CancellationToken token;
    // onFinished is copied here because the next line moves the request away.
    auto state = std::make_shared<StreamTaskState>(StreamTaskState{shared_from_this(), generation, request.onFinished});
    return spawnOnMain(streamTaskBody(state, AIEngineTurn::run(shared_from_this(), std::move(request), token)), token);
}

// --- Failure texts and rollback ----------------------------------------------------------------------

AISession::FailureTexts AISession::failureUserTexts(std::optional<AIProviderFailureCode> failureCode,
                                                    const std::string& text, bool officialRelay, bool keyless) {
    // Builds two texts for one failure. They differ at most in a bracketed tag, such as
    // [qarn-rate] or [auth], which only the second carries after the cross.
    const std::string cross = "❌ ";
    const std::string lower = unicode::lowercased(text);
    auto contains = [&](const char* needle) { return lower.find(needle) != std::string::npos; };
    const L10n& l10n = L10n::shared();
    // An unclassified failure shows its raw text in both places, without a hint.
    if (!failureCode) return {cross + text, cross + text};
    switch (*failureCode) {
        case AIProviderFailureCode::quota:
        case AIProviderFailureCode::rateLimited: {
            const std::string hint = "\n\n" + l10n.t("error.rateLimitedHint");
            return {cross + text + hint, cross + (officialRelay ? "[qarn-rate] " : "") + text + hint};
        }
        case AIProviderFailureCode::streamIdle:
        case AIProviderFailureCode::transport: {
            std::string key = "error.networkTransient";
            if (officialRelay) {
                // These markers are looked for only in relay failures; for a direct connection the
                // transient network text stays the starting point. The search runs on the
                // lowercased text, so the needles must be lowercase.
                if (contains("queue_timeout")) key = "error.queueTimeout";
                else if (contains("upstream_error") || contains("upstream_unreachable"))
                    key = "error.upstreamUnavailable";
            }
            // A server that answered with an error status is no broken connection: say its status.
            const auto status = AIProviderFailureClassifier::httpStatusHint(lower);
            // The status replaces only the general network text. A failure mentioning status 503
            // is shown as a server status, but a relay's queue_timeout keeps its own message even
            // if a status is present.
            const std::string shown = key == "error.networkTransient" && status
                                          ? l10n.t("error.serverStatus", {{"status", std::to_string(*status)}})
                                          : l10n.t(key);
            return {cross + shown, cross + (officialRelay ? "[qarn-unavailable] " : "") + shown};
        }
        case AIProviderFailureCode::auth: {
            // With no key set on a direct connection, the provider's own text is left out, and the
            // user is told that a key is needed.
            if (keyless && !officialRelay) {
                const std::string missing = l10n.t("error.needApiKey");
                return {cross + missing, cross + "[auth] " + missing};
            }
            std::string key = "error.authKeyInvalid";
            if (officialRelay) {
                // The revoked marker is tested first, so it wins if a text contains both. A relay
                // failure with neither gets the general expiry text.
                if (contains("token_revoked")) key = "error.qarnAuthExpiredRevoked";
                else if (contains("login_expired")) key = "error.qarnLoginExpired";
                else key = "error.qarnAuthExpired";
            }
            const std::string tail = text + "\n\n" + l10n.t(key);
            return {cross + tail, cross + (officialRelay ? "[qarn-auth]" : "[auth]") + " " + tail};
        }
        case AIProviderFailureCode::protocolViolation: {
            const std::string panel = cross + text + "\n\n" + l10n.t("error.protocolViolationHint");
            return {panel, panel};
        }
        case AIProviderFailureCode::noUpstreamKey: {
            const std::string tail = text + "\n\n" + l10n.t("error.noUpstreamKey");
            return {cross + tail, cross + "[qarn-unavailable] " + tail};
        }
        default: return {cross + text, cross + text};
    }
}

std::string AISession::turnTerminationLabel(TurnTermination termination) {
    const std::string wire = toString(termination);
    return L10n::shared().t("error.turnTerminated.reason." + wire, wire);
}

void AISession::rollbackFailedTurnUserMessages(const std::string& text) {
    // Counts the user messages with exactly this text at the very end of the history. For user A,
    // assistant, user B, user B and the text B it gives 2; the first entry that differs ends the
    // count, so a turn that got a reply is not touched.
    size_t run = 0;
    for (auto it = chatHistory.rbegin(); it != chatHistory.rend(); ++it) {
        if (it->role != "user" || !it->content || *it->content != text) break;
        ++run;
    }
    // With nothing to remove, the revision and the memory anchors stay as they are.
    if (run == 0) return;
    chatHistory.resize(chatHistory.size() - run);
    ++chatHistoryRevision;
    // Anchors go wherever they stand in the list, not only at its end; one left behind would bring
    // the failed instruction into the next request.
    std::erase_if(memoryAnchors, [&](const Message& anchor) { return anchor.content && *anchor.content == text; });
    anchorCreatedAt.erase(text);
    AIDebug::log("TD-1130 失败轮回滚：移除尾部 " + std::to_string(run) +
                 " 条零产出 user（含同文残留+记忆锚——重发不再携带重复指令）");
}

std::vector<Message> AISession::collapseTrailingDuplicateUser(std::vector<Message> list,
                                                              const std::optional<std::string>& matching) {
    // Drops the earlier of two equal user messages at the end until one is left, so A, A, A
    // becomes A. Only the text is compared, and the newest message with its attachments is the one
    // kept.
    while (list.size() >= 2) {
        const Message& last = list[list.size() - 1];
        const Message& before = list[list.size() - 2];
        if (last.role != "user" || before.role != "user" || last.content != before.content) break;
        list.erase(list.end() - 2);
    }
    // Removes the remaining one too if it equals the message about to be sent, which the caller
    // adds itself. A list holding only A then ends up empty.
    if (matching && !matching->empty() && !list.empty() && list.back().role == "user" &&
        list.back().content == *matching)
        list.pop_back();
    return list;
}

// The second argument says whether the turn left any change: an applied command, or notes already
// written while streaming. It is evaluated before endStreamingTurn ends the streaming state it
// reads.
void AISession::finishCancelledTurn(const AITurnState& turnState, const std::vector<AICommand>& appliedCommands) {
    arranger.finishAITurn(turnState.preDepth, !appliedCommands.empty() || streaming.streamingWroteNotes);
    endStreamingTurn();
}

// --- Finalisation and cards -----------------------------------------------------------------------------

Task<void> AISession::finalizeTurn(FinalizeRequest request) {
    auto self = shared_from_this();  // the frame keeps the session while it waits
    // Waiting first lets edits from background generation arrive while the turn's undo unit is
    // still open, instead of becoming separate steps after it.
    co_await drainGenerations(pendingGenerationCount);
    self->finalizeAfterDrain(request);
}

void AISession::finalizeAfterDrain(const FinalizeRequest& request) {
    streaming.streamingTargetTrackID.reset();
    streaming.streamingTargetQueue.clear();
    // A turn without state opened no undo unit to close here; it also has no applied commands, so
    // its card lists no changes.
    if (request.turnState) {
        const bool applied = !request.turnState->appliedCommands.empty() || request.streamedChange;
        const bool ownStep = arranger.finishAITurn(request.turnState->preDepth, applied);
        AIDebug::log("TD-381 回合收尾 preDepth=" + std::to_string(request.turnState->preDepth) +
                     " 折叠后栈深=" + std::to_string(arranger.undoStack().depth()));
        // The card's undo takes the newest step: only when that is the turn's, never another
        // author's step above it or the step before a turn that kept none.
        if (ownStep) noteTurnUndoStep(request.msgID);
    }
    endStreamingTurn();
    clearActiveAITurn("finalizeTurn");
    const std::vector<AICommand> applied = request.turnState ? request.turnState->appliedCommands
                                                             : std::vector<AICommand>{};
    TurnChanges changes = turnChanges(applied);
    std::optional<std::vector<Json>> cardEdits;
    if (!applied.empty()) cardEdits = changes.edits;
    std::vector<AIChangeItem>& items = changes.items;
    const std::string& summary = changes.summary;
    AIDebug::log("轮次收尾：已执行=" + std::to_string(applied.size()) +
                 " tokens=" + std::to_string(request.totalTokens) + " 历史消息=" + std::to_string(chatHistory.size()) +
                 " undo深度=" + std::to_string(arranger.undoStack().depth()));
    std::optional<std::string> roundLabel;
    if (const auto& running = goal.get(); running && running->status == GoalState::Status::running)
        roundLabel = "目标第 " + std::to_string(running->turn) + " 轮 · 请求第 " + std::to_string(request.toolRound) +
                     " 步";
    // Taken before finishCard so that labelRoundCard can tell whether a card was added. Without
    // it, the label could land on an older card when the reply was empty.
    const size_t cardsBefore = messages.get().size();
    finishCard(request.cardID, request.displayContent, cardEdits, summary, request.totalTokens, request.msgID,
               request.reasoning, request.queryRound ? "已查看工程信息" : "已完成",
               items.empty() ? std::nullopt : std::optional<std::vector<AIChangeItem>>(std::move(items)),
               request.turnAnchors);
    // Comes after finishCard, which sets the change summary and would overwrite a label put there
    // earlier.
    if (roundLabel) labelRoundCard(request.cardID, cardsBefore, *roundLabel);
    // The memory and history are exported once the card is complete, and the observer hears of the
    // end last, when the turn's state has settled.
    if (memorySink) memorySink(exportMemory());
    if (historySink) historySink(exportHistory());
    if (turnLifecycleObserver) turnLifecycleObserver(TurnLifecyclePhase::ended);
}

// Keeps the depth and the push count because depth alone can repeat: after a turn at depth 5, an
// undo and a new edit bring the depth back to 5, but the push count has grown. Call it only when
// the turn really left its own step on top.
void AISession::noteTurnUndoStep(const std::string& msgID) {
    aiUndoDepths[msgID] = static_cast<int64_t>(arranger.undoStack().depth());
    aiUndoPushCounts[msgID] = arranger.undoPushCount();
}

AISession::TurnChanges AISession::turnChanges(const std::vector<AICommand>& applied) {
    TurnChanges changes;
    const Arrangement& arrangement = arranger.arrangement();
    const auto trackNames = ArrangementQuery::trackNameMap(arrangement.tracks, arrangement.audioTracks);
    const auto buses = busNames(arrangement);
    AIChangeSummary::EditNamings namings;
    // A command that changed nothing, such as a declared note target or a second set of the same
    // tempo, is neither listed nor counted.
    for (const AICommand& command : applied) {
        if (!AIToolCatalog::editsProject(command.action()) || command.changedNothing()) continue;
        // The key is the position the edit is about to take, so this has to run before the
        // push_back below. Commands skipped above take no position, which keeps keys and edits
        // aligned.
        if (const auto* naming = command.namingAsApplied())
            namings.emplace(static_cast<int64_t>(changes.edits.size()), *naming);
        changes.edits.push_back(editRecord(command));
    }
    if (!changes.edits.empty()) {
        lastFinalizeTags = annotationTags(changes.edits, arrangement, namings, annotationSummary);
        changes.summary = AIChangeSummary::build(changes.edits, trackNames, buses, lastFinalizeTags, namings);
    }
    changes.items = AIChangeSummary::buildItems(changes.edits, trackNames, buses, arrangement.timeSignatures,
                                                lastFinalizeTags, namings);
    // The tags belong to this set of edits alone. Left in place, they would attach to the same
    // positions in a later turn that has no edits to recompute them.
    lastFinalizeTags.clear();
    return changes;
}

// Fixes the track or bus name at the moment the command is applied, so that a later rename or
// removal in the same turn does not change what the card says. A command without a "track"
// parameter is returned as it came.
AICommand AISession::namedAsApplied(const AICommand& command) const {
    const Json* track = ai_value::find(command.params(), "track");
    if (!track) return command;
    const Arrangement& arrangement = arranger.arrangement();
    const auto reference = AIChangeSummary::trackRefValue(track);
    const auto trackID = reference ? ArrangementQuery::resolveAnyTrackID(*reference, arrangement.tracks,
                                                                         arrangement.audioTracks)
                                   : std::nullopt;
    std::vector<std::string> buses = busNames(arrangement);
    // A bus is found as the commands find it, its name in any letter case.
    if (!trackID && reference && arranger.busID(*reference)) buses.push_back(*reference);
    auto naming = std::make_shared<AIChangeSummary::Naming>(AIChangeSummary::namingFor(
        command.params(), ArrangementQuery::trackNameMap(arrangement.tracks, arrangement.audioTracks), buses, trackID));
    return command.withNamingAsApplied(std::move(naming));
}

AICommand AISession::namedAsStreamed(const AICommand& command, const std::string& callID) const {
    // Controller writes have their own map from call id to track, so the same call id is looked up
    // according to the action. A call bound to no track gives back the command unchanged.
    const std::map<std::string, std::string>& bound = command.action() == "writeCC" ? streaming.streamedCCTrackIDs
                                                                                    : streaming.streamedTrackIDs;
    const auto trackID = bound.find(callID);
    if (trackID == bound.end()) return command;
    const Arrangement& arrangement = arranger.arrangement();
    const auto index = ArrangementQuery::trackIndex(trackID->second, arrangement.tracks);
    auto naming = std::make_shared<AIChangeSummary::Naming>();
    naming->trackID = trackID->second;
    // The track the stream wrote to has since been removed. The name noted at binding time is
    // used, or its id if none was noted.
    if (!index) {
        const auto name = streaming.boundTrackNames.find(callID);
        naming->deletedTrack = name != streaming.boundTrackNames.end() ? name->second : trackID->second;
        return command.withNamingAsApplied(std::move(naming));
    }
    Json shown = command.params().is_object() ? command.params() : Json::object();
    // Only the copy used for naming is changed: its reference becomes the one that now leads to
    // the bound track, whatever the model wrote. The command's own parameters stay as they were.
    shown["track"] = ArrangementQuery::commandReference(arrangement.tracks[*index], arrangement.tracks);
    *naming = AIChangeSummary::namingFor(
        shown, ArrangementQuery::trackNameMap(arrangement.tracks, arrangement.audioTracks), {}, trackID->second);
    naming->reference = shown["track"].get<std::string>();
    return command.withNamingAsApplied(std::move(naming));
}

void AISession::showFailedTurnChanges(const std::vector<AICommand>& applied, const std::string& msgID,
                                      int64_t totalTokens, const std::string& streamed) {
    if (applied.empty() && streamed.empty()) return;
    // The failure left the edits in place as one undo step; its card lists them and undoes them.
    if (!applied.empty()) noteTurnUndoStep(msgID);
    TurnChanges changes = turnChanges(applied);
    // The card shows what the reply streamed; only a reply that showed nothing is named by its edits.
    std::optional<std::vector<Json>> edits;
    // The edits are handed over only when no text was streamed, because finishCard prefers an edit
    // count to the text and would hide the reply. The change items are passed in both cases.
    if (streamed.empty()) edits = std::move(changes.edits);
    std::optional<std::vector<AIChangeItem>> items;
    if (!changes.items.empty()) items = std::move(changes.items);
    finishCard(std::nullopt, streamed, edits, changes.summary, totalTokens, msgID, std::nullopt, std::nullopt,
               std::move(items), {});
}

// The label heads the card's change summary: the answer text stays the model's, and a round that
// changed nothing still shows which round and request it was.
void AISession::labelRoundCard(const std::optional<UUID>& cardID, size_t cardsBefore, const std::string& label) {
    std::vector<Card> cards = messages.get();
    Card* card = nullptr;
    if (cardID) {
        const auto found = std::find_if(cards.begin(), cards.end(), [&](const Card& c) { return c.id == *cardID; });
        if (found != cards.end()) card = &*found;
    }
    // Without a match by id, the last card is used only if the list has grown since cardsBefore,
    // which means the card was added by this round.
    if (!card && cards.size() > cardsBefore) card = &cards.back();
    if (!card) return;
    card->changeSummary = card->changeSummary ? label + "\n" + *card->changeSummary : label;
    willChange.send();
    messages.set(std::move(cards));
}

// Either fills an existing card in place or appends a new one. In both cases the thinking state,
// the live feeds and the tool status are reset first, so even an empty reply ends the busy
// display.
void AISession::finishCard(const std::optional<UUID>& cardID, const std::string& displayContent,
                           const std::optional<std::vector<Json>>& edits, const std::string& changeSummary,
                           int64_t totalTokens, const std::string& msgID,
                           const std::optional<std::string>& reasoningText,
                           const std::optional<std::string>& fallbackText,
                           const std::optional<std::vector<AIChangeItem>>& changeItems,
                           const std::vector<std::string>& turnAnchors) {
    isThinking.set(false);
    streamFeedSet(streamingFeed.text, "");
    streamFeedSet(streamingFeed.reasoning, "");
    toolStatus.set(std::nullopt);
    const std::string display = AIEditParser::stripInstructionTags(displayContent);
    const std::optional<std::string> summary = changeSummary.empty() ? std::nullopt
                                                                     : std::optional<std::string>(changeSummary);
    const std::optional<std::string> shownReasoning = reasoningText && !reasoningText->empty() ? reasoningText
                                                                                               : std::nullopt;
    std::vector<Card> cards = messages.get();
    if (cardID) {
        for (Card& card : cards) {
            if (card.id != *cardID) continue;
            // An existing card shows the reply, then the fallback, then a fixed text; the edits
            // argument plays no part here.
            card.text = !display.empty() ? display : fallbackText.value_or("已执行");
            card.changeSummary = summary;
            card.tokensUsed = totalTokens;
            card.reasoning = shownReasoning;
            card.changeItems = changeItems;
            card.turnAnchors = turnAnchors;
            willChange.send();
            messages.set(std::move(cards));
            return;
        }
    }
    Card card;
    // For a new card the first source that has something wins: the edits, the reply, the fallback.
    // Three edits give "已应用 3 项操作" even if the reply has text.
    if (edits && !edits->empty()) {
        card.text = "已应用 " + std::to_string(edits->size()) + " 项操作";
        card.changeSummary = summary;
    } else if (!display.empty()) {
        card.text = display;
        card.changeSummary = summary;
    } else if (fallbackText && !fallbackText->empty()) {
        card.text = *fallbackText;
    } else {
        // Nothing to show, so no card is added. A running goal only logs this, while outside a
        // goal the user sees an error. Failed turns can get here when every applied command
        // changed nothing, as they pass no fallback.
        if (const auto& running = goal.get(); running && running->status == GoalState::Status::running) {
            AIDebug::log("AI 返回了空响应（目标模式第 " + std::to_string(running->turn) + " 轮，下一轮自动重试）");
        } else {
            Logger::warn("[AI] 返回了空响应（非目标模式），历史消息数=" + std::to_string(chatHistory.size()) +
                         " 上下文≈" + std::to_string(contextTokensUsed.get()) + " tokens");
            errorMessage.set(L10n::shared().t("error.emptyAIResponse"));
        }
        return;
    }
    card.mode = mode.get();
    // Links the card to its undo entry: undo looks up the depth and push count under this id.
    card.msgID = msgID;
    card.tokensUsed = totalTokens;
    card.reasoning = shownReasoning;
    card.changeItems = changeItems;
    card.turnAnchors = turnAnchors;
    cards.push_back(std::move(card));
    willChange.send();
    messages.set(std::move(cards));
}

// Undoes a turn from its card, and only while that turn's step is still the newest. It then cuts
// the conversation back to the user message that led to the card and offers its text for editing
// again.
void AISession::undo(const UUID& cardID, const std::function<void(const std::string&)>& restoreInput) {
    std::vector<Card> cards = messages.get();
    size_t index = 0;
    while (index < cards.size() && cards[index].id != cardID) ++index;
    if (index == cards.size()) return;
    const std::string key = cards[index].msgID;
    const auto depth = aiUndoDepths.find(key);
    const auto pushes = aiUndoPushCounts.find(key);
    // The noted depth must equal the present one, and the push count too if one was noted. If
    // anything was pushed or undone since, the newest step is no longer this card's, and undoing
    // it would take back another change.
    const bool newest = depth != aiUndoDepths.end() &&
                        depth->second == static_cast<int64_t>(arranger.undoStack().depth()) &&
                        (pushes == aiUndoPushCounts.end() || pushes->second == arranger.undoPushCount()) &&
                        arranger.canUndo();
    if (!newest) {
        errorMessage.set(L10n::shared().t("error.undoSuperseded"));
        return;
    }
    arranger.undo();
    // Removing the entries makes a second undo for the same id fail the check above.
    aiUndoDepths.erase(key);
    aiUndoPushCounts.erase(key);
    size_t cut = index;
    // Walks back from the card to the nearest user card; the decrement in the condition lets the
    // unsigned index reach 0 without wrapping. With user cards at 0 and 2 and undo on card 4, the
    // text of card 2 is restored and cards 0 and 1 remain. If there is no user card before it, the
    // cut is at the card itself.
    for (size_t i = index + 1; i-- > 0;) {
        if (!cards[i].isUser) continue;
        if (restoreInput) restoreInput(cards[i].text);
        cut = i;
        break;
    }
    cards.erase(cards.begin() + static_cast<std::ptrdiff_t>(cut), cards.end());
    willChange.send();
    messages.set(std::move(cards));
    if (onSync) onSync();
}

// --- Ledger ---------------------------------------------------------------------------------------------

void AISession::appendThoughtUsageLedger(int64_t tokens) {
    // The count travels as plain text behind a marker, for example "[[thought]] 1200", so a reader
    // of the ledger can tell it from ordinary reminders.
    appendLedgerReminder("[[thought]] " + std::to_string(tokens));
}

void AISession::appendLedgerReminder(const std::string& text) {
    if (!eventLedger) return;
    // The reminder joins the turn that is still open at the end of the ledger. If none is open it
    // gets a fresh turn id, so it is not counted to a finished turn.
    const std::string turnId = eventLedger->openTurnAtTail().value_or(UUID::random().string());
    eventLedger->append(SessionEventKind::systemReminder, turnId, UUID::random().string(), std::nullopt,
                        sessionevents::SystemReminder{text});
}

}  // namespace qarn
