/*
 * Checks when a failed model request is sent again, how long the engine waits first, and how a
 * turn ends once retries run out. The first half calls the retry policy and the status line
 * directly with numbers. The second half runs whole turns through a session whose backend replays
 * queued scripts and whose sleeper records waits instead of sleeping. Each turn consumes scripts
 * in the order they were pushed, and the tests then compare the turn result, the recorded waits,
 * the requests the backend saw and the events in the ledger.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "EngineFakes.h"
#include "ai/engine/AIContextCompactionPolicy.h"
#include "ai/engine/AIEngineSession.h"
#include "ai/engine/AIRetryPolicy.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::ScriptedBackend;
using testing::StreamScript;
using testing::toolCall;

// Without a retryAfter value the policy works out its own wait from the attempt number; with one,
// the server's wait takes its place.
AIProviderFailure failureOf(AIProviderFailureCode code, bool retryable = true,
                            std::optional<double> retryAfter = std::nullopt) {
    AIProviderFailure f;
    f.code = code;
    f.retryable = retryable;
    f.retryAfterSeconds = retryAfter;
    return f;
}

TEST(AIRetryPolicyTest, PresetsGrowTheirWaitsToTheCap) {
    std::vector<double> waits;
    for (int n = 1; n <= 10; ++n) waits.push_back(AIRetryPolicy::standard.delay(n));
    // The wait is 2 doubled for each further attempt: the fifth gives 32, the sixth would give 64
    // and is held at the cap of 60.
    EXPECT_EQ(waits, (std::vector<double>{2, 4, 8, 16, 32, 60, 60, 60, 60, 60}));
    EXPECT_EQ(AIRetryPolicy::officialRelay.delay(1), 0.5);
    EXPECT_EQ(AIRetryPolicy::officialRelay.delay(2), 1.0);
    // Attempt numbers below 1 count as the first attempt, so a bad counter cannot produce a wait
    // shorter than the base.
    EXPECT_EQ(AIRetryPolicy::standard.delay(0), 2.0);
    EXPECT_EQ(AIRetryPolicy::standard.delay(-3), 2.0);
    EXPECT_EQ(AIRetryPolicy::standard.delay(int64_t{1} << 40), 60.0);  // 2^(n-1) overflows to the cap
    // The idle timeout grows by a fixed step instead of doubling: 60 for attempts 0 and 1, then 90
    // and 120.
    for (int n : {0, 1, 2, 3}) EXPECT_EQ(AIRetryPolicy::standard.idleTimeout(n), n <= 1 ? 60.0 : 60.0 + 30.0 * (n - 1));
    // The arguments are the attempt limit, a separate limit for rate and quota failures, base
    // wait, cap, idle base and idle step. With the second one absent, rate limits fall back to the
    // general 4. The base of 5 is above the cap of 3, so even the first wait is capped.
    AIRetryPolicy small(4, std::nullopt, 5.0, 3.0, 60, 30);
    EXPECT_EQ(small.delay(1), 3.0);
    EXPECT_EQ(small.attemptLimit(AIProviderFailureCode::rateLimited), 4);
}

TEST(AIRetryPolicyTest, RetriesOnlyRetryableFailuresWithinTheirLimit) {
    const auto rate = failureOf(AIProviderFailureCode::rateLimited);
    // The attempt number is the one that has just failed, and the limit counts attempts, not
    // retries. With a limit of 11, a failure on attempt 10 may be repeated and one on attempt 11
    // may not.
    EXPECT_TRUE(AIRetryPolicy::standard.shouldRetry(rate, 10));
    EXPECT_FALSE(AIRetryPolicy::standard.shouldRetry(rate, 11));
    const auto transport = failureOf(AIProviderFailureCode::transport);
    EXPECT_TRUE(AIRetryPolicy::officialRelay.shouldRetry(transport, 2));
    EXPECT_FALSE(AIRetryPolicy::officialRelay.shouldRetry(transport, 3));
    // The retryable flag is decisive: this fails at the first attempt although the limit is far
    // away.
    EXPECT_FALSE(AIRetryPolicy::standard.shouldRetry(failureOf(AIProviderFailureCode::auth, false), 1));
    // Quota and rate failures share the limit of 1, while transport failures keep the general
    // limit of 4.
    AIRetryPolicy split(4, 1, 2, 60, 60, 30);
    EXPECT_FALSE(split.shouldRetry(failureOf(AIProviderFailureCode::quota), 1));
    EXPECT_FALSE(split.shouldRetry(rate, 1));
    EXPECT_TRUE(split.shouldRetry(transport, 3));
    EXPECT_FALSE(split.shouldRetry(transport, 4));
}

TEST(AIRetryPolicyTest, ServerWaitsAreClampedAndNonFiniteOnesIgnored) {
    // The cases run as attempt 3, whose own wait is 8 seconds. A result of 8 therefore shows that
    // the server's value was ignored, while 60 and 0 show that it was clamped.
    const struct {
        double retryAfter;
        double wait;
    } cases[] = {{120, 60}, {0.25, 0.25}, {-5, 0}, {0, 0}, {INFINITY, 8}, {NAN, 8}, {-INFINITY, 8}};
    for (const auto& c : cases)
        EXPECT_EQ(AIRetryPolicy::standard.delay(failureOf(AIProviderFailureCode::rateLimited, true, c.retryAfter), 3),
                  c.wait)
            << c.retryAfter;
}

TEST(AIRetryPolicyTest, EnvironmentValuesFallBackUnlessClean) {
    const struct {
        const char* name;
        const char* value;
        // The whole policy is compared, so a case also proves that the other fields kept their
        // standard values. A retry maximum of 4 replaces both attempt limits, the general one and
        // the one for rate limits.
        AIRetryPolicy expected;
    } cases[] = {
        {"QARN_AI_RETRY_MAX", "0", AIRetryPolicy::standard},
        {"QARN_AI_RETRY_MAX", "-2", AIRetryPolicy::standard},
        {"QARN_AI_RETRY_MAX", "3.5", AIRetryPolicy::standard},
        {"QARN_AI_RETRY_MAX", " 5", AIRetryPolicy::standard},
        {"QARN_AI_RETRY_MAX", "", AIRetryPolicy::standard},
        {"QARN_AI_RETRY_MAX", "99999999999999999999", AIRetryPolicy::standard},
        {"QARN_AI_RETRY_MAX", "+4", AIRetryPolicy(4, 4, 2, 60, 60, 30)},
        {"QARN_AI_RETRY_BASE_SECONDS", "0.25", AIRetryPolicy(11, 11, 0.25, 60, 60, 30)},
        {"QARN_AI_RETRY_BASE_SECONDS", "0", AIRetryPolicy::standard},
        {"QARN_AI_RETRY_BASE_SECONDS", "-1", AIRetryPolicy::standard},
        {"QARN_AI_RETRY_BASE_SECONDS", "abc", AIRetryPolicy::standard},
        {"QARN_AI_RETRY_BASE_SECONDS", "inf", AIRetryPolicy::standard},
        {"QARN_AI_RETRY_BASE_SECONDS", "1e400", AIRetryPolicy::standard},
        {"QARN_AI_RETRY_BASE_SECONDS", "nan", AIRetryPolicy::standard},
        {"QARN_AI_RETRY_BASE_SECONDS", " 1", AIRetryPolicy::standard},
        {"QARN_AI_RETRY_CAP_SECONDS", "10", AIRetryPolicy(11, 11, 2, 10, 60, 30)},
        {"QARN_AI_RETRY_CAP_SECONDS", "1,5", AIRetryPolicy::standard},
        {"QARN_AI_IDLE_TIMEOUT_BASE", "1.5", AIRetryPolicy(11, 11, 2, 60, 1.5, 30)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AIRetryPolicy::fromEnvironment({{c.name, c.value}}), c.expected) << c.name << "=" << c.value;
    EXPECT_EQ(AIRetryPolicy::fromEnvironment(std::map<std::string, std::string>{}), AIRetryPolicy::standard);
}

TEST(AIRetryPolicyTest, StatusLinesNameTheRetryBudgetDelayAndClass) {
    using C = AIProviderFailureCode;
    // A budget below 1 is shown as 1, while the retry number is printed as given, hence 2/1. The
    // wording for no wait is chosen before the delay is truncated: 0 reads as immediate, but 0.75
    // still reads as 0 seconds. An infinite delay is held at 86400, because it could not be
    // converted to a whole number.
    const struct {
        int64_t retry, budget;
        double delay;
        C code;
        const char* text;
    } cases[] = {
        {1, 10, 2, C::rateLimited, "重试模型请求 1/10，2 秒后：触发限流"},
        {3, 10, 0.75, C::quota, "重试模型请求 3/10，0 秒后：配额耗尽"},  // truncated toward zero
        {2, 0, 0, C::transport, "重试模型请求 2/1，立即：连接中断"},
        {1, -4, 59.9, C::streamIdle, "重试模型请求 1/1，59 秒后：流空闲超时"},
        {1, 1, INFINITY, C::contextExceeded, "重试模型请求 1/1，86400 秒后：上下文超窗"},
        {1, 1, 0, C::auth, "重试模型请求 1/1，立即：认证失败"},
        {1, 1, 0, C::protocolViolation, "重试模型请求 1/1，立即：请求协议不合约"},
        {1, 1, 0, C::noUpstreamKey, "重试模型请求 1/1，立即：服务端供应未就绪"},
        {1, 1, 0, C::unknown, "重试模型请求 1/1，立即：未知错误"},
    };
    for (const auto& c : cases) EXPECT_EQ(AIEngineSession::retryStatusLine(c.retry, c.budget, c.delay, c.code), c.text);
}

// Shared setup for turns against the scripted backend. TMPDIR points into a folder of the test's
// own, and temp must stay declared above tmpdir because members are initialised in order and
// tmpdir reads its path.
class EngineRetryTest : public ::testing::Test {
protected:
    testing::TempDir temp;
    testing::ScopedEnv tmpdir{"TMPDIR", temp.path().c_str()};
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<AITurnEventLedger> ledger = std::make_shared<AITurnEventLedger>("T", "S");
    std::vector<double> slept;
    CancellationToken token;

    std::shared_ptr<AIEngineSession> makeSession(std::vector<AIEngineMessage> history = {AIEngineMessage::system("sys"),
                                                                                         AIEngineMessage::user("hi")}) {
        auto session = AIEngineSession::create(backend, {}, std::nullopt, std::nullopt, ledger);
        session->restoreHistory(std::move(history));
        // Records the wait and returns at once, so a turn that would wait for minutes finishes
        // immediately. The lambda holds a pointer to the fixture, so the session must not run
        // after the fixture is gone.
        session->retrySleeper = [this](double seconds) { slept.push_back(seconds); };
        return session;
    }
    // The error is raised when the request is made, before any reply text arrives. It is kept as
    // an exception_ptr so that a single script type can carry HTTP, network and cancellation
    // errors.
    static StreamScript failing(std::exception_ptr error) {
        StreamScript s;
        s.throwAtRequest = std::move(error);
        return s;
    }
    static StreamScript status(int code, std::optional<double> retryAfter = std::nullopt, std::string body = {}) {
        return failing(std::make_exception_ptr(AIHTTPStatusError(code, retryAfter, std::move(body))));
    }
    // Copies the matching events in ledger order, so index 0 is the earliest and index 1 belongs
    // to the first retry.
    std::vector<SessionEvent> eventsOf(SessionEventKind kind) const {
        std::vector<SessionEvent> out;
        for (const auto& e : ledger->events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
};

TEST_F(EngineRetryTest, OneRateLimitThenSuccessWaitsOnceAndAnnouncesWithoutMessageId) {
    backend->push(status(429));
    backend->push(StreamScript::text("ok"));
    auto session = makeSession();
    auto usage = std::make_shared<AIUsageLedger>();
    session->usageLedger = usage;
    const TurnResult result = session->runTurn("turn", token);
    EXPECT_EQ(result.termination, TurnTermination::noToolCall);
    // A retry repeats the same round, so two requests still count as one round; the attempt number
    // is what rises to 2 in the usage record and the request event.
    EXPECT_EQ(result.rounds, 1);
    EXPECT_EQ(slept, (std::vector<double>{2}));
    const auto reminders = eventsOf(SessionEventKind::systemReminder);
    ASSERT_EQ(reminders.size(), 1u);
    EXPECT_FALSE(reminders[0].messageId);
    EXPECT_EQ(std::get<sessionevents::SystemReminder>(reminders[0].payload).text,
              "重试模型请求 1/10，2 秒后：触发限流");
    ASSERT_EQ(usage->count(), 1u);
    EXPECT_EQ(usage->records()[0].attempt, 2);
    const auto requests = eventsOf(SessionEventKind::request);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(std::get<sessionevents::Request>(requests[1].payload).attempt, 2);
    EXPECT_EQ(std::get<sessionevents::UsageReport>(eventsOf(SessionEventKind::usageReport)[0].payload).attempt, 2);
    // The status line is no part of the conversation.
    for (const auto& m : session->historyMessages()) EXPECT_EQ(m.content->find("重试"), std::string::npos);
}

TEST_F(EngineRetryTest, ElevenRateLimitsEndTheTurnAfterTheFullWaitList) {
    // Eleven is the standard attempt limit. Ten waits lie between eleven requests, and the last
    // failure ends the turn without another wait or reminder.
    for (int i = 0; i < 11; ++i) backend->push(status(429));
    auto session = makeSession();
    const TurnResult result = session->runTurn("turn", token);
    EXPECT_EQ(result.termination, TurnTermination::unrecoverableError);
    EXPECT_EQ(result.failureCode, AIProviderFailureCode::rateLimited);
    // With an empty response body the message says so in words instead of ending after the colon.
    EXPECT_EQ(result.errorMessage, "HTTP 429：无响应体");
    EXPECT_EQ(result.rounds, 1);
    EXPECT_EQ(slept, (std::vector<double>{2, 4, 8, 16, 32, 60, 60, 60, 60, 60}));
    EXPECT_EQ(backend->requests().size(), 11u);
    EXPECT_EQ(eventsOf(SessionEventKind::systemReminder).size(), 10u);
    const auto ended = eventsOf(SessionEventKind::turnEnded);
    ASSERT_EQ(ended.size(), 1u);
    const auto& payload = std::get<sessionevents::TurnEnded>(ended[0].payload);
    EXPECT_EQ(payload.termination, "unrecoverable_error");
    EXPECT_EQ(payload.failureCode, "rate_limited");
    EXPECT_EQ(payload.lastRoundEmpty, false);
}

TEST_F(EngineRetryTest, ServerWaitIsHonouredUpToSixtySeconds) {
    backend->push(status(429, 120.0));
    backend->push(status(429, -5.0));
    backend->push(StreamScript::text("ok"));
    auto session = makeSession();
    EXPECT_EQ(session->runTurn("t", token).termination, TurnTermination::noToolCall);
    // The negative wait becomes 0 and still goes through the sleeper, which is why it appears in
    // the list. A broken connection, tested below, does not call the sleeper at all.
    EXPECT_EQ(slept, (std::vector<double>{60, 0}));
    const auto reminders = eventsOf(SessionEventKind::systemReminder);
    ASSERT_EQ(reminders.size(), 2u);
    EXPECT_EQ(std::get<sessionevents::SystemReminder>(reminders[1].payload).text, "重试模型请求 2/10，立即：触发限流");
}

TEST_F(EngineRetryTest, BrokenConnectionResendsFromTheCommittedAnchorAtOnce) {
    // The history holds a finished tool call with its result, then a piece of plain assistant
    // text, then a new user message. It shows which of these survive a resend.
    AIEngineMessage calls = AIEngineMessage::assistant(std::nullopt, std::vector{toolCall("c1", "getTrackNotes")});
    backend->push(failing(std::make_exception_ptr(NetworkError(NetworkErrorCode::networkConnectionLost))));
    backend->push(StreamScript::text("done"));
    auto session = makeSession({AIEngineMessage::system("sys"), AIEngineMessage::user("hi"), calls,
                                AIEngineMessage::tool("c1", "notes"), AIEngineMessage::assistant("half", std::nullopt),
                                AIEngineMessage::user("again")});
    EXPECT_EQ(session->runTurn("t", token).termination, TurnTermination::noToolCall);
    EXPECT_TRUE(slept.empty());
    const auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].messages.size(), 6u);
    std::vector<std::string> roles;
    for (const auto& m : requests[1].messages) roles.push_back(m.role);
    // The first request carried all six messages. The resend leaves out the assistant text "half"
    // that followed the tool result, but keeps the call together with its result and the newest
    // user message.
    EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "tool", "user"}));
    EXPECT_EQ(std::get<sessionevents::SystemReminder>(eventsOf(SessionEventKind::systemReminder)[0].payload).text,
              "重试模型请求 1/10，立即：连接中断");
    EXPECT_EQ(std::get<sessionevents::Request>(eventsOf(SessionEventKind::request)[1].payload).messageCount, 5);
}

TEST_F(EngineRetryTest, BrokenConnectionsStopAtTheAttemptLimit) {
    // The relay policy set below allows three attempts, so three failures use it up. A fourth
    // request would find no script queued.
    for (int i = 0; i < 3; ++i)
        backend->push(failing(std::make_exception_ptr(NetworkError(NetworkErrorCode::networkConnectionLost))));
    auto session = makeSession();
    session->retryPolicy = AIRetryPolicy::officialRelay;
    const TurnResult result = session->runTurn("t", token);
    EXPECT_EQ(result.termination, TurnTermination::unrecoverableError);
    EXPECT_EQ(result.failureCode, AIProviderFailureCode::transport);
    EXPECT_EQ(backend->requests().size(), 3u);
}

TEST_F(EngineRetryTest, SignInFailuresAndCancellationsAreNeverRetried) {
    backend->push(status(401, std::nullopt, "bad_token"));
    auto session = makeSession();
    TurnResult result = session->runTurn("t", token);
    EXPECT_EQ(result.termination, TurnTermination::unrecoverableError);
    EXPECT_EQ(result.failureCode, AIProviderFailureCode::auth);
    EXPECT_TRUE(eventsOf(SessionEventKind::systemReminder).empty());

    // The same session runs a second turn. Two requests in total therefore means one for each
    // turn, with no retry for the cancellation either.
    backend->push(failing(std::make_exception_ptr(CancelledError())));
    result = session->runTurn("t2", token);
    EXPECT_EQ(result.termination, TurnTermination::aborted);
    EXPECT_EQ(backend->requests().size(), 2u);
    EXPECT_TRUE(slept.empty());
}

TEST_F(EngineRetryTest, ContextOverflowWithoutACompactionPolicyFails) {
    // The status 400 says little by itself; the body's wording about context length is what marks
    // this as an overflow. Without a policy there is no way to shrink the history, so the turn
    // ends.
    backend->push(status(400, std::nullopt, "maximum context length is 8192 tokens, requested 9000"));
    auto session = makeSession();
    const TurnResult result = session->runTurn("t", token);
    EXPECT_EQ(result.termination, TurnTermination::unrecoverableError);
    EXPECT_EQ(result.failureCode, AIProviderFailureCode::contextExceeded);
}

// An overflow may be answered by compacting the history and sending again, but just once in a row.
// If the smaller request overflows too, the turn ends as circuitBroken rather than compacting
// until nothing is left.
TEST_F(EngineRetryTest, SecondOverflowAfterAReactiveCompactionBreaksTheCircuit) {
    AICompactionConfig config{1000, 0.72, 0.8, 5, 6, 256, 600, 3};
    auto policy = std::make_shared<AIContextCompactionPolicy>(config, nullptr, nullptr);
    std::vector<AIEngineMessage> history = {AIEngineMessage::system("sys"), AIEngineMessage::user("first")};
    history.push_back(AIEngineMessage::assistant("a1", std::nullopt));
    // The long filler makes this old round the bulk of the history, so removing it is a plausible
    // way to get below the limit.
    history.push_back(AIEngineMessage::user("old " + std::string(600, 'x')));
    history.push_back(AIEngineMessage::assistant("a2", std::nullopt));
    history.push_back(AIEngineMessage::user("newest"));
    backend->push(status(400, std::nullopt, "maximum context length is 1000 tokens, requested 1100"));
    backend->push(status(400, std::nullopt, "maximum context length is 1000 tokens, requested 1050"));
    auto session = makeSession(history);
    session->compactionPolicy = policy;
    const TurnResult result = session->runTurn("t", token);
    EXPECT_EQ(result.termination, TurnTermination::circuitBroken);
    EXPECT_EQ(result.failureCode, AIProviderFailureCode::contextExceeded);
    EXPECT_EQ(result.rounds, 1);
    const auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].messages.size(), 4u);  // the old round went, the newest stayed
    EXPECT_EQ(requests[1].messages.back().content, "newest");
    const auto compactions = eventsOf(SessionEventKind::compactApplied);
    ASSERT_EQ(compactions.size(), 1u);
    EXPECT_EQ(std::get<sessionevents::CompactApplied>(compactions[0].payload).trigger, "reactive");
    // The session's own history shrank from six messages to four, not just the copy that was sent,
    // so later turns start from the compacted one.
    EXPECT_EQ(session->historyMessages().size(), 4u);
}

}  // namespace
}  // namespace qarn
