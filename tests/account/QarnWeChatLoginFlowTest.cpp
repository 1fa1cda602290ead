/*
 * Plays the WeChat sign-in by QR code against a scripted service: the flow requests a login
 * session, publishes its QR URL, polls the wait path, and ends as succeeded, expired or failed.
 * The fixture supplies both the pause and the clock, so a pause moves a manual clock and the polls
 * need no real waiting. Phases are collected through onPhase and compared as a sequence. A
 * cancelled run stops without reporting a phase of its own, but a confirmation already on its way
 * still signs the user in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/AccountFakes.h"
#include "account/QarnWeChatLoginFlow.h"
#include "platform/InMemoryCredentialStore.h"
#include "platform/MainLoop.h"
#include "platform/NetworkError.h"
#include "support/ManualClock.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using Phase = QarnWeChatLoginFlow::Phase;
using State = AccountSession::State;
using testing::Gate;
using testing::ScriptedAccountTransport;

constexpr const char* waitPath = "api/auth/wechat/desktop/wait";
constexpr const char* sessionPath = "api/auth/wechat/desktop/session";

// The strings are pasted in without JSON escaping, so pass no quotes or backslashes.
std::string sessionBody(const std::string& loginID, const std::string& qr, int expiresIn) {
    return R"({"login_id":")" + loginID + R"(","qr_url":")" + qr + R"(","expires_in":)" + std::to_string(expiresIn) +
           "}";
}
std::string loginBody(const std::string& token, bool isNew) {
    return R"({"token":")" + token + R"(","is_new":)" + (isNew ? "true" : "false") + "}";
}

class QarnWeChatLoginFlowTest : public ::testing::Test {
protected:
    // Some tests also call this by hand between cases. It replaces the service, client and session
    // but leaves the clock, phases and pauses alone, so those tests clear the lists they compare,
    // and the clock simply runs on from one case to the next.
    void SetUp() override {
        MainLoop::resetForTesting();
        service = std::make_shared<ScriptedAccountTransport>();
        client = testing::clientOver(service);
        session = std::make_shared<QarnAccountSession>(std::make_shared<InMemoryCredentialStore>());
    }

    // A pause moves the clock by its length and resumes on the next loop turn.
    std::shared_ptr<QarnWeChatLoginFlow> makeFlow(double pollInterval) {
        auto flow = QarnWeChatLoginFlow::make(
            client, session, pollInterval,
            [this](double seconds, std::function<void()> resume) {
                pauses.push_back(seconds);
                // Parks the wake-up without moving the clock, which keeps the flow inside its
                // pause until the test calls the function.
                if (holdPauses) return held.push_back(std::move(resume));
                // The clock has to move before the flow wakes, because the flow then compares it
                // with the code's deadline.
                clock.advance(seconds);
                // Posted instead of called, so that the flow is not re-entered from inside its own
                // request to pause.
                MainLoop::post(std::move(resume));
            },
            clock.function());
        flow->onPhase = [this](const Phase& phase) { phases.push_back(phase); };
        return flow;
    }

    bool runUntil(const std::function<bool()>& condition) {
        return MainLoop::shared().runUntil(condition, testing::kPatience);
    }
    bool runUntilTerminal(const QarnWeChatLoginFlow& flow) {
        return runUntil([&] { return !flow.isRunning(); });
    }

    testing::ManualClock clock{500};
    std::vector<double> pauses;
    bool holdPauses = false;
    std::vector<std::function<void()>> held;
    std::vector<Phase> phases;
    std::shared_ptr<ScriptedAccountTransport> service;
    std::shared_ptr<QarnAccountClient> client;
    std::shared_ptr<QarnAccountSession> session;
};

TEST_F(QarnWeChatLoginFlowTest, ConfirmedCodeActivatesTheSessionBeforeReportingSuccess) {
    // The login ID holds a space, an ampersand and an equals sign, which must be percent-encoded
    // to survive as one query value; the last check of this test shows the result.
    service->on(sessionPath, 200, sessionBody("a b&c=d", "https://qr.example/x", 120));
    int waits = 0;
    // Two pending answers and then the confirmation, hence exactly two pauses and none after the
    // third wait.
    service->on(waitPath, [&](const QarnAccountHTTPRequest&) {
        return ++waits < 3 ? ScriptedAccountTransport::answer(202)
                           : ScriptedAccountTransport::answer(200, loginBody("tok-w", true));
    });
    service->on("api/auth/me", 200, R"({"phone":"13812345678","has_password":true})");
    service->on("v1/ai/config", 200, R"({"model":"deep-1","context_window":8192})");
    auto flow = makeFlow(2.5);
    std::optional<State> stateAtSuccess;
    bool profileAtSuccess = false, routeAtSuccess = false;
    // Replaces the fixture's observer, so it has to record the phases itself. The session is
    // sampled inside the callback because the order of sign-in and success can no longer be seen
    // once the run is over.
    flow->onPhase = [&](const Phase& phase) {
        phases.push_back(phase);
        if (phase.kind != Phase::Kind::succeeded) return;
        stateAtSuccess = session->state();
        profileAtSuccess = session->profile().has_value();
        routeAtSuccess = session->aiRouteConfig().has_value();
    };
    flow->start();
    flow->start();  // ignored while running
    ASSERT_TRUE(runUntilTerminal(*flow));

    EXPECT_EQ(phases, (std::vector<Phase>{Phase::requestingSession(), Phase::polling("https://qr.example/x"),
                                          Phase::succeeded(true)}));
    EXPECT_EQ(flow->phase().name(), "succeeded");
    EXPECT_EQ(service->count(sessionPath), 1);
    EXPECT_EQ(pauses, (std::vector<double>{2.5, 2.5}));
    EXPECT_EQ(stateAtSuccess, State::loggedIn);
    EXPECT_TRUE(profileAtSuccess);
    EXPECT_TRUE(routeAtSuccess);
    EXPECT_EQ(session->currentToken(), "tok-w");
    const auto requests = service->requests();
    // Takes the first wait request, since the log also holds the session, profile and
    // configuration calls.
    const auto wait = std::find_if(requests.begin(), requests.end(),
                                   [](const auto& r) { return ScriptedAccountTransport::pathOf(r.url) == waitPath; });
    ASSERT_NE(wait, requests.end());
    EXPECT_EQ(wait->url.substr(wait->url.find('?')), "?login_id=a%20b%26c%3Dd");
}

TEST_F(QarnWeChatLoginFlowTest, TheCodeExpiresOnTheClockWithoutAnotherWait) {
    struct Case {
        int expiresIn;
        double pollInterval;
        int waits;
    };
    // A lifetime under one second counts as one second. With 0 and a 0.5 interval the waits fall
    // at 0 and 0.5, and at 1.0 the code has expired: two waits. With -30 and 0.4 they fall at 0,
    // 0.4 and 0.8: three. With 3 and 1.0 they fall at 0, 1 and 2: three.
    for (const Case c : {Case{0, 0.5, 2}, Case{-30, 0.4, 3}, Case{3, 1.0, 3}}) {
        SetUp();
        phases.clear();
        pauses.clear();
        service->on(sessionPath, 200, sessionBody("L", "qr", c.expiresIn));
        service->on(waitPath, 202);
        auto flow = makeFlow(c.pollInterval);
        flow->start();
        ASSERT_TRUE(runUntilTerminal(*flow));
        EXPECT_EQ(flow->phase(), Phase::expired()) << c.expiresIn;
        EXPECT_EQ(service->count(waitPath), c.waits) << c.expiresIn;
        EXPECT_EQ(phases.size(), 3u) << "a pending answer reports nothing";
    }
}

TEST_F(QarnWeChatLoginFlowTest, FailedWaitsPauseAtLeastASecondEvenWithAZeroInterval) {
    service->on(sessionPath, 200, sessionBody("L", "qr", 3));
    int waits = 0;
    // A server error and a transport timeout both count as failed waits. Without the one-second
    // minimum, an interval of zero would hammer a failing service, and on this clock the deadline
    // would never come.
    service->on(waitPath, [&](const QarnAccountHTTPRequest&) -> QarnAccountHTTPResponse {
        if (++waits == 2) return ScriptedAccountTransport::answer(202);
        if (waits == 3) throw NetworkError(NetworkErrorCode::timedOut);
        return ScriptedAccountTransport::answer(500, "oops");
    });
    auto flow = makeFlow(0);
    flow->start();
    ASSERT_TRUE(runUntilTerminal(*flow));
    EXPECT_EQ(flow->phase(), Phase::expired()) << "failed waits do not end the flow";
    ASSERT_GE(pauses.size(), 3u);
    EXPECT_EQ(pauses[0], 1.0);
    EXPECT_EQ(pauses[1], 0.0) << "a pending answer keeps the given interval";
    EXPECT_EQ(pauses[2], 1.0);
    EXPECT_EQ(waits, 4) << "t = 0 (fail), 1 (pending), 1 (fail), 2 (fail), then 3 is the deadline";
}

TEST_F(QarnWeChatLoginFlowTest, SessionRequestFailuresEndInFailed) {
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    // Three sources for the text: the bare status when the body is not JSON, the server's own
    // message when it sends one, and a network error when a 200 cannot be parsed.
    for (const Case& c :
         {Case{503, "down", "请求失败（HTTP 503）"}, Case{429, R"({"error":{"message":"稍后再试"}})", "稍后再试"},
          Case{200, "not json", "网络错误：invalidResponse"}}) {
        SetUp();
        phases.clear();
        service->on(sessionPath, c.status, c.body);
        auto flow = makeFlow(1);
        flow->start();
        ASSERT_TRUE(runUntilTerminal(*flow));
        EXPECT_EQ(flow->phase(), Phase::failed(c.text)) << c.status;
        EXPECT_TRUE(flow->phase().isTerminal());
        // Without a login ID there is nothing to poll for.
        EXPECT_EQ(service->count(waitPath), 0);
    }
}

TEST_F(QarnWeChatLoginFlowTest, ExpiredAnswerAndRestartAfterATerminalPhase) {
    service->on(sessionPath, 200, sessionBody("L", "qr", 60));
    // A 404 says that the code is gone, so the run expires at once although 60 seconds were
    // granted. A 500, by contrast, is retried until the deadline.
    service->on(waitPath, 404);
    auto flow = makeFlow(1);
    flow->start();
    ASSERT_TRUE(runUntilTerminal(*flow));
    EXPECT_EQ(flow->phase(), Phase::expired());
    phases.clear();
    flow->start();
    // Checked before the loop turns: start() reports its first phase within the call.
    EXPECT_EQ(phases, std::vector<Phase>{Phase::requestingSession()});
    ASSERT_TRUE(runUntilTerminal(*flow));
    EXPECT_EQ(service->count(sessionPath), 2);
}

TEST_F(QarnWeChatLoginFlowTest, CancelWhilePollingStopsQuietlyAndEndsAPauseEarly) {
    service->on(sessionPath, 200, sessionBody("L", "qr", 60));
    service->on(waitPath, 202);
    // The single parked wake-up awaited below shows that the flow has polled once and now sits in
    // its pause.
    holdPauses = true;
    auto flow = makeFlow(5);
    flow->start();
    ASSERT_TRUE(runUntil([&] { return held.size() == 1; }));
    flow->cancel();
    EXPECT_FALSE(flow->isRunning());
    MainLoop::shared().drain();
    for (auto& resume : held) resume();  // the sleeper's own wake comes too late to matter
    MainLoop::shared().drain();
    EXPECT_EQ(service->count(waitPath), 1);
    // Cancelling reports no phase, so the last one stays in place even though nothing is running.
    EXPECT_EQ(flow->phase(), Phase::polling("qr"));
    EXPECT_EQ(phases.size(), 2u);

    // A new start depends on whether a run is active, not on the phase, which is still polling
    // here.
    flow->start();
    EXPECT_TRUE(flow->isRunning());
    EXPECT_EQ(phases.back(), Phase::requestingSession());
}

TEST_F(QarnWeChatLoginFlowTest, AConfirmationArrivingAfterCancelStillSignsIn) {
    service->on(sessionPath, 200, sessionBody("L", "qr", 60));
    Gate gate;
    // The gate holds the answer back until after cancel(), so the confirmation is certain to
    // arrive late.
    service->on(waitPath, [&](const QarnAccountHTTPRequest&) {
        gate.wait();
        return ScriptedAccountTransport::answer(200, loginBody("tok-late", false));
    });
    auto flow = makeFlow(1);
    flow->start();
    ASSERT_TRUE(runUntil([&] { return service->count(waitPath) == 1; }));
    flow->cancel();
    gate.open();
    // Waits for the phase, since isRunning() is already false after the cancel and would end the
    // wait too soon.
    ASSERT_TRUE(runUntil([&] { return flow->phase().isTerminal(); }));
    EXPECT_EQ(flow->phase(), Phase::succeeded(false));
    EXPECT_EQ(session->currentToken(), "tok-late");
}

TEST_F(QarnWeChatLoginFlowTest, AStaleRunNeverReportsOverTheNewerOne) {
    int sessions = 0;
    // Numbers the sessions, so the first run gets L1 and qr1 and the second L2 and qr2; the wait
    // handler tells the runs apart by that ID.
    service->on(sessionPath, [&](const QarnAccountHTTPRequest&) {
        ++sessions;
        return ScriptedAccountTransport::answer(
            200, sessionBody("L" + std::to_string(sessions), "qr" + std::to_string(sessions), 60));
    });
    Gate oldAnswer;
    Gate newAnswer;
    // Atomic because the handlers run off the test's thread, which reads the count at the end.
    std::atomic<int> answered{0};
    service->on(waitPath, [&](const QarnAccountHTTPRequest& request) {
        const bool old = request.url.find("login_id=L1") != std::string::npos;
        (old ? oldAnswer : newAnswer).wait();
        ++answered;
        return old ? ScriptedAccountTransport::answer(200, loginBody("tok-old", false))
                   : ScriptedAccountTransport::answer(202);
    });
    auto flow = makeFlow(1);
    flow->start();
    ASSERT_TRUE(runUntil([&] { return service->count(waitPath) == 1; }));
    flow->cancel();
    flow->start();
    ASSERT_TRUE(runUntil([&] { return service->count(waitPath) == 2; }));
    ASSERT_EQ(flow->phase(), Phase::polling("qr2"));
    // Taken once the newer run is polling; any growth from here on could only be a report from the
    // stale run.
    const size_t reported = phases.size();

    oldAnswer.open();
    ASSERT_TRUE(runUntil([&] { return session->state() == State::loggedIn; }));
    MainLoop::shared().drain();
    // The stale run goes on after activation to ask for the AI configuration. Checking before that
    // request could miss a late report.
    ASSERT_TRUE(runUntil([&] { return service->count("v1/ai/config") == 1; }));
    MainLoop::shared().drain();
    EXPECT_EQ(session->currentToken(), "tok-old") << "a confirmed token is still activated";
    EXPECT_EQ(flow->phase(), Phase::polling("qr2"));
    EXPECT_EQ(phases.size(), reported) << "the stale run reports nothing";
    EXPECT_TRUE(flow->isRunning()) << "the newer run keeps its handle";

    flow->cancel();
    EXPECT_FALSE(flow->isRunning());
    // Frees the second wait and lets it pass its last use of the gates and the counter, which are
    // locals captured by reference and must outlive the handler's use of them.
    newAnswer.open();
    ASSERT_TRUE(runUntil([&] { return answered == 2; }));
}

}  // namespace
}  // namespace qarn
