/*
 * Exercises one assistant turn from its setup to the published answer. AIEngineTurn::setUp builds
 * an engine and an adapter from a session and a request; the engine runs on a worker thread, and
 * the adapter passes its tool calls to the main loop, except web calls, which stay on the worker.
 * Applied edits collect in a TurnToolHandlerContext, while streamed text passes through
 * AIStreamPublishBuffer. Tests with a worker therefore have to run or drain the main loop before
 * they look at session state, unless the point is that the loop is not needed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "EndOfSession.h"
#include "ai/chat/AIEngineTurn.h"
#include "ai/chat/AITaskContinuation.h"
#include "ai/tools/AIToolCatalog.h"
#include "ai/tools/MusicalContextBuilder.h"
#include "arranger/Arranger.h"
#include "arranger/RecordingPlayer.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "support/LoopbackHTTPServer.h"
#include "support/ManualClock.h"
#include "support/Patience.h"

namespace qarn {
namespace ai_engine_turn_test {

using Message = AIService::Message;

// Gives each test a fresh arranger, settings store and session in byok mode, with the process-wide
// paths and main loop reset first. Tests that need the relay switch the store over themselves.
class AIEngineTurnTest : public ::testing::Test {
protected:
    AIEngineTurnTest() {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
        arranger.setMixPlayer(player);
        AppSettings settings;
        settings.aiSupplyMode = AISupplyMode::byok;
        settings.aiModel = "m-1";
        store = std::make_unique<SettingsStore>(settings);
        session = AISession::make(arranger, player, *store);
    }
    ~AIEngineTurnTest() override {
        // The session is ended while the arranger, player and store it was made from still exist;
        // the static state is reset only afterwards.
        testing::endSession(session);
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }

    std::string dispatch(const std::string& name, Json args, bool isAuto = true,
                         std::optional<std::string> callID = std::nullopt) {
        // Every call in a test shares ctx, so applied commands and a pending clarification carry
        // over from one dispatch to the next.
        return handleEngineToolCall(*session, name, args, callID, isAuto, ctx);
    }
    EngineTurnRequest request(std::string message = "hi") {
        EngineTurnRequest r;
        // The text is copied into msgs before the next statement moves it into r.message; the
        // other order would leave the user message without its text.
        r.msgs = {Message{.role = "system", .content = "sys"}, Message{.role = "user", .content = message}};
        r.message = std::move(message);
        r.msgID = "m1";
        return r;
    }

    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>();
    Arranger arranger;
    std::unique_ptr<SettingsStore> store;
    // Declared after the arranger and the store, so this reference to the session is released
    // before they are destroyed.
    std::shared_ptr<AISession> session;
    TurnToolHandlerContext ctx;
};

TEST(AIStreamPublishBufferTest, FirstDeltaPublishesThenThrottles) {
    testing::ManualClock clock;
    AIStreamPublishBuffer buffer(clock.function());
    // append returns the whole text so far when it publishes and nothing when it holds back. Held
    // text is not lost: "b" is withheld at 0.05 s and comes out with "c" at 0.12 s. The interval
    // is passed on each call and measured from the last publish, so 0.19 s is still too early for
    // 0.2.
    EXPECT_EQ(buffer.append("a", 0.12), "a");
    clock.advance(0.05);
    EXPECT_EQ(buffer.append("b", 0.12), std::nullopt);
    EXPECT_EQ(buffer.snapshot(), "ab");
    clock.advance(0.07);  // exactly the throttle after the first publish
    EXPECT_EQ(buffer.append("c", 0.12), "abc");
    clock.advance(0.19);
    EXPECT_EQ(buffer.append("d", 0.2), std::nullopt);
    EXPECT_EQ(buffer.snapshot(), "abcd");
}

// Each model request of a turn starts a round; "|" in a case stands for that start.
TEST(AIStreamPublishBufferTest, EachRoundsTextStartsOnALineOfItsOwn) {
    struct Case {
        std::vector<std::string> steps;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"|", "a", "b"}, "ab"},
        {{"|", "a", "|", "b"}, "a\nb"},
        {{"|", "a", "|", "|", "b"}, "a\nb"},  // a round of tool calls only adds no empty line
        {{"|", "a", "|"}, "a"},               // nor does a round that brings no text
        {{"|", "a\n", "|", "b"}, "a\nb"},
        {{"|", "a", "|", "\nb"}, "a\nb"},
    };
    for (const Case& c : cases) {
        // An interval of 0 publishes on every append, so the last published text has to equal the
        // snapshot. The line break is put in only when the new round's first text arrives, which
        // is why a trailing "|" leaves "a" as it is.
        AIStreamPublishBuffer buffer;
        std::optional<std::string> published;
        for (const std::string& step : c.steps) {
            if (step == "|") buffer.startRound();
            else published = buffer.append(step, 0);
        }
        EXPECT_EQ(buffer.snapshot(), c.text);
        EXPECT_EQ(published, c.text);
    }
}

// A request sent again after its stream broke ("!"): the marker M follows what the broken request
// showed, on a line of its own; a broken request that showed nothing adds no marker.
TEST(AIStreamPublishBufferTest, AResentRequestIsMarkedOffFromWhatTheBrokenOneShowed) {
    struct Case {
        std::vector<std::string> steps;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"|", "ab", "!", "ab", "c"}, "ab\nM\nabc"},
        {{"|", "a", "|", "b", "!", "b"}, "a\nb\nM\nb"},
        {{"|", "a", "|", "!", "b"}, "a\nb"},  // the broken request showed nothing
        {{"|", "a\n", "!", "a"}, "a\nM\na"},
        {{"|", "a", "!", "!", "a"}, "a\nM\na"},  // broken twice, the second time with nothing shown
        {{"|", "a", "!", "a", "!", "a"}, "a\nM\na\nM\na"},
        {{"|", "a", "!"}, "a\nM\n"},  // the resend failed at once
    };
    for (const Case& c : cases) {
        // Unlike the break between rounds, the marker is written at once, so a resend that brings
        // no text still ends in "M" and a line break. Text already ending in a line break gets no
        // second one before the marker: "a\n" becomes "a\nM\n".
        AIStreamPublishBuffer buffer;
        for (const std::string& step : c.steps) {
            if (step == "|") buffer.startRound();
            else if (step == "!") buffer.startResend("M");
            else buffer.append(step, 0);
        }
        EXPECT_EQ(buffer.snapshot(), c.text);
    }
}

TEST(AIEngineTurnDropMalformed, KeepsOnlyObjectOrEmptyArguments) {
    auto call = [](std::string id, std::string args) {
        return AIService::AIToolCall{std::move(id), "t", std::move(args)};
    };
    // With nothing to drop, the message comes back unchanged, reasoning and name included. Empty
    // arguments are accepted just like an empty object.
    Message whole{.role = "assistant",
                  .content = "c",
                  .toolCalls = std::vector{call("1", "{}"), call("2", "")},
                  .reasoningContent = "r"};
    EXPECT_EQ(dropMalformedToolCalls(whole), whole);

    Message mixed{.role = "assistant",
                  .content = "c",
                  .toolCalls = std::vector{call("1", "[1]"), call("2", ""), call("3", "{x")},
                  .reasoningContent = "r",
                  .name = "n"};
    // "[1]" is valid JSON but no object, and "{x" does not parse, so only call 2 survives. Once a
    // call is dropped, the reasoning content and the name go as well, while the text stays.
    const Message kept = dropMalformedToolCalls(mixed);
    ASSERT_TRUE(kept.toolCalls);
    ASSERT_EQ(kept.toolCalls->size(), 1u);
    EXPECT_EQ((*kept.toolCalls)[0].id, "2");
    EXPECT_EQ(kept.reasoningContent, std::nullopt);
    EXPECT_EQ(kept.name, std::nullopt);
    EXPECT_EQ(kept.content, "c");

    Message onlyArray{.role = "assistant", .toolCalls = std::vector{call("1", "[]")}, .reasoningContent = "r"};
    // When no call survives, the list is unset rather than empty.
    EXPECT_EQ(dropMalformedToolCalls(onlyArray).toolCalls, std::nullopt);
}

TEST(AIEngineTurnConfig, RetryCompactionAndTiers) {
    const AIRetryPolicy retry = AIEngineTurn::retryPolicy();
    EXPECT_EQ(retry.maxAttempts, 4);
    EXPECT_EQ(retry.rateLimitMaxAttempts, 1);
    EXPECT_EQ(retry.baseDelay, 2.0);
    EXPECT_EQ(retry.maxDelay, 60.0);
    EXPECT_EQ(retry.idleBaseTimeout, 60.0);
    EXPECT_EQ(retry.idleStepSeconds, 30.0);

    const AICompactionConfig compaction = AIEngineTurn::compactionConfig(64000);
    EXPECT_EQ(compaction, (AICompactionConfig{64000, 0.72, 0.8, 5, 6, 256, 600, 3}));

    // The upper three tiers all step down to "high", and "high" to "medium", where the ladder
    // ends. An empty effort has no lower tier either.
    const std::pair<const char*, std::optional<std::string>> tiers[] = {{"max", "high"},          {"xhigh", "high"},
                                                                        {"ultra", "high"},        {"high", "medium"},
                                                                        {"medium", std::nullopt}, {"", std::nullopt}};
    for (const auto& [effort, lower] : tiers) EXPECT_EQ(AIEngineTurn::downgradedTier(effort), lower) << effort;
}

TEST(AIEngineTurnConfig, SessionConfigCarriesWhitelistAndTools) {
    const std::set<std::string, std::less<>> whitelist{"getInfo", "setTempo"};
    const AIEngineSessionConfig with = AIEngineTurn::sessionConfig(whitelist, true);
    ASSERT_TRUE(with.profile);
    EXPECT_EQ(with.profile->id, "assistant");
    EXPECT_EQ(with.profile->displayName, "AI 编曲助手");
    EXPECT_EQ(with.profile->systemPrompt, "");
    EXPECT_EQ(with.profile->toolNames, (std::set<std::string>{"getInfo", "setTempo"}));
    ASSERT_TRUE(with.hostTools);
    EXPECT_EQ(with.hostTools->size(), 2u);
    EXPECT_EQ(with.circuitBreakerToolRounds, 3);
    EXPECT_EQ(with.schedulerReadLaneLimit, 4);

    // Without tools the list is present but empty, so the two cases differ in hostTools and not in
    // the profile.
    const AIEngineSessionConfig without = AIEngineTurn::sessionConfig(whitelist, false);
    EXPECT_EQ(without.profile->toolNames.size(), 2u) << "the profile keeps the whitelist";
    EXPECT_TRUE(without.hostTools->empty());
}

TEST_F(AIEngineTurnTest, BackendConfigOffTheRelayHasNoRelayFields) {
    // The provider reads this shared box whenever it is called, so an effort changed after the
    // config was built reaches later requests without a new config.
    auto box = std::make_shared<LockedBox<std::optional<std::string>>>(std::string("max"));
    const auto config = AIEngineTurn::backendConfig(*session, session->makeRequestDestination(),
                                                    AIEngineModelCapability::defaultCapability(), box);
    EXPECT_EQ(config.model, "m-1");
    EXPECT_FALSE(config.officialRelay);
    EXPECT_EQ(config.relayGate, nullptr);
    EXPECT_FALSE(config.onFailureClassified);
    EXPECT_FALSE(config.onQarnUsage);
    EXPECT_EQ(config.maxTokens, session->maxResponseTokens());
    ASSERT_TRUE(config.reasoningEffortOverrideProvider);
    EXPECT_EQ(config.reasoningEffortOverrideProvider(), "max");
    box->withLock([](std::optional<std::string>& v) { v = "low"; });
    EXPECT_EQ(config.reasoningEffortOverrideProvider(), "low") << "read on every request";
}

TEST_F(AIEngineTurnTest, BackendConfigOnTheRelay) {
    AppSettings settings = store->settings();
    settings.aiSupplyMode = AISupplyMode::qarn;
    store->update([&](AppSettings& s) { s = settings; });
    auto box = std::make_shared<LockedBox<std::optional<std::string>>>(std::nullopt);
    // Taken after the settings change, because the destination reflects the supply mode at the
    // time of the call. The model is then "qarn-auto" and no longer the user's "m-1".
    const auto destination = session->makeRequestDestination();
    ASSERT_TRUE(destination.isOfficialRelay);
    const auto config = AIEngineTurn::backendConfig(*session, destination, AIEngineModelCapability::defaultCapability(),
                                                    box);
    EXPECT_EQ(config.model, "qarn-auto");
    EXPECT_TRUE(config.officialRelay);
    EXPECT_EQ(config.relayGate, QarnRelayConcurrencyGate::shared());
    EXPECT_TRUE(config.onFailureClassified);

    // The relay's usage reports: only reasoning tokens above 0 leave a thought marker.
    ASSERT_TRUE(config.onQarnUsage);
    const size_t events = session->eventLedger->events().size();
    // Zero, a missing count and a negative one leave no trace; only 512 adds an event, so the
    // ledger grows by exactly one.
    for (const std::optional<int64_t> tokens : {std::optional<int64_t>(0), std::optional<int64_t>(),
                                                std::optional<int64_t>(-3), std::optional<int64_t>(512)}) {
        // The report comes in on another thread, and the ledger is read only after the main loop
        // has been drained. Joining at once keeps the four reports in order and makes sure they
        // are all in before the drain.
        std::thread([&] { config.onQarnUsage(QarnUsageEvent{tokens}); }).join();
    }
    MainLoop::shared().drain();
    const auto after = session->eventLedger->events();
    ASSERT_EQ(after.size(), events + 1);
    const auto* marker = std::get_if<sessionevents::SystemReminder>(&after.back().payload);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->text, "[[thought]] 512");
}

TEST_F(AIEngineTurnTest, SetUpCopiesHistoryInjectsRemindersAndOpensTheUndoUnitOnce) {
    // Both pending values are handed over once: setUp moves them into the turn and clears them on
    // the session, so the next turn cannot pick them up again.
    session->pendingUserTurnId = "turn-7";
    session->pendingSameTurnExecution = true;
    EngineTurnRequest r = request("请帮我完整编排整首歌，从头到尾全部完成");
    r.continuationReminder = "继续";
    const EngineTurnSetup turn = AIEngineTurn::setUp(*session, r);

    const auto history = turn.engine->historyMessages();
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[0].role, "system");
    // Counts the two messages of the request only. The two reminders bring the engine's history to
    // four, and the snapshot includes them.
    EXPECT_EQ(turn.messageCount, 2u);
    EXPECT_EQ(turn.turnId, "turn-7");
    EXPECT_EQ(session->pendingUserTurnId, std::nullopt);
    EXPECT_TRUE(turn.confirmedTurn);
    EXPECT_FALSE(session->pendingSameTurnExecution);
    EXPECT_EQ(turn.historySnapshot, history);
    // The session holds the engine through a weak pointer, so it is the setup object that keeps
    // the engine alive here.
    EXPECT_EQ(session->activeEngineSession.lock(), turn.engine);
    EXPECT_TRUE(session->isThinking.get());
    ASSERT_TRUE(session->turnProgress);
    EXPECT_EQ(session->turnProgress->phase, AISession::AITurnProgress::Phase::thinking);
    EXPECT_TRUE(session->turnDispatchStarted->withLock([](bool& v) { return v; }));
    EXPECT_EQ(session->activeToolWhitelist->size(), AIToolCatalog::allToolNames().size());
    EXPECT_EQ(turn.engine->config().profile->toolNames.size(), AIToolCatalog::allToolNames().size());
    EXPECT_EQ(turn.engine->retryPolicy.maxAttempts, 4);

    // The reminders follow the copied history, the long-task hint first.
    ASSERT_TRUE(AITaskContinuation::isLongTaskPrompt(r.message));
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[2].content, AIEngineTurn::longTaskReminder);
    EXPECT_EQ(history[3].content, "继续");

    ASSERT_TRUE(session->streaming.activeAITurn);
    const int64_t depth = arranger.undoStack().depth();
    EngineTurnRequest resumed = request();
    // A resumed turn brings its undo depth and the commands it has already applied; the one
    // setTempo shows up again in the new turn's state.
    resumed.resumedTurnState = AISession::AITurnState{depth, {AICommand("setTempo", {{"tempo", 90}})}};
    // The unit opened by the first setUp is cleared by hand, so a unit found after the second one
    // could only come from there.
    session->streaming.activeAITurn.reset();
    const EngineTurnSetup again = AIEngineTurn::setUp(*session, resumed);
    EXPECT_FALSE(session->streaming.activeAITurn) << "a resumed turn opens no undo unit";
    EXPECT_EQ(again.turnState.appliedCommands.size(), 1u);
}

TEST_F(AIEngineTurnTest, DowngradeEffortOnlyOnTheRelayWithThinking) {
    store->update([](AppSettings& s) {
        s.aiSupplyMode = AISupplyMode::qarn;
        s.aiReasoning = "enabled";
        s.aiReasoningEffort = "max";
    });
    const EngineTurnSetup relay = AIEngineTurn::setUp(*session, request());
    // Each call goes down from the tier the previous call reached: max, high, medium, then
    // nothing. With the user's own supply the first call already returns nothing, and the override
    // stays at "max".
    EXPECT_EQ(relay.downgradeEffort(), "high");
    EXPECT_EQ(relay.downgradeEffort(), "medium");
    EXPECT_EQ(relay.downgradeEffort(), std::nullopt);

    store->update([](AppSettings& s) { s.aiSupplyMode = AISupplyMode::byok; });
    const EngineTurnSetup own = AIEngineTurn::setUp(*session, request());
    EXPECT_EQ(own.downgradeEffort(), std::nullopt);
    EXPECT_EQ(own.effortOverride->withLock([](auto& v) { return v; }), "max");
}

TEST_F(AIEngineTurnTest, DispatchRefusesEditsOutsideAutonomyAndLeavesTheProject) {
    const double tempo = arranger.arrangement().tempo();
    // The refusal comes back as the tool's answer, before the command reaches the arranger:
    // neither the tempo nor the list of applied commands changes.
    EXPECT_EQ(dispatch("setTempo", {{"tempo", 91}}, false),
              "错误：当前不支持人工确认模式——请在完全自主档下使用编辑工具");
    EXPECT_EQ(arranger.arrangement().tempo(), tempo);
    EXPECT_TRUE(ctx.appliedCommands.empty());
}

TEST_F(AIEngineTurnTest, DispatchAppliesEditsAndRecordsThem) {
    const std::string answer = dispatch("setTempo", {{"tempo", 91}});
    EXPECT_FALSE(answer.empty());
    EXPECT_EQ(arranger.arrangement().tempo(), 91);
    ASSERT_EQ(ctx.appliedCommands.size(), 1u);
    EXPECT_EQ(ctx.appliedCommands[0].action(), "setTempo");

    // An unknown tool is also answered with text and not with an exception, so success has to be
    // read from appliedCommands.
    const std::string refused = dispatch("noSuchTool", Json::object());
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(ctx.appliedCommands.size(), 1u) << "a failed edit is not recorded";
}

TEST_F(AIEngineTurnTest, DispatchControlTools) {
    struct Case {
        const char* name;
        Json args;
        const char* answer;
    };
    // Of the three goal tasks the one with an empty title is dropped, while the unknown status "x"
    // does not cost its entry, which makes 2. A task list that is no array counts as 0 items.
    // getInfo gives the same answer for a missing key and for an unknown one.
    const Case cases[] = {
        {"goalComplete", Json::object(), "目标已完成，停止执行"},
        {"updateGoalTasks",
         {{"tasks",
           Json::array({{{"title", "A"}, {"status", "done"}}, {{"title", ""}}, {{"title", "B"}, {"status", "x"}}})}},
         "已更新目标任务清单（2 项）"},
        {"updateGoalTasks", {{"tasks", "no"}}, "已更新目标任务清单（0 项）"},
        {"askClarification", Json::object(), "错误：澄清参数不完整"},
        {"getInfo", Json::object(), "（查询无结果）"},
        {"getInfo", {{"info", "noSuchKey"}}, "（查询无结果）"},
    };
    for (const Case& c : cases) EXPECT_EQ(dispatch(c.name, c.args), c.answer) << c.name;
    // An incomplete question must leave nothing pending; otherwise the turn would appear to wait
    // for an answer to a question that was not asked.
    EXPECT_FALSE(ctx.pendingClarification);

    EXPECT_EQ(dispatch("askClarification", {{"question", "哪段？"}}), "已暂停：正在等待用户回答");
    ASSERT_TRUE(ctx.pendingClarification);
    EXPECT_EQ(ctx.pendingClarification->question, "哪段？");
}

TEST_F(AIEngineTurnTest, GetInfoKeys) {
    EXPECT_EQ(buildGetInfoResults(*session, {{"info", "snapshots"}}), "{\"snapshots\":[]}");
    // The keys may come as a plain string, as a string holding a JSON array, or as a real array.
    // Results are joined by line breaks in the order asked, and a key without a result adds no
    // line.
    const auto both = buildGetInfoResults(*session, {{"info", R"(["tempo","snapshots"])"}});
    ASSERT_TRUE(both);
    const auto tempo = MusicalContextBuilder::query("tempo", arranger.arrangement(), {}, {});
    ASSERT_TRUE(tempo);
    EXPECT_EQ(*both, *tempo + "\n{\"snapshots\":[]}");
    const auto presets = buildGetInfoResults(*session, {{"info", Json::array({"noSuchKey", "effectPresets"})}});
    ASSERT_TRUE(presets);
    EXPECT_EQ(presets->rfind("{\"effectPresets\":[", 0), 0u) << "no leading line break";
    EXPECT_EQ(buildGetInfoResults(*session, {{"info", Json::array()}}), std::nullopt);
    // The key is passed on with its leading space. The expected value is the builder's own answer
    // to " tempo", so this holds whatever that answer is.
    EXPECT_EQ(buildGetInfoResults(*session, {{"info", " tempo"}}),
              MusicalContextBuilder::query(" tempo", arranger.arrangement(), {}, {}));
}

TEST_F(AIEngineTurnTest, AdapterWithoutHandlerFailsWithUnknownHostAction) {
    AIHostAdapter adapter(*store, arranger);
    try {
        adapter.performTool("setTempo", Json::object(), std::nullopt);
        FAIL() << "no handler";
    } catch (const AIEngineExecutionError& error) {
        EXPECT_EQ(error.toolName(), "setTempo");
    }
}

TEST_F(AIEngineTurnTest, AdapterRunsTheHandlerOnTheMainThreadForAWorker) {
    AIHostAdapter adapter(*store, arranger);
    std::atomic<bool> onMain{false};
    adapter.toolHandler = [&](const std::string& name, const Json&, const std::optional<std::string>& callID) {
        onMain = MainLoop::isMainThread();
        return name + "/" + callID.value_or("-");
    };
    std::string answer;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        answer = adapter.performTool("x", Json::object(), "c1");
        done = true;
    });
    // performTool waits on the worker until the main loop has run the handler, so the loop has to
    // run before the join; joining first would leave both threads waiting for each other.
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return done.load(); }, qarn::testing::kPatience));
    worker.join();
    EXPECT_EQ(answer, "x/c1");
    EXPECT_TRUE(onMain);
}

TEST_F(AIEngineTurnTest, ToolHandlerAfterTheSessionIsGone) {
    TurnToolHandlerContext context;
    // A default weak pointer cannot be locked, just like that of a destroyed session. The handler
    // answers with text then, and the engine still gets a tool result.
    std::weak_ptr<AISession> gone;
    EXPECT_EQ(AIEngineTurn::handleTool(gone, true, context, "getInfo", Json::object(), std::nullopt),
              "错误：会话已释放");
}

TEST_F(AIEngineTurnTest, FetchURLWithoutAUsableURL) {
    const WebFetchSession web = WebFetchSession::standard();
    // A missing url and one that is not a string get the same answer. No value at all, as for
    // setTempo, means that the tool is not handled off the main thread and has to take the normal
    // path.
    EXPECT_EQ(AIEngineTurn::handleOffMainTool("fetchURL", Json::object(), web), "缺少 url");
    EXPECT_EQ(AIEngineTurn::handleOffMainTool("fetchURL", {{"url", 3}}, web), "缺少 url");
    EXPECT_EQ(AIEngineTurn::handleOffMainTool("setTempo", Json::object(), web), std::nullopt);
}

TEST_F(AIEngineTurnTest, WebCallsRunOnTheEngineThreadAgainstALoopbackServer) {
    testing::LoopbackHTTPServer server;
    server.route("/page", testing::LoopbackHTTPServer::Response::text(200, "hello"));
    server.route("/gone", testing::LoopbackHTTPServer::Response::text(404, "no"));
    EngineTurnSetup turn = AIEngineTurn::setUp(*session, request());
    // Loopback access is opened for this server's port alone. The handler below holds the session
    // by reference, which is valid because the worker is joined before the function ends.
    const WebFetchSession web = WebFetchSession::allowingLoopbackPortsForTesting({server.port()});
    turn.adapter->offMainHandler = [&web](const std::string& name, const Json& args) {
        return AIEngineTurn::handleOffMainTool(name, args, web);
    };
    std::string page, gone;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        page = turn.adapter->performTool("fetchURL", {{"url", server.url("/page")}}, "c1");
        gone = turn.adapter->performTool("fetchURL", {{"url", server.url("/gone")}}, "c2");
        done = true;
    });
    // The main loop is not run: the web calls must not need it.
    worker.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(page, "hello");
    // An HTTP error status becomes the tool's answer text, so the worker carries on and finishes
    // normally.
    EXPECT_EQ(gone, "错误：HTTP 404");
}

// One engine run through the real back-end: the model calls setTempo, then answers.
TEST_F(AIEngineTurnTest, EngineRunAppliesAToolCallAndPublishesTheAnswer) {
    std::atomic<int> requests{0};
    // Takes the place of the network. The first request gets a tool call, later ones the final
    // text. Each channel is filled and finished before it is returned, so the engine reads a
    // complete stream.
    session->engineStreamProvider = [&](const AIEngineStreamBackend::Config&, const std::vector<Message>&,
                                        const std::vector<Json>&) {
        Channel<AIService::StreamChunk> channel;
        if (requests++ == 0) {
            channel.yield(AIService::ToolCallChunk{{"call-1", "setTempo", R"({"tempo":97})"}});
            channel.yield(AIService::DoneChunk{"tool_calls"});
        } else {
            channel.yield(AIService::ContentChunk{"好了"});
            channel.yield(AIService::DoneChunk{"stop"});
        }
        channel.finish();
        return channel;
    };
    EngineTurnSetup turn = AIEngineTurn::setUp(*session, request("把速度改成 97"));
    TurnResult result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = turn.engine->runTurn(turn.turnId, CancellationToken());
        done = true;
    });
    // The setTempo call needs the main thread, so the loop runs here until the engine is done.
    EXPECT_TRUE(MainLoop::shared().runUntil([&] { return done.load(); }, qarn::testing::kPatience));
    worker.join();
    // Runs what the worker posted just before it ended; without this the streamed text and the
    // flags checked below could still be out of date.
    MainLoop::shared().drain();

    EXPECT_EQ(result.finalContent, "好了");
    EXPECT_EQ(result.toolCallCount, 1);
    EXPECT_EQ(arranger.arrangement().tempo(), 97);
    ASSERT_EQ(turn.toolContext->appliedCommands.size(), 1u);
    EXPECT_EQ(session->streamingText(), "好了");
    // The status of the last tool call is still there after the answer, unlike the thinking flag.
    EXPECT_EQ(session->toolStatus.get(), "正在执行 setTempo…");
    EXPECT_FALSE(session->isThinking.get()) << "the published answer clears the thinking flag";
}

}  // namespace ai_engine_turn_test
}  // namespace qarn
