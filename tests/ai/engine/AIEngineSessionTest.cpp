/*
 * Drives an AIEngineSession against a scripted model stream and a fake tool host, and checks how
 * turns run and what they leave in the history. A test pushes scripts to the backend before the
 * call that consumes them, one for each request it expects, and registers tool answers on the
 * host. Each round of runTurn streams one script, runs its complete calls, appends the calls and
 * their results to the history and asks again, until a round has no call to run, an abort is seen
 * or the request fails. Outcomes are read from the turn result, the history and the requests and
 * calls that the fakes recorded.
 */
#include "ai/engine/AIEngineSession.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "EngineFakes.h"
#include "platform/Thread.h"
#include "platform/UUID.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::FakeHostExecutor;
using testing::fragmentChunk;
using testing::ScriptedBackend;
using testing::StreamScript;
using testing::toolCall;

class EngineSessionTest : public ::testing::Test {
protected:
    testing::TempDir temp;
    // Must stay below temp: members are built in order of declaration and this one needs the path.
    // They are destroyed in reverse, so this object goes before the directory it names.
    testing::ScopedEnv tmpdir{"TMPDIR", temp.path().c_str()};
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<FakeHostExecutor> host = std::make_shared<FakeHostExecutor>();
    CancellationToken token;

    // Builds a session that is ready for a turn, with the tool host attached and two messages in
    // the history, so the tests count from 2. The fixture holds the backend and the host as well,
    // so their records can still be read when the session is gone.
    std::shared_ptr<AIEngineSession> makeSession(AIEngineSessionConfig config = {}) {
        auto session = AIEngineSession::create(backend, std::move(config));
        session->hostToolExecutor = host;
        session->restoreHistory({AIEngineMessage::system("sys"), AIEngineMessage::user("hi")});
        return session;
    }
};

TEST_F(EngineSessionTest, NewSessionsGetDistinctUUIDIdentifiers) {
    auto session = AIEngineSession::create(backend, {});
    // 36 is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(session->traceId().size(), 36u);
    EXPECT_EQ(session->sessionId().size(), 36u);
    EXPECT_NE(session->traceId(), session->sessionId());
    EXPECT_TRUE(UUID::fromString(session->traceId()));
    auto named = AIEngineSession::create(backend, {}, "T", "S");
    EXPECT_EQ(named->traceId(), "T");
    EXPECT_EQ(named->sessionId(), "S");
}

TEST_F(EngineSessionTest, RestoreHistoryNeedsALeadingSystemMessage) {
    auto session = AIEngineSession::create(backend, {});
    // The list does contain a system message, but not at the front, so it is ignored as a whole
    // and nothing of it is kept.
    session->restoreHistory({AIEngineMessage::user("u"), AIEngineMessage::system("s")});
    EXPECT_TRUE(session->historyMessages().empty());
    session->restoreHistory({});
    EXPECT_TRUE(session->historyMessages().empty());
    session->restoreHistory({AIEngineMessage::system("s"), AIEngineMessage::user("u")});
    EXPECT_EQ(session->historyMessages().size(), 2u);
    // A refused list leaves the earlier history in place instead of clearing it, so the count
    // stays at 2 until reset() empties it.
    session->restoreHistory({AIEngineMessage::user("x")});
    EXPECT_EQ(session->historyMessages().size(), 2u);
    session->reset();
    EXPECT_TRUE(session->historyMessages().empty());
}

TEST_F(EngineSessionTest, StreamOnceFoldsChunksInOrder) {
    StreamScript s;
    AIEngineChunk a;
    a.contentDelta = "first ";
    a.reasoningDelta = "think";
    a.finishReason = "length";
    a.promptTokens = 10;
    // A chunk with nothing set must not call the callbacks and must not clear what the chunk
    // before it set.
    AIEngineChunk empty;
    AIEngineChunk b;
    b.contentDelta = "second";
    b.completionTokens = 7;
    s.chunks = {a, empty, b};
    backend->push(s);
    auto session = makeSession();
    std::vector<std::string> pieces, reasoning;
    session->onChunk = [&](const std::string& t) { pieces.push_back(t); };
    session->onReasoning = [&](const std::string& t) { reasoning.push_back(t); };
    auto round = session->streamOnce(session->historyMessages(), token);
    EXPECT_EQ(round.content, "first second");
    EXPECT_EQ(pieces, (std::vector<std::string>{"first ", "second"}));
    EXPECT_EQ(round.reasoning, "think");
    EXPECT_EQ(reasoning.size(), 1u);
    EXPECT_EQ(round.finishReason, "length");  // absent later values keep the earlier one
    EXPECT_EQ(round.promptTokens, 10);
    EXPECT_EQ(round.completionTokens, 7);
    EXPECT_TRUE(round.ttftSeconds.has_value());
    // streamOnce only folds the stream into its return value. The history is written in a separate
    // step, so it still holds the two restored messages.
    EXPECT_EQ(session->historyMessages().size(), 2u);
}

TEST_F(EngineSessionTest, StreamOnceOrdersSparseFragmentsByIndex) {
    StreamScript s;
    // Index 2 arrives first and index 1 never comes. Fragments are collected by index: index 2
    // joins "{" and "}" into "{}", while index 0 keeps its name Y and its arguments when only a
    // new identifier arrives. The calls come out in index order with the gap closed, so index 2
    // ends up as calls[1].
    s.chunks = {fragmentChunk(2, "B", "X", "{"), fragmentChunk(0, "A", "Y", "{}"),
                fragmentChunk(2, std::nullopt, std::nullopt, "}"), fragmentChunk(0, "A2", std::nullopt, std::nullopt)};
    backend->push(s);
    auto session = makeSession();
    auto round = session->streamOnce({}, token);
    ASSERT_EQ(round.calls.size(), 2u);
    EXPECT_EQ(round.calls[0], toolCall("A2", "Y", "{}"));  // a later identifier replaces the first
    EXPECT_EQ(round.calls[1], toolCall("B", "X", "{}"));
}

TEST_F(EngineSessionTest, EmptyStreamGivesAnEmptyRoundWithoutTimeToFirstChunk) {
    backend->push(StreamScript{});
    auto session = makeSession();
    auto round = session->streamOnce({}, token);
    // Comparing with a default aggregation also covers the time to the first chunk, which must
    // stay unset when no chunk came.
    EXPECT_EQ(round, AIEngineSession::RoundAggregation{});
}

TEST_F(EngineSessionTest, StreamThatThrowsKeepsNothing) {
    StreamScript s = StreamScript::text("partial");
    // The text is streamed before the error is raised. The exception then leaves streamOnce, so
    // the caller gets no partial round and the history does not change.
    s.throwAfterChunks = std::make_exception_ptr(AIHTTPStatusError(500, std::nullopt, "boom"));
    backend->push(s);
    auto session = makeSession();
    EXPECT_THROW(session->streamOnce(session->historyMessages(), token), AIHTTPStatusError);
    EXPECT_EQ(session->historyMessages().size(), 2u);
}

TEST_F(EngineSessionTest, AppendRoundWritesCallsResultsAndSkipsEmptyAnswers) {
    auto session = AIEngineSession::create(backend, {});
    // Text with no calls and finish "tool_calls" writes nothing; nor does reasoning alone.
    session->appendRoundToHistory("text", "r", {}, {}, "tool_calls", "t", "m");
    session->appendRoundToHistory("", "reasoning only", {}, {}, "stop", "t", "m");
    EXPECT_TRUE(session->historyMessages().empty());
    // One call with no results: the assistant message alone.
    session->appendRoundToHistory("", "", {toolCall("c1", "undo", "")}, {}, "tool_calls", "t", "m");
    auto history = session->historyMessages();
    ASSERT_EQ(history.size(), 1u);
    // Empty text and empty reasoning are stored as absent rather than as "", which matters because
    // a message's JSON carries content whenever it is present.
    EXPECT_FALSE(history[0].content);
    EXPECT_FALSE(history[0].reasoningContent);
    // Results follow their own order.
    auto a = toolCall("a", "x"), b = toolCall("b", "y");
    // The results are given as b, a although the calls are a, b, and they are appended as given.
    // With the message already there, the count becomes 1 + 1 assistant + 2 tool = 4.
    session->appendRoundToHistory("t", "", {a, b}, {{b, "rb"}, {a, "ra"}}, "tool_calls", "t", "m");
    history = session->historyMessages();
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[1].content, "t");
    EXPECT_EQ(history[2], AIEngineMessage::tool("b", "rb"));
    EXPECT_EQ(history[3], AIEngineMessage::tool("a", "ra"));
    // With no calls and a finish reason other than "tool_calls", the text is written as an
    // assistant message, and the reasoning goes along with it.
    session->appendRoundToHistory("answer", "why", {}, {}, "stop", "t", "m");
    EXPECT_EQ(session->historyMessages().back(), AIEngineMessage::assistant("answer", std::nullopt, "why"));
}

TEST_F(EngineSessionTest, AnsweredTurnReturnsTextAndFinishReason) {
    backend->push(StreamScript::text("done", "stop"));
    auto session = makeSession();
    auto result = session->runTurn("turn-1", token);
    EXPECT_EQ(result.termination, TurnTermination::noToolCall);
    EXPECT_EQ(result.rounds, 1);
    EXPECT_EQ(result.toolCallCount, 0);
    EXPECT_EQ(result.finalContent, "done");
    EXPECT_EQ(result.finalFinishReason, "stop");
    EXPECT_FALSE(result.lastRoundEmpty);
    EXPECT_EQ(result.turnId, "turn-1");
    EXPECT_EQ(session->historyMessages().back(), AIEngineMessage::assistant("done", std::nullopt));
}

TEST_F(EngineSessionTest, ToolRoundsThenEmptyAnswerKeepTheLastText) {
    host->on("getProjectSummary", [](const Json&) { return "summary"; });
    backend->push(StreamScript::calls({toolCall("c1", "getProjectSummary")}, "looking"));
    backend->push(StreamScript::calls({toolCall("c2", "getProjectSummary", "{\"a\":1}")}, "again"));
    backend->push(StreamScript::calls({toolCall("c3", "getProjectSummary", "{\"a\":2}")}));
    // Blank text marks the last round as empty, yet it is not the empty string, so finalContent
    // keeps it and does not go back to "again". Only a truly empty text falls back to an earlier
    // round, as the next test shows.
    backend->push(StreamScript::text(" \n", "stop"));
    auto session = makeSession();
    auto result = session->runTurn(std::nullopt, token);
    EXPECT_EQ(result.termination, TurnTermination::noToolCall);
    EXPECT_EQ(result.rounds, 4);
    EXPECT_EQ(result.toolCallCount, 3);
    EXPECT_TRUE(result.lastRoundEmpty);
    EXPECT_EQ(result.finalContent, " \n");  // the last round's text, not empty
    EXPECT_EQ(result.turnId.size(), 36u);
    // Each request carries the history so far: system, user, then assistant + tool per round.
    auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].messages.size(), 4u);
    // Each tool round adds two messages, so the four requests carry 2, 4, 6 and 8. Index 7 of the
    // last one is therefore the result of the third call.
    EXPECT_EQ(requests[3].messages.size(), 8u);
    EXPECT_EQ(requests[3].messages[7], AIEngineMessage::tool("c3", "summary"));
}

TEST_F(EngineSessionTest, EmptyFinalAnswerFallsBackToTheLatestText) {
    host->on("undo", [](const Json&) { return "ok"; });
    backend->push(StreamScript::calls({toolCall("c1", "undo")}, "working"));
    backend->push(StreamScript::text("", "stop"));
    auto result = makeSession()->runTurn(std::nullopt, token);
    // The fallback fills finalContent from the earlier round, so a caller that needs to know
    // whether the last round said anything must look at lastRoundEmpty.
    EXPECT_EQ(result.finalContent, "working");
    EXPECT_TRUE(result.lastRoundEmpty);
    EXPECT_EQ(result.rounds, 2);
}

TEST_F(EngineSessionTest, IncompleteArgumentsAreDroppedAndEndTheTurn) {
    for (const char* arguments : {"[1,2]", "not json", "{\"a\":"}) {
        SCOPED_TRACE(arguments);
        backend->push(StreamScript::calls({toolCall("c1", "undo", arguments)}));
        auto session = makeSession();
        auto result = session->runTurn(std::nullopt, token);
        // Once the unusable call is dropped the round has none left, so the turn ends as if no
        // tool had been asked for, although the finish reason still says "tool_calls". That pair,
        // no calls with this finish reason, writes nothing to the history, which stays at 2
        // messages.
        EXPECT_EQ(result.termination, TurnTermination::noToolCall);
        EXPECT_EQ(result.finalFinishReason, "tool_calls");
        EXPECT_EQ(session->historyMessages().size(), 2u);
    }
    // The fixture's host serves all three turns, so one check after the loop covers them together.
    EXPECT_TRUE(host->calls().empty());
}

// Tools without parameters stream "" or blanks; they run with an empty object.
TEST_F(EngineSessionTest, EmptyOrBlankArgumentsRunAsAnEmptyObject) {
    // Returns the arguments it was given, so the tool itself has to cope with an object here and
    // not with blank text.
    host->on("undo", [](const Json& args) { return args.dump(); });
    backend->push(StreamScript::calls({toolCall("c1", "undo", ""), toolCall("c2", "undo", "  \n")}));
    backend->push(StreamScript::text("ok"));
    auto session = makeSession();
    std::vector<std::pair<std::string, bool>> usage;
    // The second value tells whether the call failed. Both are expected to be false, so blank
    // arguments do not count as a tool failure.
    session->roundPolicy.onToolUsage = [&](const std::string& n, bool failed) { usage.emplace_back(n, failed); };
    auto result = session->runTurn(std::nullopt, token);
    EXPECT_EQ(result.toolCallCount, 2);
    auto calls = host->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arguments, "{}");
    EXPECT_EQ(calls[1].arguments, "{}");
    EXPECT_EQ(usage, (std::vector<std::pair<std::string, bool>>{{"undo", false}, {"undo", false}}));
}

TEST_F(EngineSessionTest, AbortBeforeTheTurnIsUsedUpByThatTurn) {
    auto session = makeSession();
    session->steering().requestAbort();
    // The second request must not be left over for the next turn. An abort is a flag and not a
    // count: the turn that it stops clears it, and the turn after that runs normally.
    session->steering().requestAbort();
    auto result = session->runTurn("t", token);
    EXPECT_EQ(result.termination, TurnTermination::aborted);
    EXPECT_EQ(result.rounds, 0);
    EXPECT_TRUE(backend->requests().empty());
    EXPECT_FALSE(session->steering().isAbortRequested());
    backend->push(StreamScript::text("next"));
    EXPECT_EQ(session->runTurn("u", token).termination, TurnTermination::noToolCall);
}

// A stop pressed while the model streams: the round's calls never run, and no call is left in
// the history without its result.
TEST_F(EngineSessionTest, StopDuringStreamingRunsNoCallOfThatRound) {
    host->on("addNotes", [](const Json&) { return "written"; });
    auto session = makeSession();
    StreamScript s = StreamScript::calls({toolCall("c1", "addNotes")}, "let me write");
    // Runs inside the turn, after the chunks are delivered and before the calls of the round would
    // start. The request was already made, so the round counts as 1, while toolCallCount stays 0.
    s.afterChunks = [&] { session->steering().requestAbort(); };
    backend->push(s);
    auto result = session->runTurn(std::nullopt, token);
    EXPECT_EQ(result.termination, TurnTermination::aborted);
    EXPECT_EQ(result.rounds, 1);
    EXPECT_EQ(result.toolCallCount, 0);
    EXPECT_TRUE(host->calls().empty());
    EXPECT_FALSE(session->steering().isAbortRequested());
    for (const auto& m : session->historyMessages()) EXPECT_FALSE(m.toolCalls) << m.role;
}

TEST_F(EngineSessionTest, AbortDuringABatchLetsItFinishAndCountsTheRound) {
    auto session = makeSession();
    // The handler runs for c1 and again for c2, since an abort raised by the first call does not
    // cut the batch short. Stopping between them would leave c2 in the history without a result.
    host->on("addNotes", [&](const Json&) {
        session->steering().requestAbort();
        return "written";
    });
    backend->push(StreamScript::calls({toolCall("c1", "addNotes"), toolCall("c2", "addNotes")}, "writing"));
    auto result = session->runTurn(std::nullopt, token);
    EXPECT_EQ(result.termination, TurnTermination::aborted);
    EXPECT_EQ(result.rounds, 1);
    EXPECT_EQ(result.toolCallCount, 2);
    EXPECT_EQ(result.finalContent, "writing");
    auto history = session->historyMessages();
    // 2 restored messages, 1 assistant message with both calls and 2 results make 5, so index 4 is
    // the answer to c2.
    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(history[4], AIEngineMessage::tool("c2", "written"));
    // The abort is noticed before a second request goes out. No second script was pushed for one
    // either.
    EXPECT_EQ(backend->requests().size(), 1u);
}

TEST_F(EngineSessionTest, CancellingTheTokenWhileBlockedAbortsWithoutClassifying) {
    StreamScript s;
    s.blockUntilCancelled = true;
    backend->push(s);
    auto session = makeSession();
    // The thread waits until the backend has recorded the request and cancels only then. A token
    // cancelled earlier would end the turn before any request, with 0 rounds instead of the 1
    // expected below.
    Thread canceller("canceller", [&] {
        while (backend->requests().empty()) std::this_thread::yield();
        token.cancel();
    });
    auto result = session->runTurn(std::nullopt, token);
    // The lambda refers to the token and the backend by reference, so the thread has to finish
    // before the test does.
    canceller.join();
    EXPECT_EQ(result.termination, TurnTermination::aborted);
    // A cancelled stream is an abort and not a provider failure, so no failure code may be set.
    EXPECT_FALSE(result.failureCode);
    EXPECT_EQ(result.rounds, 1);
}

TEST_F(EngineSessionTest, FailedRequestsEndTheTurnWithTheirClass) {
    struct Case {
        std::exception_ptr error;
        TurnTermination termination;
        std::optional<AIProviderFailureCode> code;
        std::string message;
    };
    std::vector<Case> cases = {
        {std::make_exception_ptr(AIHTTPStatusError(401, std::nullopt, "login_expired")),
         TurnTermination::unrecoverableError, AIProviderFailureCode::auth, "HTTP 401：login_expired"},
        {std::make_exception_ptr(AIStreamIdleTimeoutError(60)), TurnTermination::unrecoverableError,
         AIProviderFailureCode::streamIdle, "流空闲超时（60 秒无增量）"},
        {std::make_exception_ptr(NetworkError(NetworkErrorCode::networkConnectionLost)),
         TurnTermination::unrecoverableError, AIProviderFailureCode::transport, "The network connection was lost."},
        // A cancelled transfer is an abort, never a transport failure that could be retried.
        {std::make_exception_ptr(NetworkError(NetworkErrorCode::cancelled)), TurnTermination::aborted, std::nullopt,
         ""},
        {std::make_exception_ptr(CancelledError()), TurnTermination::aborted, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Raises each error at two points, after "partial" has been streamed and when the request
        // is made. Both must end the turn in the same way, and the streamed text must not reach
        // the history.
        for (bool atRequest : {false, true}) {
            StreamScript s = StreamScript::text("partial");
            (atRequest ? s.throwAtRequest : s.throwAfterChunks) = c.error;
            backend->push(s);
            auto session = makeSession();
            session->retryPolicy = AIRetryPolicy(1, std::nullopt, 2, 60, 60, 30);  // one attempt: no retry
            auto result = session->runTurn(std::nullopt, token);
            SCOPED_TRACE(c.message);
            EXPECT_EQ(result.termination, c.termination);
            EXPECT_EQ(result.failureCode, c.code);
            EXPECT_EQ(result.rounds, 1);
            // The message is compared only for real failures; for the two aborts the code is
            // absent and the text is left open.
            if (c.code) {
                EXPECT_EQ(result.errorMessage, c.message);
            }
            EXPECT_EQ(session->historyMessages().size(), 2u);
        }
    }
}

TEST_F(EngineSessionTest, UsageIsRecordedWithReportedOrEstimatedTokens) {
    auto session = makeSession();
    session->usageLedger = std::make_shared<AIUsageLedger>();
    session->tokenMeter = std::make_shared<AIContextTokenMeter>();
    session->turnFactsProvider = [] { return TurnFacts{"model-x", "high"}; };
    StreamScript reported = StreamScript::text("abc");
    reported.chunks[0].promptTokens = 1000;
    reported.chunks[0].completionTokens = 5;
    backend->push(reported);
    session->runTurn(std::nullopt, token);
    // The history now reads "sys", "hi", "abc", "你好吗". These four messages are the second request,
    // whose size has to be estimated because its script reports no tokens.
    session->appendUserMessage("你好吗");
    backend->push(StreamScript::text("你好吗abc"));
    session->runTurn(std::nullopt, token);
    auto records = session->usageLedger->records();
    ASSERT_EQ(records.size(), 2u);
    // The ledger returns the newest record first, so records[1] belongs to the first turn, with
    // the counts its stream reported, and records[0] to the second.
    EXPECT_EQ(records[1].promptTokens, 1000);
    EXPECT_EQ(records[1].completionTokens, 5);
    EXPECT_EQ(records[1].model, "model-x");
    EXPECT_EQ(records[1].attempt, 1);
    EXPECT_EQ(records[1].querySource, AIQuerySource::mainTurn);
    // Nothing reported: the local estimates ("sys" "hi" "abc" "你好吗" is 3+2+3+6 = 14 / 3 -> 5).
    EXPECT_EQ(records[0].promptTokens, 5);
    // The answer "你好吗abc" counts 6 + 3 = 9, and 9 / 3 gives 3.
    EXPECT_EQ(records[0].completionTokens, 3);
    // The anchor measures the next request from the reported count: the 2 anchored messages and
    // the 2 added since.
    EXPECT_EQ(session->tokenMeter->estimate(session->historyMessages()),
              1000 + AIContextTokenMeter::localEstimate(session->historyMessages(), 2));
}

TEST_F(EngineSessionTest, SoftLimitRemindsOnceAtTheFirstCallPastIt) {
    host->on("getChordTrack", [](const Json&) { return "chords"; });
    AIEngineSessionConfig config;
    config.toolSoftReminderLimit = 25;
    auto session = makeSession(config);
    std::vector<AIEngineToolCall> first, second;
    for (int i = 0; i < 20; ++i)
        first.push_back(toolCall("a" + std::to_string(i), "getChordTrack", "{\"i\":" + std::to_string(i) + "}"));
    for (int i = 0; i < 6; ++i)
        second.push_back(toolCall("b" + std::to_string(i), "getChordTrack", "{\"j\":" + std::to_string(i) + "}"));
    // The first round makes 20 calls and stays under the limit of 25. The second adds 6, so the
    // limit is passed inside that batch. The batch still runs to its end, and the reminder gives
    // the total of 26.
    backend->push(StreamScript::calls(first));
    backend->push(StreamScript::calls(second));
    backend->push(StreamScript::text("done"));
    auto result = session->runTurn(std::nullopt, token);
    EXPECT_EQ(result.toolCallCount, 26);
    int reminders = 0;
    for (const auto& m : session->historyMessages())
        if (m.role == "user" && m.content && m.content->find("<system-reminder>") == 0) {
            ++reminders;
            EXPECT_NE(m.content->find("本轮已调用 26 次工具"), std::string::npos);
            EXPECT_NE(m.content->find("（软提醒阈值 25 次，不强制停止）"), std::string::npos);
        }
    EXPECT_EQ(reminders, 1);
    // The reminder follows the round's tool results.
    EXPECT_EQ(session->historyMessages()[session->historyMessages().size() - 2].role, "user");
}

TEST_F(EngineSessionTest, RequestsOfferTheWhitelistedTools) {
    AIEngineSessionConfig config;
    config.hostTools = std::vector<Json>{Json{{"type", "function"}, {"function", {{"name", "undo"}}}},
                                         Json{{"type", "function"}, {"function", {{"name", "addNotes"}}}}};
    // The profile names only undo, so addNotes is filtered out of the request although the host
    // offers both.
    config.profile = AIEngineProfile{"p", "P", {"undo"}, ""};
    backend->push(StreamScript::text("x"));
    makeSession(config)->runTurn(std::nullopt, token);
    auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].tools.size(), 1u);
    EXPECT_EQ(requests[0].tools[0]["function"]["name"], "undo");
}

TEST_F(EngineSessionTest, RunSingleRoundExecutesCompleteCallsOnly) {
    host->on("undo", [](const Json&) { return "undone"; });
    StreamScript s;
    // The first call has complete arguments, while those of the second break off after "a":. Only
    // c1 is run and recorded, so the history grows from 2 to 4 by one assistant message and one
    // result.
    s.chunks = {fragmentChunk(0, "c1", "undo", "{}"), fragmentChunk(1, "c2", "redo", "{\"a\":")};
    s.chunks.back().finishReason = "tool_calls";
    backend->push(s);
    auto session = makeSession();
    auto result = session->runSingleRound(token);
    ASSERT_EQ(result.toolResults.size(), 1u);
    EXPECT_EQ(result.toolResults[0].result, "undone");
    EXPECT_EQ(result.finishReason, "tool_calls");
    EXPECT_EQ(session->historyMessages().size(), 4u);
    // A failed request is thrown to the caller.
    StreamScript failing;
    failing.throwAtRequest = std::make_exception_ptr(AIHTTPStatusError(500, std::nullopt, ""));
    backend->push(failing);
    // runTurn turns a failed request into a termination and an error message; runSingleRound lets
    // the exception through, so its callers must catch it themselves.
    EXPECT_THROW(session->runSingleRound(token), AIHTTPStatusError);
}

TEST_F(EngineSessionTest, CancelledTokenBeforeTheTurnSendsNothing) {
    // Cancelled before runTurn is entered, so the token has to be checked ahead of the first
    // request and not just while streaming.
    token.cancel();
    auto session = makeSession();
    auto result = session->runTurn("t", token);
    EXPECT_EQ(result.termination, TurnTermination::aborted);
    EXPECT_EQ(result.rounds, 0);
    EXPECT_TRUE(backend->requests().empty());
}

// A compaction policy with a fixed rule: three or more messages are cut to the first one and a
// short user message, and fewer are left alone by returning nullopt. It notes each estimate it is
// given, so the test can check what the session measured.
class ShrinkingPolicy final : public TurnCompactionPolicy {
public:
    std::optional<std::vector<AIEngineMessage>> compactIfNeeded(const std::vector<AIEngineMessage>& messages,
                                                                int64_t estimate) override {
        estimates.push_back(estimate);
        if (messages.size() < 3) return std::nullopt;
        // The first message is the system message, kept so that the compacted history still starts
        // with one.
        return std::vector<AIEngineMessage>{messages.front(), AIEngineMessage::user("summary")};
    }
    std::optional<std::vector<AIEngineMessage>> reactiveCompact(const std::vector<AIEngineMessage>&,
                                                                const std::string&) override {
        return std::nullopt;
    }
    std::vector<int64_t> estimates;
};

TEST_F(EngineSessionTest, ProactiveCompactionReplacesTheHistoryBeforeARequest) {
    host->on("undo", [](const Json&) { return "ok"; });
    auto session = makeSession();
    auto policy = std::make_shared<ShrinkingPolicy>();
    session->compactionPolicy = policy;
    backend->push(StreamScript::calls({toolCall("c1", "undo")}));
    backend->push(StreamScript::text("done"));
    session->runTurn(std::nullopt, token);
    auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 2u);
    // Two messages are below the policy's minimum of three, so the first request goes out uncut.
    // The tool round then brings the history to 4, and the policy acts before the second request.
    EXPECT_EQ(requests[0].messages.size(), 2u);
    // Before the second request the round's four messages were compacted to two.
    ASSERT_EQ(requests[1].messages.size(), 2u);
    EXPECT_EQ(requests[1].messages[1], AIEngineMessage::user("summary"));
    // Without a meter the estimate is the local one of the whole history ("sys" "hi": 5 / 3 -> 2).
    EXPECT_EQ(policy->estimates.front(), 2);
}

TEST(CommittedToolResultAnchorTest, KeepsUpToTheLastToolResultAndLaterUserMessages) {
    AICommittedToolResultAnchor anchor;
    auto call = AIEngineMessage::assistant(std::nullopt, std::vector<AIEngineToolCall>{toolCall("c", "undo")});
    std::vector<AIEngineMessage> full = {AIEngineMessage::system("s"),
                                         AIEngineMessage::user("u"),
                                         call,
                                         AIEngineMessage::tool("c", "r"),
                                         AIEngineMessage::assistant("late", std::nullopt),
                                         AIEngineMessage::user("more")};
    auto prefix = anchor.anchorPrefix(full);
    // Indices 0 to 3 reach up to the tool result and are kept. The assistant text "late" at index
    // 4 is dropped and the user message at index 5 stays, so 6 messages become 5.
    ASSERT_EQ(prefix.size(), 5u);
    EXPECT_EQ(prefix[3].role, "tool");
    EXPECT_EQ(prefix[4], AIEngineMessage::user("more"));
    std::vector<AIEngineMessage> none = {AIEngineMessage::system("s"), AIEngineMessage::user("u"),
                                         AIEngineMessage::assistant("a", std::nullopt)};
    // With no tool result there is no point to cut at, so the list comes back whole, including its
    // closing assistant message.
    EXPECT_EQ(anchor.anchorPrefix(none), none);
}

}  // namespace
}  // namespace qarn
