#include "ai/chat/AIEngineTurn.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "ai/chat/AITaskContinuation.h"
#include "ai/engine/AIContextSummarizer.h"
#include "ai/engine/QarnRelayConcurrencyGate.h"
#include "ai/tools/AIEditParser.h"
#include "ai/tools/AIToolCatalog.h"
#include "ai/tools/ExternalFileService.h"
#include "ai/tools/ToolUsageCounter.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "model/settings/AccountSession.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "platform/Unicode.h"

namespace qarn::AIEngineTurn {

namespace {

// Runs `work` on the main loop later with the session, if it still exists then.
template <class Work> void onMain(const std::weak_ptr<AISession>& weak, Work work) {
    MainLoop::post([weak, work = std::move(work)]() mutable {
        if (auto session = weak.lock()) work(*session);
    });
}

void markStreaming(AISession& session) {
    if (!session.turnProgress) return;
    session.turnProgress->phase = AISession::AITurnProgress::Phase::streaming;
    session.turnProgress->lastDataAt = Date::now();
}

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
    const std::string turnId = ledger->openTurnAtTail().value_or(UUID::random().string());
    ledger->append(SessionEventKind::systemReminder, turnId, UUID::random().string(), std::nullopt,
                   sessionevents::SystemReminder{text});
}

}  // namespace

AIRetryPolicy retryPolicy() { return AIRetryPolicy(4, 1, 2.0, 60.0, 60.0, 30.0); }

AICompactionConfig compactionConfig(int64_t windowTokens) {
    AICompactionConfig config;
    config.windowTokens = windowTokens;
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
    if (effort == "max" || effort == "xhigh" || effort == "ultra") return "high";
    if (effort == "high") return "medium";
    return std::nullopt;
}

AIEngineStreamBackend::Config backendConfig(AISession& session, const AISupplyAssembly::Destination& destination,
                                            const AIEngineModelCapability& capability,
                                            std::shared_ptr<LockedBox<std::optional<std::string>>> effortOverride) {
    const AppSettings& settings = session.settingsStore.settings();
    AIEngineStreamBackend::Config config(destination.endpoint, destination.apiKey,
                                         session.isQarnSupply() ? AISession::relayDefaultModel : settings.aiModel);
    config.extraHeaders = destination.extraHeaders;
    config.officialRelay = destination.isOfficialRelay;
    config.maxTokens = session.maxResponseTokens();
    config.reasoning = settings.aiReasoning;
    config.reasoningEffortOverride = settings.aiReasoningEffort;
    config.reasoningEffortOverrideProvider = [effortOverride] {
        return effortOverride->withLock([](const std::optional<std::string>& value) { return value; });
    };
    config.capability = capability;
    const std::weak_ptr<AISession> weak = session.weak_from_this();
    config.onActualModel = [weak](const std::string& name) {
        onMain(weak, [name](AISession& s) { s.applyActualModel(name); });
    };
    config.onUsage = [weak](int64_t prompt, int64_t completion) {
        onMain(weak, [prompt, completion](AISession& s) {
            s.contextTokensUsed.set(prompt);
            s.turnPromptTokens += prompt;
            s.turnCompletionTokens += completion;
        });
    };
    config.onCacheUsage = [weak](int64_t hit, int64_t miss) {
        onMain(weak, [hit, miss](AISession& s) { s.recordCacheUsage(hit, miss); });
    };
    if (destination.isOfficialRelay) {
        config.relayGate = QarnRelayConcurrencyGate::shared();
        config.onFailureClassified = [weak](const AIProviderFailure& failure) {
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
    auto text = [&](const char* key) {
        return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                               : std::string();
    };
    if (name == "searchWeb") {
        try {
            return WebFetchService::searchWeb(text("query"), 8, webSession);
        } catch (const std::exception& error) {
            return std::string("错误：") + error.what();
        }
    }
    if (name == "fetchURL") {
        const std::string url = text("url");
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
            if (value >= -9.2e18 && value <= 9.2e18) maxBytes = static_cast<int64_t>(value);
        }
        return ExternalFileService::readExternalFile(text("path"), maxBytes);
    }
    return std::nullopt;
}

std::string handleTool(const std::weak_ptr<AISession>& weak, bool isAuto, TurnToolHandlerContext& ctx,
                       const std::string& name, const Json& args, const std::optional<std::string>& callID) {
    const auto session = weak.lock();
    if (!session) return "错误：会话已释放";
    std::string answer = handleEngineToolCall(*session, name, args, callID, isAuto, ctx);
    if (auto engine = session->activeEngineSession.lock())
        if (ctx.pendingClarification || ctx.pendingPlanDoc) engine->steering().requestAbort();
    return answer;
}

EngineTurnSetup setUp(AISession& session, const EngineTurnRequest& request, std::function<double()> clock) {
    session.turnDispatchStarted->withLock([](bool& started) { started = true; });
    const AppSettings settings = session.settingsStore.settings();
    EngineTurnSetup turn;
    turn.supplyMode = settings.aiSupplyMode;
    const AISupplyAssembly::Destination destination = session.makeRequestDestination();
    turn.officialRelay = destination.isOfficialRelay;
    turn.effortOverride = std::make_shared<LockedBox<std::optional<std::string>>>(settings.aiReasoningEffort);
    session.turnPromptTokens = 0;
    session.turnCompletionTokens = 0;

    auto backend = std::make_shared<AIEngineStreamBackend>(
        backendConfig(session, destination, request.capability, turn.effortOverride));
    if (session.engineStreamProvider) backend->setProvider(session.engineStreamProvider);
    else if (session.streamProvider) backend->setProvider(AISession::wrapStreamProvider(session.streamProvider));

    const std::weak_ptr<AISession> weak = session.weak_from_this();
    turn.adapter = std::make_shared<AIHostAdapter>(session.settingsStore, session.arranger);
    turn.toolContext = std::make_shared<TurnToolHandlerContext>();
    turn.adapter->toolHandler = [weak, isAuto = request.isAuto, ctx = turn.toolContext](
                                    const std::string& name, const Json& args,
                                    const std::optional<std::string>& callID) {
        return handleTool(weak, isAuto, *ctx, name, args, callID);
    };
    turn.adapter->offMainHandler = [](const std::string& name, const Json& args) {
        return handleOffMainTool(name, args, WebFetchSession::standard());
    };

    std::set<std::string, std::less<>> whitelist;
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
    auto meter = std::make_shared<AIContextTokenMeter>();
    auto usage = std::make_shared<AIUsageLedger>();
    engine->tokenMeter = meter;
    const std::string model = session.displayModelName();
    auto compaction = std::make_shared<AIContextCompactionPolicy>(
        compactionConfig(session.contextTokenLimit()), std::make_shared<AIContextSummarizer>(backend, usage, model),
        meter);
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
    engine->turnFactsProvider = [facts = TurnFacts{model, settings.aiReasoningEffort}] { return facts; };
    session.activeEngineSession = engine;

    std::vector<AIEngineMessage> history;
    for (const AIService::Message& message : request.msgs) history.push_back(engineMessage(message));
    engine->restoreHistory(std::move(history));
    if (AITaskContinuation::isLongTaskPrompt(request.message)) {
        engine->appendInternalReminder(longTaskReminder);
        const auto characters = unicode::characters(request.message);
        std::string head;
        for (size_t i = 0; i < characters.size() && i < 24; ++i) head += characters[i];
        AIDebug::log("TD-1616 长任务提示注入（意图命中：" + head + "）");
    }
    if (request.continuationReminder) {
        engine->appendInternalReminder(*request.continuationReminder);
        AIDebug::log("TD-1620 继续按钮重入注入隐藏续轮提醒（fillIn 见 resume 记录）");
    }
    turn.turnState = request.resumedTurnState ? *request.resumedTurnState : session.ensureAITurn();

    session.isThinking.set(true);
    session.lastTurnFailureNotice.set(std::nullopt);
    turn.fromTopBar = std::exchange(session.pendingTopBarInitiation, false);
    session.streamFeedSet(session.streamingFeed.text, "");
    session.streamFeedSet(session.streamingFeed.reasoning, "");
    const Date now = Date::now();
    session.turnProgress = AISession::AITurnProgress{AISession::AITurnProgress::Phase::thinking, 0, now, now,
                                                     std::nullopt};
    if (AISession::turnLifecycleObserver) AISession::turnLifecycleObserver(AISession::TurnLifecyclePhase::started);

    turn.contentBuffer = std::make_shared<AIStreamPublishBuffer>(clock);
    turn.reasoningBuffer = std::make_shared<AIStreamPublishBuffer>(clock);
    auto firstDelta = std::make_shared<LockedBox<bool>>(false);
    engine->onChunk = [weak, buffer = turn.contentBuffer, firstDelta](const std::string& delta) {
        if (!firstDelta->withLock([](bool& seen) { return std::exchange(seen, true); }))
            AIDebug::log("P2B 发送时序｜⑤首个正文 delta 到达");
        if (auto s = weak.lock()) s->forwardRawStream({AISession::RawStreamDelta::Kind::content, delta});
        if (auto text = buffer->append(delta, AIStreamPublishBuffer::contentThrottle))
            onMain(weak, [text = std::move(*text)](AISession& s) {
                s.isThinking.set(false);
                s.streamFeedSet(s.streamingFeed.text, AIEditParser::stripInstructionTags(text));
                markStreaming(s);
            });
    };
    engine->onReasoning = [weak, buffer = turn.reasoningBuffer](const std::string& delta) {
        if (auto s = weak.lock()) s->forwardRawStream({AISession::RawStreamDelta::Kind::reasoning, delta});
        if (auto text = buffer->append(delta, AIStreamPublishBuffer::reasoningThrottle))
            onMain(weak, [text = std::move(*text)](AISession& s) {
                s.streamFeedSet(s.streamingFeed.reasoning, text);
                markStreaming(s);
            });
    };
    engine->onTool = [weak](const AIEngineToolEvent& event) {
        onMain(weak, [name = event.name](AISession& s) {
            s.isThinking.set(true);
            s.toolStatus.set("正在执行 " + name + "…");
            if (!s.turnProgress) return;
            s.turnProgress->phase = AISession::AITurnProgress::Phase::tool;
            s.turnProgress->step += 1;
            s.turnProgress->lastDataAt = Date::now();
            s.turnProgress->toolName = name;
        });
    };

    const bool relayThinking = destination.isOfficialRelay && settings.aiReasoning == "enabled";
    turn.downgradeEffort = [relayThinking, box = turn.effortOverride]() -> std::optional<std::string> {
        if (!relayThinking) return std::nullopt;
        return box->withLock([](std::optional<std::string>& effort) -> std::optional<std::string> {
            if (!effort) return std::nullopt;
            auto lower = downgradedTier(*effort);
            if (lower) effort = lower;
            return lower;
        });
    };
    turn.confirmedTurn = std::exchange(session.pendingSameTurnExecution, false);
    engine->roundPolicy.onToolUsage = [](const std::string& name, bool rejected) {
        auto counter = ToolUsageCounter::shared();
        counter->record(name);
        if (rejected) counter->recordRejected(name);
    };

    turn.historySnapshot = engine->historyMessages();
    turn.turnId = std::exchange(session.pendingUserTurnId, std::nullopt);
    turn.messageCount = request.msgs.size();
    turn.engine = std::move(engine);
    return turn;
}

}  // namespace qarn::AIEngineTurn
