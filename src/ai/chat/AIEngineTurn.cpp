/*
 * Drives one assistant turn: it prepares an engine, runs it on a worker and decides from each
 * result whether to run again, pause for the user, wrap up or fail. run builds a TurnRun;
 * runTurnBody waits for the route configuration, calls setUp once and then loops over engineRun
 * and afterEngineRun. The engine's callbacks reach the session's published values through onMain,
 * which can drop updates of a superseded turn. The tool handlers and TurnRun share one
 * TurnToolHandlerContext, holding the applied commands and whatever waits for the user.
 */
#include "ai/chat/AIEngineTurn.h"

#include <atomic>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "ai/chat/AIMemoryStore.h"
#include "ai/chat/AIStreamingReportMailbox.h"
#include "ai/chat/AITaskContinuation.h"
#include "ai/chat/AITurnCompletionGuards.h"
#include "ai/engine/AIContextSummarizer.h"
#include "ai/engine/AIProviderFailure.h"
#include "ai/engine/QarnRelayConcurrencyGate.h"
#include "ai/tools/AIEditParser.h"
#include "ai/tools/AIToolCatalog.h"
#include "ai/tools/ExternalFileService.h"
#include "ai/tools/ToolUsageCounter.h"
#include "ai/transport/SSEStreamFold.h"
#include "arranger/Arranger.h"
#include "audio/mix/MixdownRequest.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "foundation/L10n.h"
#include "model/settings/AccountSession.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "platform/Unicode.h"

namespace qarn::AIEngineTurn {

namespace {

// Runs `work` on the main loop later with the session, if it still exists then and no newer turn
// than `generation` was launched meanwhile.
template <class Work>
void onMain(const std::weak_ptr<AISession>& weak, Work work, std::optional<int64_t> generation = std::nullopt) {
    // The closure holds a weak pointer, so a queued update does not keep a closed session alive.
    // Both checks run at delivery, not at posting, because a newer turn can be launched while the
    // closure waits. Without a generation the second check is skipped.
    MainLoop::post([weak, work = std::move(work), generation]() mutable {
        auto session = weak.lock();
        if (!session) return;
        if (generation && !session->isCurrentTurn(*generation)) return;
        work(*session);
    });
}

// Lets the session settle the project before each model request of the turn (the engine's
// reconnect retries and the guards' reruns included) goes out, and starts the request's text on a
// line of its own in the turn's streamed texts; a request sent again after its stream broke is
// marked as such there.
class RequestBoundaryBackend final : public AIEngineBackend {
public:
    RequestBoundaryBackend(std::shared_ptr<AIEngineBackend> inner, std::weak_ptr<AISession> session,
                           std::optional<int64_t> generation, std::vector<std::shared_ptr<AIStreamPublishBuffer>> texts,
                           std::string resendMarker, std::shared_ptr<std::atomic<bool>> overLimit)
        : inner_(std::move(inner)), session_(std::move(session)), generation_(generation), texts_(std::move(texts)),
          resendMarker_(std::move(resendMarker)), overLimit_(std::move(overLimit)) {}

    std::unique_ptr<AIEngineChunkStream> stream(const std::vector<AIEngineMessage>& messages,
                                                const std::vector<Json>& tools,
                                                const CancellationToken& token) override {
        // The closure captures this and must have run when invoke returns; posting it instead
        // would let the request go out before the session has settled.
        MainLoop::invoke([this] {
            auto session = session_.lock();
            if (session && (!generation_ || session->isCurrentTurn(*generation_))) session->beginModelRequest();
        });
        // The engine sends a request again only after the previous one broke.
        const bool resend = previousBroke_->exchange(false);
        // The exchange above cleared the flag, so one break marks one following request. Text and
        // reasoning get the same boundary.
        for (const auto& text : texts_) {
            if (resend) text->startResend(resendMarker_);
            else text->startRound();
        }
        // The wrapper shares the flag, so a break noticed while this stream is read is seen by the
        // next call of stream.
        return std::make_unique<WatchedStream>(inner_->stream(messages, tools, token), previousBroke_, overLimit_);
    }

private:
    // Notes whether the stream ended in a failure, and whether that was the reply's size limit.
    class WatchedStream final : public AIEngineChunkStream {
    public:
        WatchedStream(std::unique_ptr<AIEngineChunkStream> inner, std::shared_ptr<std::atomic<bool>> broke,
                      std::shared_ptr<std::atomic<bool>> overLimit)
            : inner_(std::move(inner)), broke_(std::move(broke)), overLimit_(std::move(overLimit)) {}
        std::optional<AIEngineChunk> next() override {
            if (!inner_) return std::nullopt;
            // Failures are noted and passed on unchanged. The size limit needs its own handler
            // before the general one, since failureExit reads overLimit to decide whether the
            // streamed text is kept. An orderly end sets neither flag.
            try {
                return inner_->next();
            } catch (const AIReplyTooLargeError&) {
                broke_->store(true);
                overLimit_->store(true);
                throw;
            } catch (...) {
                broke_->store(true);
                throw;
            }
        }

    private:
        std::unique_ptr<AIEngineChunkStream> inner_;
        std::shared_ptr<std::atomic<bool>> broke_;
        std::shared_ptr<std::atomic<bool>> overLimit_;
    };

    std::shared_ptr<AIEngineBackend> inner_;
    std::weak_ptr<AISession> session_;
    std::optional<int64_t> generation_;
    std::vector<std::shared_ptr<AIStreamPublishBuffer>> texts_;
    std::string resendMarker_;
    std::shared_ptr<std::atomic<bool>> overLimit_;
    std::shared_ptr<std::atomic<bool>> previousBroke_ = std::make_shared<std::atomic<bool>>(false);
};

void markStreaming(AISession& session) {
    // A delta delivered after the turn cleared its progress must not bring the progress back.
    if (!session.turnProgress) return;
    session.turnProgress->phase = AISession::AITurnProgress::Phase::streaming;
    session.turnProgress->lastDataAt = Date::now();
}

// A missing subcode and a value outside the enumerators both come out as unknown.
AccountSession::TokenInvalidReason invalidReason(const std::optional<AIAuthSubcode>& subcode) {
    if (!subcode) return AccountSession::TokenInvalidReason::unknown;
    switch (*subcode) {
        case AIAuthSubcode::noToken: return AccountSession::TokenInvalidReason::noToken;
        case AIAuthSubcode::badToken: return AccountSession::TokenInvalidReason::badToken;
        case AIAuthSubcode::tokenRevoked: return AccountSession::TokenInvalidReason::tokenRevoked;
        case AIAuthSubcode::loginExpired: return AccountSession::TokenInvalidReason::loginExpired;
    }
    return AccountSession::TokenInvalidReason::unknown;
}

void appendMarker(const std::shared_ptr<AITurnEventLedger>& ledger, const std::string& text) {
    if (!ledger) return;
    // The marker joins the turn still open at the ledger's tail; without one it gets a turn id of
    // its own.
    const std::string turnId = ledger->openTurnAtTail().value_or(UUID::random().string());
    ledger->append(SessionEventKind::systemReminder, turnId, UUID::random().string(), std::nullopt,
                   sessionevents::SystemReminder{text});
}

}  // namespace

std::string leadingCharacters(const std::string& text, size_t count) {
    // Counts characters rather than bytes, so Chinese text is not cut inside a UTF-8 sequence. A
    // text shorter than the count comes back whole.
    const auto characters = unicode::characters(text);
    std::string head;
    for (size_t i = 0; i < characters.size() && i < count; ++i) head += characters[i];
    return head;
}

AIRetryPolicy retryPolicy() { return AIRetryPolicy(4, 1, 2.0, 60.0, 60.0, 30.0); }

AICompactionConfig compactionConfig(int64_t windowTokens) {
    AICompactionConfig config;
    config.windowTokens = windowTokens;
    // For a window of 65536 the two ratios come to about 47186 and 52429 tokens; the micro ratio
    // stays below the automatic one.
    config.microWindowRatio = 0.72;
    config.autoWindowRatio = 0.8;
    config.microKeepToolGroups = 5;
    config.autoKeepRounds = 6;
    config.microMinSavingsTokens = 256;
    config.summaryMaxTokens = 600;
    config.reactiveFailureFuse = 3;
    return config;
}

AIEngineSessionConfig sessionConfig(const std::set<std::string, std::less<>>& whitelist, bool useTools) {
    AIEngineSessionConfig config;
    config.profile = AIEngineProfile{"assistant", "AI 编曲助手", {whitelist.begin(), whitelist.end()}, ""};
    // Without tools this list stays empty, although the profile above still names the whitelist.
    std::vector<Json> tools;
    if (useTools)
        for (const Json& tool : AIToolCatalog::toolsJSON(whitelist)) tools.push_back(tool);
    config.hostTools = std::move(tools);
    config.toolSoftReminderLimit = AIEngineSessionConfig::toolSoftReminderLimitFromEnv();
    config.circuitBreakerToolRounds = 3;
    config.schedulerReadLaneLimit = 4;
    return config;
}

std::optional<std::string> downgradedTier(const std::string& effort) {
    // The three tiers above high fall together, so repeated calls starting from "ultra" give
    // "high", then "medium", then nothing. An absent result means there is no lower tier, not that
    // something failed.
    if (effort == "max" || effort == "xhigh" || effort == "ultra") return "high";
    if (effort == "high") return "medium";
    return std::nullopt;
}

AIEngineStreamBackend::Config backendConfig(AISession& session, const AISupplyAssembly::Destination& destination,
                                            const AIEngineModelCapability& capability,
                                            std::shared_ptr<LockedBox<std::optional<std::string>>> effortOverride,
                                            std::optional<int64_t> generation) {
    // A reference into the store: what the config or a callback needs later is copied out of it
    // here.
    const AppSettings& settings = session.settingsStore.settings();
    AIEngineStreamBackend::Config config(destination.endpoint, destination.apiKey,
                                         session.isQarnSupply() ? AISession::relayDefaultModel : settings.aiModel);
    config.extraHeaders = destination.extraHeaders;
    config.officialRelay = destination.isOfficialRelay;
    config.maxTokens = session.maxResponseTokens();
    config.reasoning = settings.aiReasoning;
    config.reasoningEffortOverride = settings.aiReasoningEffort;
    // Reads the shared box at each call instead of copying its value, so a tier lowered through
    // downgradeEffort reaches the requests that follow in the same turn.
    config.reasoningEffortOverrideProvider = [effortOverride] {
        return effortOverride->withLock([](const std::optional<std::string>& value) { return value; });
    };
    config.capability = capability;
    const std::weak_ptr<AISession> weak = session.weak_from_this();
    config.onActualModel = [weak, generation](const std::string& name) {
        onMain(
            weak, [name](AISession& s) { s.applyActualModel(name); }, generation);
    };
    // The context figure is replaced while the turn's totals add up: requests with 1000 and 1500
    // prompt tokens leave 1500 in use and 2500 on the turn.
    config.onUsage = [weak, generation](int64_t prompt, int64_t completion) {
        onMain(
            weak,
            [prompt, completion](AISession& s) {
                s.contextTokensUsed.set(prompt);
                s.turnPromptTokens += prompt;
                s.turnCompletionTokens += completion;
            },
            generation);
    };
    config.onCacheUsage = [weak, generation](int64_t hit, int64_t miss) {
        onMain(
            weak, [hit, miss](AISession& s) { s.recordCacheUsage(hit, miss); }, generation);
    };
    config.onToolCallProgress =
        [weak, generation, mailbox = std::make_shared<AIStreamingReportMailbox>()](const AIService::AIToolCall& call) {
            // Only an offer answered with true posts a task, and that task handles whatever the
            // mailbox then holds, so one post can carry several reports.
            if (!mailbox->offer(call)) return;
            onMain(
                weak,
                [mailbox](AISession& s) {
                    for (const AIService::AIToolCall& report : mailbox->take()) s.handleStreamingToolCall(report);
                },
                generation);
        };
    if (destination.isOfficialRelay) {
        config.onQarnUsage = [weak](const QarnUsageEvent& event) {
            if (!event.reasoningTokens || *event.reasoningTokens <= 0) return;
            // No generation is passed, so these tokens are booked even after a newer turn was
            // launched, as long as the session exists.
            onMain(weak, [tokens = *event.reasoningTokens](AISession& s) { s.appendThoughtUsageLedger(tokens); });
        };
        config.relayGate = QarnRelayConcurrencyGate::shared();
        config.onFailureClassified = [weak](const AIProviderFailure& failure) {
            // Other failures leave the account alone. As with the usage above, a newer turn does
            // not suppress the report, because the account's state does not belong to one turn.
            if (failure.code != AIProviderFailureCode::auth) return;
            const auto reason = invalidReason(failure.authSubcode);
            onMain(weak, [reason](AISession& s) {
                if (const auto& account = s.settingsStore.accountSession()) account->handleUnauthorized(reason);
            });
        };
    }
    return config;
}

std::optional<std::string> handleOffMainTool(const std::string& name, const Json& args,
                                             const WebFetchSession& webSession) {
    // Arguments come from the model, so a missing key, another type or a value that is no object
    // yields an empty string. The contains test must come before the lookup: indexing a const Json
    // with a missing key is undefined.
    auto text = [&](const char* key) {
        return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                               : std::string();
    };
    if (name == "searchWeb") {
        // A failed search becomes an answer the model can read; the exception does not reach the
        // engine.
        try {
            return WebFetchService::searchWeb(text("query"), 8, webSession);
        } catch (const std::exception& error) {
            return std::string("错误：") + error.what();
        }
    }
    if (name == "fetchURL") {
        const std::string url = text("url");
        // An argument without a scheme separator is answered here and does not start a fetch.
        if (url.empty() || url.find("://") == std::string::npos) return std::string("缺少 url");
        try {
            return WebFetchService::fetchURL(url, 2000000, webSession);
        } catch (const std::exception& error) {
            return std::string("错误：") + error.what();
        }
    }
    if (name == "readExternalFile") {
        std::optional<int64_t> maxBytes;
        if (args.is_object() && args.contains("maxBytes") && args["maxBytes"].is_number()) {
            const double value = args["maxBytes"].get<double>();
            // Converting a double outside the range of int64_t is undefined, and 9.2e18 lies just
            // below its maximum. NaN fails both comparisons, so it leaves the limit unset too. A
            // fraction is cut: 12.7 becomes 12.
            if (value >= -9.2e18 && value <= 9.2e18) maxBytes = static_cast<int64_t>(value);
        }
        return ExternalFileService::readExternalFile(text("path"), maxBytes);
    }
    // An absent answer says the tool is none of the three handled here; a failure of one of those
    // is a text instead.
    return std::nullopt;
}

namespace {

// After a tool's answer: a question, held call or plan left pending, or a completed goal, stops
// the engine.
void abortIfPausing(AISession& session, const TurnToolHandlerContext& ctx) {
    auto engine = session.activeEngineSession.lock();
    if (!engine) return;
    const auto& goal = session.goal.get();
    const bool goalComplete = goal && goal->status == AISession::GoalState::Status::complete;
    // This abort makes the run end as aborted. afterEngineRun then reads the same pending fields
    // and the goal to tell a pause or a completed goal from a cancel.
    if (ctx.pendingClarification || ctx.pendingHighRisk || ctx.pendingPlanDoc || goalComplete)
        engine->steering().requestAbort();
}

}  // namespace

std::string handleTool(const std::weak_ptr<AISession>& weak, bool isAuto, TurnToolHandlerContext& ctx,
                       const std::string& name, const Json& args, const std::optional<std::string>& callID) {
    const auto session = weak.lock();
    if (!session) return "错误：会话已释放";
    // The call must come first, since it is what fills the context that abortIfPausing inspects.
    // The answer is returned even when an abort was requested.
    std::string answer = handleEngineToolCall(*session, name, args, callID, isAuto, ctx);
    abortIfPausing(*session, ctx);
    return answer;
}

bool startAnalyzeMix(const std::weak_ptr<AISession>& weak, const std::shared_ptr<TurnToolHandlerContext>& ctx,
                     const Json& args, std::function<void(std::string)> done) {
    const auto session = weak.lock();
    if (!session) {
        // True means the call has been taken over and its answer goes through done, so a released
        // session has to answer here as well.
        done("错误：会话已释放");
        return true;
    }
    // The abort is requested before the answer is handed over; the other way round, the engine
    // could start another round before it learns of the pause.
    auto finish = [weak, ctx, done](std::string text) {
        if (auto alive = weak.lock()) abortIfPausing(*alive, *ctx);
        done(std::move(text));
    };
    // Locks the session again because the tool may build the request after this function has
    // returned. The exception is the only way to report a session gone by then, as the result must
    // be a request.
    auto makeRequest = [weak] {
        auto alive = weak.lock();
        if (!alive) throw std::runtime_error("会话已释放");
        return alive->makeAnalysisMixdownRequest();
    };
    session->mixAnalysisTool->analyze(args, session->arranger.arrangement(), makeRequest, finish);
    return true;
}

EngineTurnSetup setUp(AISession& session, const EngineTurnRequest& request, std::function<double()> clock) {
    // runTurnBody has already set this before its wait; repeating it changes nothing and covers a
    // direct call of setUp.
    session.turnDispatchStarted->withLock([](bool& started) { started = true; });
    const AppSettings settings = session.settingsStore.settings();
    EngineTurnSetup turn;
    turn.supplyMode = settings.aiSupplyMode;
    const AISupplyAssembly::Destination destination = session.makeRequestDestination();
    turn.officialRelay = destination.isOfficialRelay;
    turn.keyless = destination.apiKey.empty();
    // One box for two users: the backend's effort provider reads it and downgradeEffort below
    // lowers it.
    turn.effortOverride = std::make_shared<LockedBox<std::optional<std::string>>>(settings.aiReasoningEffort);
    // The usage callbacks only add, so the totals must start at zero here; otherwise the previous
    // turn's tokens would count again.
    session.turnPromptTokens = 0;
    session.turnCompletionTokens = 0;

    AIEngineStreamBackend::Config config = backendConfig(session, destination, request.capability, turn.effortOverride,
                                                         request.generation);
    // The reply's size limit holds for all its requests together: its rounds, the guards' reruns,
    // the continuations and the rebuild after an overflow. An answer to a pause starts a new reply.
    config.replyTally = std::make_shared<AIService::ReplyByteTally>();
    auto streamBackend = std::make_shared<AIEngineStreamBackend>(std::move(config));
    // An engine provider wins over the plain stream provider, which has to be wrapped first. With
    // neither set, the backend is left as constructed.
    if (session.engineStreamProvider) streamBackend->setProvider(session.engineStreamProvider);
    else if (session.streamProvider) streamBackend->setProvider(AISession::wrapStreamProvider(session.streamProvider));
    turn.contentBuffer = std::make_shared<AIStreamPublishBuffer>(clock);
    turn.reasoningBuffer = std::make_shared<AIStreamPublishBuffer>(clock);
    // The buffers given here are the ones onChunk and onReasoning append to, so the round
    // boundaries fall between the texts of successive requests.
    auto backend = std::make_shared<RequestBoundaryBackend>(
        streamBackend, session.weak_from_this(), request.generation,
        std::vector<std::shared_ptr<AIStreamPublishBuffer>>{turn.contentBuffer, turn.reasoningBuffer},
        L10n::shared().t(resendMarkerKey), turn.overLimit);

    const std::weak_ptr<AISession> weak = session.weak_from_this();
    turn.adapter = std::make_shared<AIHostAdapter>(session.settingsStore, session.arranger);
    turn.toolContext = std::make_shared<TurnToolHandlerContext>();
    turn.adapter->toolHandler = [weak, isAuto = request.isAuto, ctx = turn.toolContext, stop = request.cancelToken](
                                    const std::string& name, const Json& args,
                                    const std::optional<std::string>& callID) {
        // Checked before anything else, so a call that arrives after the stop no longer edits the
        // project.
        if (stop && stop->isCancelled()) return std::string(stoppedTurnAnswer);
        return handleTool(weak, isAuto, *ctx, name, args, callID);
    };
    turn.adapter->deferredHandler = [weak, ctx = turn.toolContext, stop = request.cancelToken](
                                        const std::string& name, const Json& args,
                                        std::function<void(std::string)> done) {
        // False declines the call; only the mix analysis answers later through done.
        if (name != "analyzeMix") return false;
        // A stopped turn still has to call done, because returning true promises an answer.
        if (stop && stop->isCancelled()) {
            done(stoppedTurnAnswer);
            return true;
        }
        return startAnalyzeMix(weak, ctx, args, std::move(done));
    };
    // Captures neither the session nor the context, so nothing owned by the main loop is touched
    // from another thread.
    turn.adapter->offMainHandler = [](const std::string& name, const Json& args) {
        return handleOffMainTool(name, args, WebFetchSession::standard());
    };

    std::set<std::string, std::less<>> whitelist;
    // An absent whitelist offers all tools, while one that is present but empty offers none.
    if (request.toolWhitelist) whitelist.insert(request.toolWhitelist->begin(), request.toolWhitelist->end());
    else whitelist = AIToolCatalog::allToolNames();
    session.activeToolWhitelist = std::set<std::string>(whitelist.begin(), whitelist.end());

    const std::string sessionId = session.eventLedger ? session.eventLedger->sessionId() : UUID::random().string();
    auto engine = AIEngineSession::create(backend, sessionConfig(whitelist, request.useTools), session.eventTraceId,
                                          sessionId, session.eventLedger);
    engine->hostToolExecutor = turn.adapter;
    if (std::getenv("QARN_DEBUG_AI_TRACE")) {
        try {
            engine->turnTraceLog = std::make_shared<AITurnTraceLog>(AppPaths::logsRoot() / "ai-turn-trace.jsonl");
        } catch (const std::exception&) {
            // Tracing stays off.
        }
    }
    // The engine and the compaction policy share this meter, and the engine and the summarizer
    // share the usage ledger, so each pair works on the same figures.
    auto meter = std::make_shared<AIContextTokenMeter>();
    auto usage = std::make_shared<AIUsageLedger>();
    engine->tokenMeter = meter;
    const std::string model = session.displayModelName();
    auto compaction = std::make_shared<AIContextCompactionPolicy>(
        compactionConfig(session.contextTokenLimit()), std::make_shared<AIContextSummarizer>(backend, usage, model),
        meter);
    // Holds the ledger itself and not the session, so the marker can be written from wherever the
    // policy calls back; appendMarker ignores an absent ledger.
    compaction->onAutoSummaryStarted = [ledger = session.eventLedger] {
        appendMarker(ledger, "[[marker]] compact running");
    };
    compaction->onAutoSummaryFailed = [ledger = session.eventLedger] {
        appendMarker(ledger, "[[marker]] compact failed");
    };
    engine->compactionPolicy = compaction;
    engine->usageLedger = usage;
    engine->resultArtifactStore = std::make_shared<AITempFileResultArtifactStore>();
    engine->retryPolicy = retryPolicy();
    // The facts are fixed at set-up: a later downgrade of the effort changes the box but not what
    // is reported here.
    engine->turnFactsProvider = [facts = TurnFacts{model, settings.aiReasoningEffort}] { return facts; };
    session.activeEngineSession = engine;

    std::vector<AIEngineMessage> history;
    for (const AIService::Message& message : request.msgs) history.push_back(engineMessage(message));
    engine->restoreHistory(std::move(history));
    // Reminders are appended after restoreHistory so that they follow the restored messages.
    if (AITaskContinuation::isLongTaskPrompt(request.message)) {
        engine->appendInternalReminder(longTaskReminder);
        AIDebug::log("TD-1616 长任务提示注入（意图命中：" + leadingCharacters(request.message, 24) + "）");
    }
    if (request.continuationReminder) {
        engine->appendInternalReminder(*request.continuationReminder);
        AIDebug::log("TD-1620 继续按钮重入注入隐藏续轮提醒（fillIn 见 resume 记录）");
    }
    // A resumed turn goes on with the state of its paused part, which keeps the edits of both
    // parts in one undo unit.
    turn.turnState = request.resumedTurnState ? *request.resumedTurnState : session.ensureAITurn();

    session.isThinking.set(true);
    session.lastTurnFailureNotice.set(std::nullopt);
    // Read and cleared in one step, so the flag describes this turn only and is not inherited by
    // the next.
    turn.fromTopBar = std::exchange(session.pendingTopBarInitiation, false);
    session.streamFeedSet(session.streamingFeed.text, "");
    // Both feeds are emptied before the first delta can arrive; onTool also compares sizes with
    // the shown text and would otherwise measure against the previous reply.
    session.streamFeedSet(session.streamingFeed.reasoning, "");
    const Date now = Date::now();
    session.turnProgress = AISession::AITurnProgress{AISession::AITurnProgress::Phase::thinking, 0, now, now,
                                                     std::nullopt};
    if (AISession::turnLifecycleObserver) AISession::turnLifecycleObserver(AISession::TurnLifecyclePhase::started);

    auto firstDelta = std::make_shared<LockedBox<bool>>(false);
    const std::optional<int64_t> generation = request.generation;
    engine->onChunk = [weak, buffer = turn.contentBuffer, firstDelta, generation](const std::string& delta) {
        // The exchange returns the old value, so only the first delta of the turn is logged,
        // reruns included.
        if (!firstDelta->withLock([](bool& seen) { return std::exchange(seen, true); }))
            AIDebug::log("P2B 发送时序｜⑤首个正文 delta 到达");
        // Raw deltas are forwarded one by one, before the throttle and without the generation
        // check that guards the published feed.
        if (auto s = weak.lock()) s->forwardRawStream({AISession::RawStreamDelta::Kind::content, delta});
        // The buffer takes in each delta but returns text only when the throttle lets it through.
        // That text replaces the feed, so a delta held back appears with a later one, or through
        // the snapshots in onTool, prepareFinalize and failureExit.
        if (auto text = buffer->append(delta, AIStreamPublishBuffer::contentThrottle))
            onMain(
                weak,
                [text = std::move(*text)](AISession& s) {
                    s.isThinking.set(false);
                    // Tags are stripped from the accumulated text and not from single deltas,
                    // since a tag can be split between two of them.
                    s.streamFeedSet(s.streamingFeed.text, AIEditParser::stripInstructionTags(text));
                    markStreaming(s);
                },
                generation);
    };
    engine->onReasoning = [weak, buffer = turn.reasoningBuffer, generation](const std::string& delta) {
        if (auto s = weak.lock()) s->forwardRawStream({AISession::RawStreamDelta::Kind::reasoning, delta});
        if (auto text = buffer->append(delta, AIStreamPublishBuffer::reasoningThrottle))
            onMain(
                weak,
                [text = std::move(*text)](AISession& s) {
                    s.streamFeedSet(s.streamingFeed.reasoning, text);
                    markStreaming(s);
                },
                generation);
    };
    engine->onTool = [weak, buffer = turn.contentBuffer, generation](const AIEngineToolEvent& event) {
        // The round's text is complete when its tools run: it is shown whole before they do.
        onMain(
            weak,
            [name = event.name, text = buffer->snapshot()](AISession& s) {
                // Publishes only a snapshot longer than what is shown, so the text on screen is
                // not replaced by a shorter one.
                if (!text.empty() && text.size() > s.streamingFeed.text.get().size())
                    s.streamFeedSet(s.streamingFeed.text, AIEditParser::stripInstructionTags(text));
                s.isThinking.set(true);
                s.toolStatus.set("正在执行 " + name + "…");
                // The status line above is set in any case, but a turn without a progress record
                // has no step to count.
                if (!s.turnProgress) return;
                s.turnProgress->phase = AISession::AITurnProgress::Phase::tool;
                s.turnProgress->step += 1;
                s.turnProgress->lastDataAt = Date::now();
                s.turnProgress->toolName = name;
            },
            generation);
    };

    // Lowering the effort applies only to the official relay with reasoning enabled; for other
    // supplies downgradeEffort answers with nothing.
    const bool relayThinking = destination.isOfficialRelay && settings.aiReasoning == "enabled";
    turn.downgradeEffort = [relayThinking, box = turn.effortOverride]() -> std::optional<std::string> {
        if (!relayThinking) return std::nullopt;
        // Reading and lowering happen under one lock, so the backend's provider cannot see a
        // half-made change. At the lowest step the box keeps its value and the absent result tells
        // that no tier is left.
        return box->withLock([](std::optional<std::string>& effort) -> std::optional<std::string> {
            if (!effort) return std::nullopt;
            auto lower = downgradedTier(*effort);
            if (lower) effort = lower;
            return lower;
        });
    };
    // One-shot like the flag above: afterQuietEnd uses it to insist on an edit after the user has
    // confirmed, and the next turn must not inherit that.
    turn.confirmedTurn = std::exchange(session.pendingSameTurnExecution, false);
    engine->roundPolicy.onToolUsage = [](const std::string& name, bool rejected) {
        auto counter = ToolUsageCounter::shared();
        counter->record(name);
        if (rejected) counter->recordRejected(name);
    };

    // Taken before the run; rebuildAfterOverflow uses its first message as the head of the rebuilt
    // history.
    turn.historySnapshot = engine->historyMessages();
    turn.turnId = std::exchange(session.pendingUserTurnId, std::nullopt);
    // newMessages treats everything in the engine's history from this index on as added by the
    // turn.
    turn.messageCount = request.msgs.size();
    turn.engine = std::move(engine);
    return turn;
}

namespace {

constexpr double routeConfigWaitSeconds = 1.2;
constexpr double routeConfigWaitStep = 0.1;
constexpr int64_t continuationLimit = 2;
constexpr const char* sameTurnReminder = "（用户已确认/作答：请在本回合内直接执行编辑，禁止只查询后停轮。）";

bool routeConfigHeld(const AISession& session) {
    const auto& account = session.settingsStore.accountSession();
    return account && account->aiRouteConfig().has_value();
}

// Waits briefly for the official relay's route configuration, once per session. A cancelled
// turn stops waiting: the outcome is the same as at the deadline.
Task<void> waitForRouteConfig(std::shared_ptr<AISession> session, CancellationToken token) {
    if (session->settingsStore.settings().aiSupplyMode != AISupplyMode::qarn) co_return;
    // Set before the wait and not cleared in this code, so a session whose configuration does not
    // arrive is held up once and not at each turn.
    if (routeConfigHeld(*session) || session->routeConfigRetryStarted) co_return;
    session->routeConfigRetryStarted = true;
    if (const auto& account = session->settingsStore.accountSession())
        account->retryRouteConfigIfNeeded(false, 2, nullptr);
    // With a step of 0.1 s the deadline allows about twelve polls. The time comes from TaskClock,
    // the clock of the tasks, and not from the wall clock.
    const double deadline = TaskClock::current().now() + routeConfigWaitSeconds;
    while (!routeConfigHeld(*session) && TaskClock::current().now() < deadline && !token.isCancelled())
        co_await sleepFor(routeConfigWaitStep, token);
}

std::string wireName(TurnTermination termination) { return toString(termination); }

// The messages the engine added after the first `count`, as chat messages.
std::vector<AIService::Message> newMessages(AIEngineSession& engine, size_t count, bool filter) {
    std::vector<AIService::Message> added;
    const std::vector<AIEngineMessage> history = engine.historyMessages();
    // A history shorter than count gives an empty list. With the filter on, messages pass through
    // dropMalformedToolCalls first: prepareFinalize asks for that, afterPause does not.
    for (size_t i = count; i < history.size(); ++i) {
        AIService::Message message = serviceMessage(history[i]);
        added.push_back(filter ? dropMalformedToolCalls(message) : std::move(message));
    }
    return added;
}

void clearEngineIfOurs(AISession& session, const std::shared_ptr<AIEngineSession>& engine) {
    // A newer turn may have put its own engine here by now; clearing it without the comparison
    // would cut that turn off from its engine.
    if (session.activeEngineSession.lock() == engine) session.activeEngineSession.reset();
}

// A newer turn was launched: this one closes the undo unit it still holds and leaves every
// published value to the newer turn.
EngineTurnOutcome staleExit(AISession& session, const std::shared_ptr<AISession::RunningTurn>& record,
                            const std::shared_ptr<AIEngineSession>& engine) {
    // An empty openUnit means that a pause or an exit has already dealt with the unit. Otherwise
    // the commands of an earlier, paused part come first and those of this run after them, in the
    // order they were applied.
    if (record->openUnit) {
        std::vector<AICommand> applied = record->openUnit->appliedCommands;
        applied.insert(applied.end(), record->toolContext->appliedCommands.begin(),
                       record->toolContext->appliedCommands.end());
        session.finishCancelledTurn(*record->openUnit, applied);
        // Equal depths show that the active turn still refers to this unit; with another depth it
        // belongs to the newer turn and stays.
        if (session.streaming.activeAITurn && session.streaming.activeAITurn->preDepth == record->openUnit->preDepth)
            session.clearActiveAITurn("superseded");
        record->openUnit.reset();
    }
    clearEngineIfOurs(session, engine);
    if (session.runningTurn == record) session.runningTurn.reset();
    return EngineTurnOutcome::finished;
}

// One turn's working state and its decisions, kept out of the coroutine frame: the frame only
// awaits, everything between the awaits is plain code.
class TurnRun {
public:
    // Only rerun keeps the loop in runTurnBody going; every other value ends it.
    enum class Next { rerun, pauseForClarification, pauseForHighRisk, pauseForPlan, finalize, finished };

    TurnRun(std::shared_ptr<AISession> session, EngineTurnRequest request, CancellationToken token,
            std::function<double()> clock)
        : session_(std::move(session)), request_(std::move(request)), token_(std::move(token)),
          clock_(std::move(clock)) {}

    void setUp() {
        // The token must be in the request before the set-up, because the tool handlers copy it
        // from there for their stop check.
        request_.cancelToken = token_;
        turn_ = AIEngineTurn::setUp(*session_, request_, std::move(clock_));
        engine_ = turn_.engine;
        // The record lets code outside this run see what the turn still holds. openUnit stays
        // filled until some ending has taken charge of the undo unit.
        record_ = std::make_shared<AISession::RunningTurn>();
        record_->generation = request_.generation.value_or(session_->streamTaskGeneration);
        record_->token = token_;
        record_->openUnit = turn_.turnState;
        record_->toolContext = turn_.toolContext;
        session_->runningTurn = record_;
        messageCount_ = turn_.messageCount;
        // Cancelling turns into an abort of the engine, which ends the run as aborted and leads to
        // cancelExit when nothing is pending. The weak pointer keeps the registration from
        // extending the engine's life.
        abortRegistration_ = token_.onCancel([weakEngine = std::weak_ptr<AIEngineSession>(engine_)] {
            if (auto alive = weakEngine.lock()) alive->steering().requestAbort();
        });
    }

    // The engine run on a worker thread.
    std::function<TurnResult()> engineRun() const {
        // Everything is captured by value, so the worker does not touch TurnRun, whose members
        // belong to the code between the awaits.
        return [engine = engine_, turnId = turn_.turnId, token = token_] { return engine->runTurn(turnId, token); };
    }

    Next afterEngineRun(TurnResult result) {
        result_ = std::move(result);
        // Must come before all other decisions: a superseded turn may still close its own undo
        // unit but must not publish, count or continue. Without a generation this check does not
        // apply.
        if (request_.generation && !session_->isCurrentTurn(*request_.generation)) {
            staleExit(*session_, record_, engine_);
            return Next::finished;
        }
        // The engine reports each run separately, so rounds and calls are summed over reruns;
        // showsProgress and the wrap-up need the whole turn.
        totalRounds_ += result_.rounds;
        totalToolCalls_ += result_.toolCallCount;
        if (!result_.turnId.empty()) turnIds_.push_back(result_.turnId);
        if (result_.termination == TurnTermination::circuitBroken ||
            result_.termination == TurnTermination::unrecoverableError) {
            // A context overflow gets one rebuild and one more run. rebuildAfterOverflow clears
            // the flag, so a second overflow ends in failureExit instead of looping.
            if (overflowRetryAvailable_ && result_.failureCode == AIProviderFailureCode::contextExceeded) {
                rebuildAfterOverflow();
                return Next::rerun;
            }
            failureExit();
            return Next::finished;
        }
        if (result_.termination == TurnTermination::aborted) {
            // The order decides when several things are pending: a question goes before a held
            // call and that before a plan. An abort with none of them and no completed goal is a
            // cancel.
            if (ctx().pendingClarification) return Next::pauseForClarification;
            if (ctx().pendingHighRisk) return Next::pauseForHighRisk;
            if (ctx().pendingPlanDoc) return Next::pauseForPlan;
            const auto& goal = session_->goal.get();
            if (goal && goal->status == AISession::GoalState::Status::complete) return prepareFinalize();
            cancelExit();
            return Next::finished;
        }
        return afterQuietEnd();
    }

    AIClarificationRequest takeClarification() {
        // Moving out of an optional leaves it engaged, so the reset is needed to keep the same
        // question from being found again.
        AIClarificationRequest question = std::move(*ctx().pendingClarification);
        ctx().pendingClarification.reset();
        return question;
    }
    AISession::ClarificationResumeContext clarificationResume() {
        return {request_.isAuto, request_.message,       request_.msgID,
                unitState(),     request_.toolWhitelist, request_.onFinished};
    }
    AISession::PendingToolCall takeHeldCall() {
        TurnToolHandlerContext::HeldCall held = std::move(*ctx().pendingHighRisk);
        ctx().pendingHighRisk.reset();
        // Kept before the id is moved away on the next line; afterPause needs it to leave out the
        // held call's provisional answer.
        heldCallID_ = held.id;
        return {std::move(held.id), std::move(held.call)};
    }
    AISession::PlanDocument takePlan() {
        // A text that does not parse as a plan still pauses the turn, with an empty document.
        AISession::PlanDocument document =
            AISession::PlanDocument::parse(*ctx().pendingPlanDoc).value_or(AISession::PlanDocument{});
        ctx().pendingPlanDoc.reset();
        return document;
    }
    AISession::PlanResumeContext planResume() {
        return {request_.message, request_.msgID, unitState(), request_.toolWhitelist, request_.onFinished};
    }
    const std::string& msgID() const { return request_.msgID; }

    void afterPause() {
        turn_.guards.didPause = true;
        for (AIService::Message& message : newMessages(*engine_, messageCount_, false)) {
            // The held call's answer comes with the user's decision; a second one would pair the
            // call with two results.
            if (heldCallID_ && message.role == "tool" && message.toolCallID == *heldCallID_) continue;
            session_->chatHistory.push_back(std::move(message));
        }
        ++session_->chatHistoryRevision;
        session_->turnProgress.reset();
        // The unit stays open for the resumed turn.
        record_->openUnit.reset();
        leave();
    }

    AISession::FinalizeRequest finalizeRequest() const { return finalize_; }

    void afterFinalize() {
        // The record is released only after the drain. Should the drain have put a newer turn in
        // its place, the identity checks in leave keep that one.
        session_->autoDrainSteerQueue();
        leave();
    }

private:
    TurnToolHandlerContext& ctx() { return *turn_.toolContext; }

    // The unit's commands: those of the paused part of a resumed turn, then this call's.
    AISession::AITurnState unitState() {
        // Works on a copy, so repeated calls do not add the commands twice: two from the paused
        // part and three from this run give five each time.
        AISession::AITurnState state = turn_.turnState;
        state.appliedCommands.insert(state.appliedCommands.end(), ctx().appliedCommands.begin(),
                                     ctx().appliedCommands.end());
        return state;
    }
    // Three tool calls across all reruns, or a single applied edit, count as progress; one or two
    // queries alone do not.
    bool showsProgress() { return totalToolCalls_ > 2 || !ctx().appliedCommands.empty(); }

    void leave() {
        clearEngineIfOurs(*session_, engine_);
        if (session_->runningTurn == record_) session_->runningTurn.reset();
    }

    void rebuildAfterOverflow() {
        // Pruning has to come before the chat history is copied below, otherwise the same
        // oversized history would be sent again.
        session_->pruneHistoryIfNeeded();
        std::vector<AIEngineMessage> rebuilt;
        // Only the first message of the old history is carried over; the rest comes from the
        // pruned chat history, with the skill message between them.
        if (!turn_.historySnapshot.empty()) rebuilt.push_back(turn_.historySnapshot.front());
        if (auto skill = session_->appliedSkillMessage()) rebuilt.push_back(engineMessage(*skill));
        for (const AIService::Message& message : session_->chatHistory) rebuilt.push_back(engineMessage(message));
        // The summary is merged into the first message instead of being added as another one. That
        // message is replaced by a new system message holding only the joined text, and an empty
        // list has no place for it.
        if (session_->conversationSummary && !session_->conversationSummary->empty() && !rebuilt.empty()) {
            AIEngineMessage first;
            first.role = "system";
            first.content = rebuilt.front().content.value_or("") + "\n\n" + *session_->conversationSummary;
            rebuilt.front() = std::move(first);
        }
        engine_->restoreHistory(rebuilt);
        overflowRetryAvailable_ = false;
        // The rebuilt history has another length, so the mark must move with it; the old one would
        // make newMessages skip or repeat messages.
        messageCount_ = engine_->historyMessages().size();
    }

    void failureExit() {
        AISession& session = *session_;
        const std::string text = result_.errorMessage
                                     ? *result_.errorMessage
                                     : L10n::shared().t(
                                           "error.turnTerminated",
                                           {{"reason", AISession::turnTerminationLabel(result_.termination)}});
        AIDebug::log(
            std::string("engine-driver 终止: ") +
            (result_.termination == TurnTermination::unrecoverableError ? "unrecoverable_error" : "circuit_broken") +
            " code=" + (result_.failureCode ? toString(*result_.failureCode) : "nil") +
            " rounds=" + std::to_string(totalRounds_));
        session.isThinking.set(false);
        session.turnProgress.reset();
        session.rollbackFailedTurnUserMessages(request_.message);
        // Gathered once before the unit is closed, and used again for the card of the failed
        // reply.
        const std::vector<AICommand> applied = unitState().appliedCommands;
        session.finishCancelledTurn(turn_.turnState, applied);
        // The unit has just been closed with its commands, and the emptied record keeps staleExit
        // from closing it twice.
        record_->openUnit.reset();
        session.clearActiveAITurn("engine-driver-error");
        // What the rounds streamed may still wait in the publish throttle: it is shown before the
        // feed is cleared, and kept on the failed reply's card. A reply that ran past its size
        // limit keeps none of its text.
        const std::string streamed = turn_.overLimit->load()
                                         ? std::string()
                                         : AIEditParser::stripInstructionTags(turn_.contentBuffer->snapshot());
        if (!streamed.empty()) session.streamFeedSet(session.streamingFeed.text, streamed);
        session.streamFeedSet(session.streamingFeed.text, "");
        session.showFailedTurnChanges(applied, request_.msgID, session.turnPromptTokens + session.turnCompletionTokens,
                                      streamed);
        // The panel and the ledger get different wordings; the supply mode and the missing key,
        // both remembered at set-up, help to choose them.
        const AISession::FailureTexts texts = AISession::failureUserTexts(
            result_.failureCode, text, turn_.supplyMode == AISupplyMode::qarn, turn_.keyless);
        session.errorMessage.set(texts.panel);
        session.lastFailedTurn = std::make_pair(request_.msgID, texts.panel);
        session.recordTurnFailure(
            result_.failureCode ? std::optional<std::string>(toString(*result_.failureCode)) : std::nullopt,
            texts.panel, turn_.fromTopBar);
        if (session.eventLedger) {
            const std::vector<SessionEvent> events = session.eventLedger->events();
            // The reminder is filed under the turn of the last event; an empty ledger gets a fresh
            // id.
            const std::string lastTurn = events.empty() ? UUID::random().string() : events.back().turnId;
            session.eventLedger->append(SessionEventKind::systemReminder, lastTurn, UUID::random().string(),
                                        std::nullopt, sessionevents::SystemReminder{texts.ledger});
        }
        // Saved as after any other ending: the failure and what the turn changed are the chat's.
        if (session.memorySink) session.memorySink(session.exportMemory());
        if (session.historySink) session.historySink(session.exportHistory());
        if (AISession::turnLifecycleObserver) AISession::turnLifecycleObserver(AISession::TurnLifecyclePhase::ended);
        leave();
    }

    void cancelExit() {
        AISession& session = *session_;
        session.isThinking.set(false);
        session.turnProgress.reset();
        // A cancel takes back the user's message and closes the undo unit as a failure does, but
        // it records no failure, shows no card and clears the error text.
        session.rollbackFailedTurnUserMessages(request_.message);
        session.finishCancelledTurn(turn_.turnState, unitState().appliedCommands);
        record_->openUnit.reset();
        session.clearActiveAITurn("engine-driver-cancel");
        if (AISession::turnLifecycleObserver) AISession::turnLifecycleObserver(AISession::TurnLifecyclePhase::ended);
        session.streamFeedSet(session.streamingFeed.text, "");
        session.errorMessage.set(std::nullopt);
        leave();
    }

    // A run that ended without tool calls: the same-turn defence, the guards, the long-task
    // continuation and the pause row, then the wrap-up.
    Next afterQuietEnd() {
        AISession& session = *session_;
        // Applies when the user has confirmed but the run only queried: one more run is asked for,
        // once per turn. A run without any tool call is left to the guards below.
        if (turn_.confirmedTurn && ctx().appliedCommands.empty() && result_.toolCallCount >= 1 &&
            !sameTurnDefenceUsed_) {
            engine_->appendSystemReminder(sameTurnReminder, UUID::random().string());
            AIDebug::log("1.0.4 同回合执行防御：查询后零编辑 → 续一轮");
            sameTurnDefenceUsed_ = true;
            return Next::rerun;
        }
        TurnGuardInputs inputs;
        // An empty last round is reported as empty content even if finalContent holds text from an
        // earlier round, so that the guards can recognise it.
        inputs.content = result_.lastRoundEmpty ? std::string() : result_.finalContent;
        inputs.finishReason = result_.finalFinishReason;
        // The text shown so far is passed in and taken back from the verdict, so it carries over
        // from one rerun to the next.
        inputs.displayContent = displayText_;
        inputs.isAuto = request_.isAuto;
        if (turn_.officialRelay) inputs.outputTokenCap = session.maxResponseTokens();
        inputs.downgradeEffort = turn_.downgradeEffort;
        const TurnGuardVerdict verdict = evaluateTurnCompletionGuards(session, *engine_, turn_.guards, ctx(), inputs);
        displayText_ = verdict.displayContent;
        // The guards come before the long-task continuation, so a retry they ask for does not use
        // up a continuation.
        if (verdict.directive == RoundDirective::retry) return Next::rerun;

        const auto& goal = session.goal.get();
        const bool goalRunning = goal && goal->status == AISession::GoalState::Status::running;
        // Continues on its own only for a turn that made progress, has not paused and is not
        // driven by a running goal.
        if (!turn_.guards.didPause && !goalRunning && continuations_ < continuationLimit && showsProgress()) {
            const std::string content = unicode::trimmed(inputs.content);
            // An empty answer or one with a stop signal is taken as the end; only a text that
            // leaves the work open is continued.
            if (!content.empty() && !AITaskContinuation::hasStopSignal(content)) {
                const bool fill = AITaskContinuation::needsFillInHint(ctx().appliedCommands);
                engine_->appendInternalReminder(AITaskContinuation::continuationReminder(fill));
                AIDebug::log("TD-1616 长任务续轮 #" + std::to_string(continuations_ + 1) +
                             " rounds=" + std::to_string(totalRounds_) + " tools=" + std::to_string(totalToolCalls_) +
                             " applied=" + std::to_string(ctx().appliedCommands.size()) +
                             " fillIn=" + (fill ? "true" : "false"));
                // With the limit at 2 the quiet ends at counts 0 and 1 rerun the engine, and the
                // third falls through to the check below.
                ++continuations_;
                return Next::rerun;
            }
        }
        // Both continuations are spent and the answer still has no stop signal, so the task is
        // shown as paused instead of finished. The turn itself is wrapped up normally afterwards.
        if (continuations_ >= 2 && !result_.lastRoundEmpty &&
            !AITaskContinuation::hasStopSignal(result_.finalContent) && showsProgress()) {
            engine_->appendSystemReminder(L10n::shared().t("error.longTaskPaused"), UUID::random().string());
            session.longTaskPaused.set(true);
            session.longTaskPausedNeedsFillIn.set(AITaskContinuation::needsFillInHint(ctx().appliedCommands));
            AIDebug::log("TD-1616 长任务续轮用尽 → 可见暂停行（TD-1620 paused 置位）");
        }
        return prepareFinalize();
    }

    Next prepareFinalize() {
        AISession& session = *session_;
        AIDebug::log("TD-647.1 循环退出诊断 round=" + std::to_string(totalRounds_) + " paused=" +
                     (turn_.guards.didPause ? "true" : "false") + " empty=" + std::to_string(turn_.guards.emptyCount) +
                     " applied=" + std::to_string(ctx().appliedCommands.size()) + " error=" +
                     (session.errorMessage.get() ? leadingCharacters(*session.errorMessage.get(), 60) : "nil"));
        AIDebug::log("TD-1616 回合停止 termination=" + wireName(result_.termination) +
                     " code=" + (result_.failureCode ? toString(*result_.failureCode) : "nil") +
                     " finish=" + result_.finalFinishReason.value_or("nil") +
                     " lastEmpty=" + (result_.lastRoundEmpty ? "true" : "false") +
                     " rounds=" + std::to_string(totalRounds_) + " tools=" + std::to_string(totalToolCalls_) +
                     " applied=" + std::to_string(ctx().appliedCommands.size()) +
                     " continuations=" + std::to_string(continuations_));
        session.isThinking.set(false);
        session.turnProgress.reset();
        // The throttle may still hold back the last deltas, so the full text is published once
        // more; an empty snapshot leaves the feed as it is.
        if (const std::string answer = turn_.contentBuffer->snapshot(); !answer.empty())
            session.streamFeedSet(session.streamingFeed.text, AIEditParser::stripInstructionTags(answer));
        if (const std::string thought = turn_.reasoningBuffer->snapshot(); !thought.empty())
            session.streamFeedSet(session.streamingFeed.reasoning, thought);
        for (AIService::Message& message : newMessages(*engine_, messageCount_, true))
            session.chatHistory.push_back(std::move(message));
        // The chat history was changed in place, so the revision is raised to make the change
        // noticeable, as afterPause does.
        ++session.chatHistoryRevision;
        finalize_.displayContent = displayText_;
        finalize_.turnState = unitState();
        finalize_.totalTokens = session.turnPromptTokens + session.turnCompletionTokens;
        finalize_.msgID = request_.msgID;
        finalize_.toolRound = totalRounds_;
        // Judged on the whole unit, so a resumed turn whose edits were all made before the pause
        // is not taken for a mere query.
        finalize_.queryRound = finalize_.turnState->appliedCommands.empty();
        finalize_.turnAnchors = turnIds_;
        finalize_.streamedChange = session.streaming.streamingWroteNotes;
        // The finalize request now carries the unit, and the record gives it up so that it is not
        // closed a second time.
        record_->openUnit.reset();
        return Next::finalize;
    }

    std::shared_ptr<AISession> session_;
    EngineTurnRequest request_;
    CancellationToken token_;
    std::function<double()> clock_;
    EngineTurnSetup turn_;
    std::shared_ptr<AIEngineSession> engine_;
    std::shared_ptr<AISession::RunningTurn> record_;
    CancellationToken::Registration abortRegistration_;
    // Length of the engine's history before the turn's own messages; it changes only when the
    // history is rebuilt.
    size_t messageCount_ = 0;
    int64_t totalRounds_ = 0;
    int64_t totalToolCalls_ = 0;
    std::string displayText_;
    // One id for each engine run that reported one, in order, so a turn with reruns can have
    // several.
    std::vector<std::string> turnIds_;
    TurnResult result_;
    int64_t continuations_ = 0;
    bool overflowRetryAvailable_ = true;
    bool sameTurnDefenceUsed_ = false;
    AISession::FinalizeRequest finalize_;
    // Set only by takeHeldCall, hence empty for a question or a plan, whose tool answers all stay
    // in the chat history.
    std::optional<std::string> heldCallID_;
};

Task<EngineTurnOutcome> runTurnBody(std::shared_ptr<TurnRun> run, std::shared_ptr<AISession> session,
                                    CancellationToken token) {
    // Set before the first await, because the wait for the route can take over a second and the
    // turn already counts as started.
    session->turnDispatchStarted->withLock([](bool& started) { started = true; });
    co_await waitForRouteConfig(session, token);
    // Comes after the wait so that the destination and the limits are read with the route
    // configuration, if it arrived.
    run->setUp();
    for (;;) {
        TurnResult result = co_await onWorker(run->engineRun());
        const TurnRun::Next next = run->afterEngineRun(std::move(result));
        // The next run uses the same engine, whose history now holds the appended reminder or has
        // been rebuilt.
        if (next == TurnRun::Next::rerun) continue;
        if (next == TurnRun::Next::finished) co_return EngineTurnOutcome::finished;
        if (next == TurnRun::Next::pauseForClarification) {
            co_await session->pauseForClarification(run->takeClarification(), run->clarificationResume(), run->msgID());
            run->afterPause();
            co_return EngineTurnOutcome::paused;
        }
        if (next == TurnRun::Next::pauseForHighRisk) {
            // The arguments may be evaluated in any order. That is harmless here, since taking the
            // held call does not change what the resume context reads.
            co_await session->pauseForHighRisk(run->takeHeldCall(), run->clarificationResume(), run->msgID());
            // Follows the awaited pause, so the messages enter the chat history and the engine is
            // released only once the session has finished pausing.
            run->afterPause();
            co_return EngineTurnOutcome::paused;
        }
        if (next == TurnRun::Next::pauseForPlan) {
            co_await session->pauseForPlan(run->takePlan(), run->planResume(), run->msgID());
            run->afterPause();
            co_return EngineTurnOutcome::paused;
        }
        co_await session->finalizeTurn(run->finalizeRequest());
        run->afterFinalize();
        co_return EngineTurnOutcome::finished;
    }
}

}  // namespace

Task<EngineTurnOutcome> run(std::shared_ptr<AISession> session, EngineTurnRequest request, CancellationToken token,
                            std::function<double()> clock) {
    // TurnRun gets copies of the session and the token, because the next line moves both into the
    // coroutine. Its parameters are taken by value, so the frame keeps all of them alive across
    // the awaits.
    auto turn = std::make_shared<TurnRun>(session, std::move(request), token, std::move(clock));
    return runTurnBody(std::move(turn), std::move(session), std::move(token));
}

}  // namespace qarn::AIEngineTurn
