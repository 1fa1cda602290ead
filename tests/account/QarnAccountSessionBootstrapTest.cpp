/*
 * Checks how a stored sign-in is brought up to date at start-up and how the route configuration is
 * fetched again on demand. The start-up refresh asks for the profile and then, depending on the
 * answer and the supply mode, for the route configuration. The retry calls share one running
 * fetch, space their attempts and limit forced refreshes. Throttle, clock and pause belong to the
 * bootstrap rather than to a session, so SetUp resets them along with the transport and session.
 * Gates hold answers back while a test changes the account in between.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/AccountFakes.h"
#include "account/QarnAccountSessionBootstrap.h"
#include "platform/InMemoryCredentialStore.h"
#include "platform/MainLoop.h"
#include "support/ManualClock.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using State = AccountSession::State;
using testing::ScriptedAccountTransport;

constexpr const char* profileBody = R"({"phone":"13812345678","has_password":true,"roles":["official_editor"]})";
constexpr const char* routeBody = R"({"model":"deep-1","context_window":8192})";

class QarnAccountSessionBootstrapTest : public ::testing::Test {
protected:
    // The table tests also call this for each row, so it has to renew everything a row can leave
    // behind: the bootstrap's own state, recorded pauses, transport and session. The environment
    // is set after the reset so that it survives it. The replaced pause notes its length and posts
    // the continuation, so retries take no real time.
    void SetUp() override {
        MainLoop::resetForTesting();
        QarnAccountSessionBootstrap::resetForTesting();
        QarnAccountSessionBootstrap::setEnvironmentForTesting(
            {clock.function(), [this](double seconds, std::function<void()> resume) {
                 pauses.push_back(seconds);
                 MainLoop::post(std::move(resume));
             }});
        pauses.clear();
        service = std::make_shared<ScriptedAccountTransport>();
        client = testing::clientOver(service);
        session = std::make_shared<QarnAccountSession>(std::make_shared<InMemoryCredentialStore>());
    }
    // The environment refers to this fixture's clock and pause list, so it must be taken out
    // before they are destroyed.
    void TearDown() override { QarnAccountSessionBootstrap::resetForTesting(); }

    bool runUntil(const std::function<bool()>& condition) {
        return MainLoop::shared().runUntil(condition, testing::kPatience);
    }

    // Starts a retry and returns where its answer will land.
    std::shared_ptr<std::optional<bool>> retry(bool force, int attempts) {
        // The callback shares ownership of the result, so an answer that comes after the test has
        // moved on still has somewhere to land. An empty optional means no answer yet; reading it
        // without running the main loop checks that the answer came at once.
        auto result = std::make_shared<std::optional<bool>>();
        QarnAccountSessionBootstrap::retryRouteConfigIfNeeded(session, client, force, attempts,
                                                              [result](bool held) { *result = held; });
        return result;
    }

    void refresh(AISupplyMode mode) {
        bool done = false;
        QarnAccountSessionBootstrap::refreshStartupState(session, client, mode, [&] { done = true; });
        // A failed assertion here ends this helper and not the calling test, which goes on to its
        // own checks.
        ASSERT_TRUE(runUntil([&] { return done; }));
    }

    // The route configuration is answered once the gate opens.
    void answerRouteAfter(testing::Gate& gate) {
        // The gate is held by reference and must outlive the request. Once opened it stays open,
        // so a later fetch in the same test passes straight through.
        service->on("v1/ai/config", [&gate](const QarnAccountHTTPRequest&) {
            gate.wait();
            return ScriptedAccountTransport::answer(200, routeBody);
        });
    }

    testing::ManualClock clock{100};
    std::vector<double> pauses;
    std::shared_ptr<ScriptedAccountTransport> service;
    std::shared_ptr<QarnAccountClient> client;
    std::shared_ptr<QarnAccountSession> session;
};

TEST_F(QarnAccountSessionBootstrapTest, StartUpRefreshWithoutATokenAsksNothing) {
    // The refresh helper waits for the completion, so this also shows that it comes when there is
    // nothing to ask.
    refresh(AISupplyMode::qarn);
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(QarnAccountSessionBootstrapTest, StartUpRefreshByAnswerAndSupplyMode) {
    struct Case {
        int profileStatus;
        AISupplyMode mode;
        int routeRequests;
        State state;
        bool hasProfile, hasRoute;
    };
    // A failed profile request (500) leaves the user signed in without a profile, and the route is
    // still fetched. A 401 makes the token invalid, so asking for the route with it is skipped.
    // The route is wanted in qarn mode alone; byok and local stop after the profile.
    const std::vector<Case> cases = {
        {200, AISupplyMode::qarn, 1, State::loggedIn, true, true},
        {200, AISupplyMode::byok, 0, State::loggedIn, true, false},
        {200, AISupplyMode::local, 0, State::loggedIn, true, false},
        {500, AISupplyMode::qarn, 1, State::loggedIn, false, true},
        {401, AISupplyMode::qarn, 0, State::tokenInvalid, false, false},
        {401, AISupplyMode::byok, 0, State::tokenInvalid, false, false},
        {401, AISupplyMode::local, 0, State::tokenInvalid, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.profileStatus) + " " + std::string(toString(c.mode)));
        // Starts the row afresh; otherwise request counts and the previous row's session would
        // carry over.
        SetUp();
        service->on("api/auth/me", c.profileStatus, c.profileStatus == 200 ? profileBody : "{}");
        service->on("v1/ai/config", 200, routeBody);
        session->activate("tok");
        refresh(c.mode);
        EXPECT_EQ(service->count("api/auth/me"), 1);
        EXPECT_EQ(service->count("v1/ai/config"), c.routeRequests);
        EXPECT_EQ(session->state(), c.state);
        EXPECT_EQ(session->profile().has_value(), c.hasProfile);
        EXPECT_EQ(session->aiRouteConfig().has_value(), c.hasRoute);
        if (c.state == State::tokenInvalid) {
            EXPECT_EQ(session->tokenInvalidReason(), AccountSession::TokenInvalidReason::unknown);
        }
        for (const auto& request : service->requests()) EXPECT_EQ(request.headers.at("Authorization"), "Bearer tok");
    }
}

TEST_F(QarnAccountSessionBootstrapTest, ALateAnswerForAFormerSignInIsDropped) {
    testing::Gate firstProfile;
    // The first account's profile is held back. A profile request with the second token would get
    // a 401, so the signed-in state checked at the end also shows that none was made.
    service->on("api/auth/me", [&](const QarnAccountHTTPRequest& request) {
        if (request.headers.at("Authorization") == "Bearer first") {
            firstProfile.wait();
            return ScriptedAccountTransport::answer(
                200, R"({"email":"old@x.com","has_password":true,"roles":["official_editor"]})");
        }
        return ScriptedAccountTransport::answer(401, "{}");
    });
    service->on("v1/ai/config", [&](const QarnAccountHTTPRequest& request) {
        return ScriptedAccountTransport::answer(
            200, request.headers.at("Authorization") == "Bearer first" ? R"({"model":"old"})" : R"({"model":"new"})");
    });
    session->activate("first");
    bool done = false;
    QarnAccountSessionBootstrap::refreshStartupState(session, client, AISupplyMode::qarn, [&] { done = true; });
    // The request must have left with the first token before the accounts change, or its answer
    // would not be a late one.
    ASSERT_TRUE(runUntil([&] { return service->count("api/auth/me") == 1; }));

    // The user signs out and another account signs in while the first profile is on its way.
    session->signOut();
    session->activate("second");
    QarnAccountProfile own;
    own.email = "new@x.com";
    session->cacheProfile(own);
    // Gives the second account its own route configuration before the old profile answer is let
    // through. This is the first of the two route requests counted below.
    auto held = retry(false, 1);
    ASSERT_TRUE(runUntil([&] { return held->has_value(); }));
    EXPECT_EQ(session->aiRouteConfig()->model, "new");

    firstProfile.open();
    ASSERT_TRUE(runUntil([&] { return done; }));
    // The old answer is a valid 200, so its status cannot give it away; it has to be dropped
    // because the token it was asked with is no longer the current one.
    EXPECT_EQ(session->state(), State::loggedIn);
    EXPECT_EQ(session->currentToken(), "second");
    EXPECT_EQ(session->profile()->email, "new@x.com");
    EXPECT_FALSE(session->canEditOfficialContent()) << "the former account's roles stay out";
    // The refresh goes on with the token current now, as a fresh start-up would.
    EXPECT_EQ(service->count("v1/ai/config"), 2);
    EXPECT_EQ(session->aiRouteConfig()->model, "new");
}

TEST_F(QarnAccountSessionBootstrapTest, AFormerTokensRefusalLeavesTheNewSignInAlone) {
    testing::Gate refusal;
    service->on("api/auth/me", [&](const QarnAccountHTTPRequest&) {
        refusal.wait();
        return ScriptedAccountTransport::answer(401, "{}");
    });
    session->activate("first");
    bool done = false;
    QarnAccountSessionBootstrap::refreshStartupState(session, client, AISupplyMode::qarn, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return service->count("api/auth/me") == 1; }));
    // The second sign-in replaces the first with no sign-out between them. The 401 that follows
    // concerns the first token and must not mark the second as invalid.
    session->activate("second");
    refusal.open();
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_EQ(session->state(), State::loggedIn);
    EXPECT_EQ(session->currentToken(), "second");
}

TEST_F(QarnAccountSessionBootstrapTest, RetryAsksNothingWhileSignedOutOrWhenAConfigurationIsHeld) {
    service->on("v1/ai/config", 200, routeBody);
    auto signedOut = retry(false, 2);
    // Read without running the main loop, so the answer must have come within the call. An empty
    // optional does not equal false, so a missing answer would fail here too.
    EXPECT_EQ(*signedOut, false);
    session->activate("tok");
    // The fallback configuration counts as held, which is enough for an unforced call to answer
    // true without a request.
    session->cacheAIConfig(QarnAIRouteConfig::fallback());
    auto held = retry(false, 2);
    EXPECT_EQ(*held, true);
    session->signOut();
    // Forcing does not get round the need for a token: signed out, the call answers false and
    // sends nothing.
    auto cleared = retry(true, 2);
    EXPECT_EQ(*cleared, false) << "sign-out clears the configuration";
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(QarnAccountSessionBootstrapTest, AttemptsAreSpacedAndEndAtTheLastOrAt401) {
    struct Case {
        int status;
        int attempts;
        bool heldBefore;
        int requests;
        size_t pausesTaken;
        bool result;
    };
    // Pauses lie between attempts, so three failures take two pauses. An attempt count of 0 still
    // makes one request. A 401 ends the series at once, since the same token would be refused
    // again. The result says whether a configuration is held, not whether the fetch worked: the
    // 401 row with one held before gives true, the other gives false.
    const std::vector<Case> cases = {
        {500, 3, false, 3, 2, false}, {500, 0, false, 1, 0, false}, {500, 1, false, 1, 0, false},
        {401, 3, true, 1, 0, true},   {401, 2, false, 1, 0, false}, {200, 3, false, 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.attempts));
        SetUp();
        service->on("v1/ai/config", c.status, c.status == 200 ? routeBody : "{}");
        session->activate("tok");
        if (c.heldBefore) session->cacheAIConfig(QarnAIRouteConfig::fallback());
        auto held = retry(c.heldBefore, c.attempts);  // a held configuration is refreshed only when forced
        ASSERT_TRUE(runUntil([&] { return held->has_value(); }));
        // The first star follows the shared pointer, the second reads the optional, which the wait
        // above has made sure is filled.
        EXPECT_EQ(**held, c.result);
        EXPECT_EQ(service->count("v1/ai/config"), c.requests);
        // Compares number and length together: the 500 row with three attempts must have recorded
        // exactly two pauses of 0.3 seconds.
        EXPECT_EQ(pauses, std::vector<double>(c.pausesTaken, 0.3));
        EXPECT_EQ(session->state(), State::loggedIn) << "a refused configuration signs nobody out";
    }
}

TEST_F(QarnAccountSessionBootstrapTest, ConcurrentCallsShareOneFetch) {
    testing::Gate answer;
    answerRouteAfter(answer);
    session->activate("tok");
    // The gate keeps this fetch running while the next two calls arrive, so they join it and all
    // three get its answer from one request.
    auto first = retry(false, 2);
    auto second = retry(false, 2);
    auto forced = retry(true, 2);  // joins; the forced clock is not started by joining
    answer.open();
    ASSERT_TRUE(runUntil([&] { return first->has_value() && second->has_value() && forced->has_value(); }));
    EXPECT_EQ(**first, true);
    EXPECT_EQ(**second, true);
    EXPECT_EQ(**forced, true);
    EXPECT_EQ(service->count("v1/ai/config"), 1);

    auto again = retry(true, 1);  // same instant: the join above did not count as a forced start
    ASSERT_TRUE(runUntil([&] { return again->has_value(); }));
    EXPECT_EQ(service->count("v1/ai/config"), 2);
}

TEST_F(QarnAccountSessionBootstrapTest, ForcedRefreshesAreThrottled) {
    testing::Gate answer;
    answerRouteAfter(answer);
    session->activate("tok");
    // This forced call starts a fetch at 100, and the throttle counts from there.
    auto first = retry(true, 1);
    clock.advance(1.9);
    // At 101.9 just 1.9 seconds have passed. The answer is false because the first fetch is still
    // held by the gate and no configuration is there yet.
    auto throttled = retry(true, 1);
    EXPECT_EQ(*throttled, false) << "answered at once with what is held, without joining";
    answer.open();
    ASSERT_TRUE(runUntil([&] { return first->has_value(); }));
    EXPECT_EQ(service->count("v1/ai/config"), 1);

    clock.set(99);  // a clock that went back counts as too soon
    auto back = retry(true, 1);
    // The difference to the last forced start is now -1, which must not count as long enough. The
    // answer is true this time, as the first fetch has stored a configuration.
    EXPECT_EQ(*back, true);
    EXPECT_EQ(service->count("v1/ai/config"), 1);

    // Two seconds after the start at 100 a forced call may fetch again, the limit itself included.
    // The throttled call at 101.9 did not move the start, or 102 would still be too soon.
    clock.set(102);
    auto later = retry(true, 1);
    ASSERT_TRUE(runUntil([&] { return later->has_value(); }));
    EXPECT_EQ(service->count("v1/ai/config"), 2);
}

TEST_F(QarnAccountSessionBootstrapTest, ARouteFetchedBeforeSignOutIsNotStored) {
    testing::Gate answer;
    answerRouteAfter(answer);
    session->activate("tok");
    auto held = retry(false, 1);
    // The fetch is already under way. Its answer must not put a configuration back into a session
    // that has been signed out, so the caller is told false.
    session->signOut();
    answer.open();
    ASSERT_TRUE(runUntil([&] { return held->has_value(); }));
    EXPECT_EQ(**held, false);
    EXPECT_EQ(session->aiRouteConfig(), std::nullopt);
}

TEST_F(QarnAccountSessionBootstrapTest, TheSessionRefreshesThroughTheReplaceableClientFactory) {
    service->on("v1/ai/config", 200, routeBody);
    // Makes the session use the scripted client, since a call through the session has no client
    // parameter.
    QarnAccountClientFactory::setMaker([this] { return client; });
    session->activate("tok");
    std::optional<bool> held;
    // Calls through the base class, so the override in the account session is what gets tested.
    std::shared_ptr<AccountSession> asAssistantSeesIt = session;
    asAssistantSeesIt->retryRouteConfigIfNeeded(false, 2, [&](bool h) { held = h; });
    ASSERT_TRUE(runUntil([&] { return held.has_value(); }));
    // The maker refers to this fixture and has to be removed before the fixture goes. With none
    // set, the factory builds its default client, which the last check recognises by its base URL.
    QarnAccountClientFactory::setMaker(nullptr);
    EXPECT_EQ(held, true);
    EXPECT_EQ(asAssistantSeesIt->aiRouteConfig()->model, "deep-1");
    EXPECT_EQ(QarnAccountClientFactory::make()->baseURL(), QarnAccountClient::productionBaseURL());
}

}  // namespace
}  // namespace qarn
