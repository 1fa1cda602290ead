/*
 * Runs the account commands of ChatSettingsCommandCore against a loopback HTTP server: sending a
 * code, signing in, signing out and the QR sign-in. The first three answer in two steps: a
 * returned text is an immediate refusal, while std::nullopt means the command was accepted and
 * will report through its callback. The fixture's callbacks gather these reports in reports_, and
 * the tests run the main loop until enough have arrived. After that they compare the reports, the
 * requests the server recorded and the state of the account session. A refused command must
 * neither call back nor send a request.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "account/AccountRequests.h"
#include "account/QarnAccountClient.h"
#include "support/LogCapture.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Patience.h"
#include "ui/chat/ChatSettingsCommandCore.h"
#include "ui/chat/ChatSettingsFixture.h"

namespace qarn {
namespace {

using Core = ChatSettingsCommandCore;
using Outcome = Core::AccountSendCodeOutcome;
using testing::LoopbackHTTPServer;
using Response = LoopbackHTTPServer::Response;

Response jsonAnswer(int status, const std::string& body) { return Response::text(status, body, "application/json"); }

// Answer to the profile request that follows a sign-in; the test reads its wechat flag back from
// the stored profile.
const char* profileBody = R"({"phone":"13800138000","has_password":false,"wechat":true,"roles":[]})";

// Adds a server and a record of callbacks to the settings fixture, which brings the store, the
// account session, the secrets and the home folder.
class ChatSettingsAccountTest : public testing::ChatSettingsFixture {
protected:
    // Builds a new client on each call, so nothing held in a client carries over from one command
    // to the next; the server and the store are what they share.
    std::shared_ptr<QarnAccountClient> client() {
        return std::make_shared<QarnAccountClient>(server_.url("/"), std::make_shared<QarnAccountURLTransport>());
    }

    // Reports are kept in the order of arrival. offMainThread counts callbacks that ran on another
    // thread and has to stay 0.
    struct Reports {
        std::vector<Outcome> outcomes;
        std::vector<std::pair<bool, std::optional<std::string>>> logins;
        int offMainThread = 0;
    };

    // The callback writes into the fixture, so a test that starts an accepted command has to wait
    // for its report before it ends.
    Core::SendCodeCallback sendCallback() {
        return [this](const Outcome& outcome) {
            reports_.outcomes.push_back(outcome);
            if (!MainLoop::isMainThread()) ++reports_.offMainThread;
        };
    }
    Core::LoginCallback loginCallback() {
        return [this](bool ok, const std::optional<std::string>& error) {
            reports_.logins.emplace_back(ok, error);
            if (!MainLoop::isMainThread()) ++reports_.offMainThread;
        };
    }
    // count is the total of both kinds since reports_ was last cleared, not the number of new
    // ones: a test with three sign-ins waits for 1, then 2, then 3. Returns false if that many do
    // not arrive in time.
    bool waitForReports(size_t count) {
        return testing::drainUntil([&] { return reports_.outcomes.size() + reports_.logins.size() >= count; },
                                   testing::kPatience);
    }

    LoopbackHTTPServer server_;
    Reports reports_;
};

TEST_F(ChatSettingsAccountTest, SendCodeRefusalsSendNothing) {
    const std::string start = "account.sendCode 需 channel(phone|email) 与非空 identifier";
    const std::string email = "邮箱格式不正确";
    // A missing, blank or non-string identifier gets the same text as a missing channel. The phone
    // rule then turns down a country prefix, a number starting with 12, one of ten digits and one
    // with inner spaces. Channel names are case-sensitive.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", start},
        {R"({"channel":"phone"})", start},
        {R"({"channel":"phone","identifier":"  "})", start},
        {R"({"channel":"phone","identifier":13800138000})", start},
        {R"({"channel":"phone","identifier":"+8613800138000"})", Core::phoneRuleText},
        {R"({"channel":"phone","identifier":"12800138000"})", Core::phoneRuleText},
        {R"({"channel":"phone","identifier":"1380013800"})", Core::phoneRuleText},
        {R"({"channel":"phone","identifier":"138 0013 8000"})", Core::phoneRuleText},
        {"{\"channel\":\"phone\",\"identifier\":\"\xEF\xBC\x91\xEF\xBC\x93\xEF\xBC\x98\xEF\xBC\x90\xEF\xBC\x90"
         "\xEF\xBC\x91\xEF\xBC\x93\xEF\xBC\x98\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x90\"}",
         Core::phoneRuleText},
        {R"({"channel":"email","identifier":"@a.com"})", email},
        {R"({"channel":"email","identifier":"a@"})", email},
        {R"({"channel":"email","identifier":"a.com"})", email},
        {R"({"channel":"Phone","identifier":"13800138000"})", "account.sendCode channel 只接受 phone|email"},
    };
    for (const auto& [payload, text] : cases)
        EXPECT_EQ(Core::accountSendCode(json::parse(payload), store(), client(), sendCallback()), text) << payload;
    // Gives the main loop a turn, so that a callback wrongly queued by a refused command would
    // show up in the check below.
    MainLoop::shared().runUntil([] { return false; }, 0);
    EXPECT_TRUE(reports_.outcomes.empty());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ChatSettingsAccountTest, SendCodeOutcomes) {
    // One exchange: the payload given to the command, the server's answer, the outcome to be
    // reported and the body the server should have received.
    struct Case {
        std::string payload;
        Response answer;
        Outcome expected;
        Json body;
    };
    // Values are trimmed and empty ones left out: " 42 " is sent as "42", while an empty
    // captcha_id is not sent. The email channel drops the captcha altogether. Status 429 alone
    // decides nothing; the error code tells a required captcha from the daily cap. Other failures
    // show the service's message, or the HTTP status if the body has none.
    const std::vector<Case> cases = {
        {R"({"channel":"phone","identifier":" 13800138000 ","captcha_id":"","captcha_code":" 42 "})",
         jsonAnswer(200, "{}"), Outcome{}, Json{{"phone", "13800138000"}, {"captcha_code", "42"}}},
        {R"({"channel":"phone","identifier":"13800138000","captcha_id":" c1 "})",
         jsonAnswer(429, R"({"error":{"code":"CAPTCHA_REQUIRED"}})"), Outcome{Outcome::Kind::captchaRequired, {}},
         Json{{"phone", "13800138000"}, {"captcha_id", "c1"}}},
        {R"({"channel":"phone","identifier":"13800138000"})", jsonAnswer(429, R"({"error":{"code":"SMS_DAILY_CAP"}})"),
         Outcome{Outcome::Kind::dailyCap, {}}, Json{{"phone", "13800138000"}}},
        {R"({"channel":"phone","identifier":"13800138000"})", jsonAnswer(400, R"({"error":{"message":"X"}})"),
         Outcome::failed("X"), Json{{"phone", "13800138000"}}},
        {R"({"channel":"phone","identifier":"13800138000"})", Response::text(503, "down"),
         Outcome::failed("请求失败（HTTP 503）"), Json{{"phone", "13800138000"}}},
        {R"({"channel":"email","identifier":"me@example.com","captcha_id":"c"})", jsonAnswer(200, "{}"), Outcome{},
         Json{{"email", "me@example.com"}}},
    };
    for (const auto& c : cases) {
        // The fallback answers on whatever path is asked for, so the loop serves the phone and
        // email cases alike.
        server_.setFallback([&](const LoopbackHTTPServer::Request&) { return c.answer; });
        reports_ = {};
        // The reports are cleared for each case but the server's list keeps growing, so the new
        // request is found by comparing with the count before the call.
        const size_t before = server_.requests().size();
        EXPECT_EQ(Core::accountSendCode(json::parse(c.payload), store(), client(), sendCallback()), std::nullopt);
        ASSERT_TRUE(waitForReports(1)) << c.payload;
        // The wait is satisfied by one report or more, so the exact count is checked here to catch
        // a command that reports twice.
        ASSERT_EQ(reports_.outcomes.size(), 1u);
        EXPECT_EQ(reports_.outcomes[0], c.expected) << c.payload;
        EXPECT_EQ(reports_.offMainThread, 0);
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(json::parse(requests.back().body), c.body) << c.payload;
    }
}

TEST_F(ChatSettingsAccountTest, LoginRefusalsSendNothing) {
    // The checks run in a fixed order: channel and identifier present, then the channel's code or
    // password, then the form of the identifier. The "\n" is a JSON escape inside a raw string, so
    // that identifier is a line break and counts as blank.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"identifier":"13800138000","code":"1"})", "account.login 需 channel 与非空 identifier"},
        {R"({"channel":"phoneCode","identifier":"\n"})", "account.login 需 channel 与非空 identifier"},
        // The code is checked before the number.
        {R"({"channel":"phoneCode","identifier":"123"})", "account.login phoneCode 需非空 code"},
        {R"({"channel":"phoneCode","identifier":"123","code":""})", "account.login phoneCode 需非空 code"},
        {R"({"channel":"phoneCode","identifier":"+8613800138000","code":"1"})", Core::phoneRuleText},
        {R"({"channel":"emailCode","identifier":"a.com"})", "account.login emailCode 需非空 code"},
        {R"({"channel":"emailCode","identifier":"a.com","code":"1"})", "邮箱格式不正确"},
        {R"({"channel":"emailPassword","identifier":"a@b.c","password":""})",
         "account.login emailPassword 需非空 password"},
        {R"({"channel":"emailPassword","identifier":"ab.c","password":"p"})", "邮箱格式不正确"},
        {R"({"channel":"wechat","identifier":"x"})", "account.login channel 只接受 phoneCode|emailCode|emailPassword"},
    };
    for (const auto& [payload, text] : cases)
        EXPECT_EQ(Core::accountLogin(json::parse(payload), store(), client(), loginCallback()), text) << payload;
    // As with the send refusals, one turn of the main loop brings out a callback that should not
    // have been queued.
    MainLoop::shared().runUntil([] { return false; }, 0);
    EXPECT_TRUE(reports_.logins.empty());
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(account().state(), AccountSession::State::loggedOut);
}

// Follows one token and one password through sign-in and sign-out, then searches the log and the
// files for them. Both are distinctive strings, so a match cannot be a coincidence.
TEST_F(ChatSettingsAccountTest, LoginSignsInAndKeepsSecretsOutOfLogsAndFiles) {
    const std::string token = "tok-8d1f-secret";
    const std::string password = "pw-do-not-log-77";
    server_.route("/api/auth/login", jsonAnswer(200, Json{{"token", token}, {"is_new", false}}.dump()));
    server_.route("/api/auth/me", jsonAnswer(200, profileBody));
    // Has to exist before the first command, or messages logged during sign-in would be missed.
    testing::LogCapture log;
    // An identifier ending in "@" passes sign-in, which asks only for an "@" somewhere.
    EXPECT_EQ(Core::accountLogin(Json{{"channel", "emailPassword"}, {"identifier", " me@ "}, {"password", password}},
                                 store(), client(), loginCallback()),
              std::nullopt);
    // The success report comes after the profile has been fetched, so the profile and both
    // requests can be checked without a further wait.
    ASSERT_TRUE(waitForReports(1));
    ASSERT_EQ(reports_.logins.size(), 1u);
    EXPECT_EQ(reports_.logins[0], std::make_pair(true, std::optional<std::string>()));
    EXPECT_EQ(reports_.offMainThread, 0);
    EXPECT_EQ(account().state(), AccountSession::State::loggedIn);
    EXPECT_EQ(account().currentToken(), token);
    ASSERT_TRUE(account().profile());
    EXPECT_TRUE(account().profile()->wechat);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The identifier is trimmed from " me@ " to "me@" before it is sent.
    EXPECT_EQ(json::parse(requests[0].body), (Json{{"email", "me@"}, {"password", password}}));
    // The profile request already carries the token that the first answer brought.
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + token);

    // Out with the same secrets around: signed out at once, then the service is told.
    EXPECT_EQ(Core::accountLogout(Json::object(), store(), client(), loginCallback()), std::nullopt);
    EXPECT_EQ(account().state(), AccountSession::State::loggedOut);
    ASSERT_TRUE(waitForReports(2));
    // Sign-out reports without waiting for the service, so the request may reach the server after
    // the callback and needs a wait of its own.
    EXPECT_TRUE(server_.waitFor([&] { return server_.requests().size() == 3; }, testing::kPatience));
    EXPECT_EQ(server_.requests().at(2).path, "/api/auth/logout");

    // Searched only now, so that messages from both sign-in and sign-out are covered.
    for (const auto& message : log.messages()) {
        EXPECT_EQ(message.find(token), std::string::npos) << message;
        EXPECT_EQ(message.find(password), std::string::npos) << message;
    }
    // Walks the whole home folder, so a secret is found whichever file it was written to;
    // directories have no text to read and are skipped.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
        if (!entry.is_regular_file()) continue;
        const std::string text = testing::readText(entry.path());
        EXPECT_EQ(text.find(token), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(password), std::string::npos) << entry.path();
    }
}

// Covers three results in turn: the service refuses, the sign-in succeeds but the profile fails,
// and the answer cannot be used. Each has its own report, so the awaited total rises by one each
// time.
TEST_F(ChatSettingsAccountTest, LoginFailuresAndAFailedProfile) {
    server_.route("/api/auth/phone/login", jsonAnswer(400, R"({"error":{"message":"验证码错误"}})"));
    EXPECT_EQ(Core::accountLogin(json::parse(R"({"channel":"phoneCode","identifier":"13800138000","code":"000000"})"),
                                 store(), client(), loginCallback()),
              std::nullopt);
    ASSERT_TRUE(waitForReports(1));
    // The service's own message is passed on unchanged, and the session stays signed out.
    EXPECT_EQ(reports_.logins.at(0), std::make_pair(false, std::optional<std::string>("验证码错误")));
    EXPECT_EQ(account().state(), AccountSession::State::loggedOut);

    server_.route("/api/auth/email/login", jsonAnswer(200, R"({"token":"t2"})"));
    // A failed profile request does not undo the sign-in: success is reported and the token kept,
    // and the profile is just empty.
    server_.route("/api/auth/me", Response::text(500, "no"));
    EXPECT_EQ(Core::accountLogin(json::parse(R"({"channel":"emailCode","identifier":"a@b.c","code":"1"})"), store(),
                                 client(), loginCallback()),
              std::nullopt);
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(reports_.logins.at(1), std::make_pair(true, std::optional<std::string>()));
    EXPECT_EQ(account().currentToken(), "t2");
    EXPECT_FALSE(account().profile());

    // An answer that does not decode is a network failure for the user.
    server_.route("/api/auth/phone/login", jsonAnswer(200, R"({"nothing":1})"));
    EXPECT_EQ(Core::accountLogin(json::parse(R"({"channel":"phoneCode","identifier":"13800138000","code":"1"})"),
                                 store(), client(), loginCallback()),
              std::nullopt);
    ASSERT_TRUE(waitForReports(3));
    EXPECT_FALSE(reports_.logins.at(2).first);
    // rfind with position 0 matches only at the start, so the text after this prefix is left open.
    EXPECT_EQ(reports_.logins.at(2).second->rfind("网络错误：", 0), 0u);
}

TEST_F(ChatSettingsAccountTest, LogoutIsLocalFirstEvenWhenTheServiceNeverAnswers) {
    Response silent;
    // With no answer ever coming, a report can arrive only if sign-out does not wait for the
    // service.
    silent.neverAnswer = true;
    server_.route("/api/auth/logout", silent);
    // Signs the session in directly, without a request to the server.
    account().activate("tok-offline");
    // A null payload is accepted here just as an empty object is in the other sign-out calls.
    EXPECT_EQ(Core::accountLogout(Json(nullptr), store(), client(), loginCallback()), std::nullopt);
    EXPECT_EQ(account().state(), AccountSession::State::loggedOut);
    EXPECT_EQ(account().currentToken(), std::nullopt);
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(reports_.logins.at(0), std::make_pair(true, std::optional<std::string>()));
    EXPECT_EQ(reports_.offMainThread, 0);
    // The stored token has to go as well as the one in memory, or a later start could find it
    // again.
    EXPECT_FALSE(secrets().count(CredentialKey::qarnAccountToken()));
    // The stopped server ends the unanswered request, which must not outlive the test.
    server_.stop();
    // Must follow the stop: before it, the pool would still be busy with the request that gets no
    // answer.
    account_requests::pool().waitUntilIdle();

    // Signed out already: nothing is sent, and it still reports.
    LoopbackHTTPServer other;
    // A second server is used because the first has been stopped, and its empty request list shows
    // that nothing was sent.
    const auto otherClient = std::make_shared<QarnAccountClient>(other.url("/"),
                                                                 std::make_shared<QarnAccountURLTransport>());
    EXPECT_EQ(Core::accountLogout(Json::object(), store(), otherClient, loginCallback()), std::nullopt);
    ASSERT_TRUE(waitForReports(2));
    EXPECT_TRUE(other.requests().empty());
}

// The sign-in dialog and the account entry reach these commands through the installed table; the
// QR sign-in started here signs the store's session in.
TEST_F(ChatSettingsAccountTest, InstalledCommandsAndTheWeChatFlowServeTheAccountDialogs) {
    // Fills a process-wide table, which the test empties again below so that later tests do not
    // find these commands in it.
    Core::installAccountCommands();
    const auto commands = QarnAccountCommands::installed();
    std::vector<QarnAccountCommands::SendCodeOutcome> sent;
    // Both commands are tried with payloads they refuse, and the refusal text alone shows that the
    // table leads to the right command. No server is needed for that.
    EXPECT_EQ(commands.sendCode(json::parse(R"({"channel":"Phone","identifier":"13800138000"})"), store(), client(),
                                [&](QarnAccountCommands::SendCodeOutcome outcome) { sent.push_back(outcome); }),
              "account.sendCode channel 只接受 phone|email");
    // An empty callback is enough, since a refused command does not call it.
    EXPECT_EQ(
        commands.login(json::parse(R"({"channel":"phoneCode","identifier":"13800138000"})"), store(), client(), {}),
        "account.login phoneCode 需非空 code");
    QarnAccountCommands::resetForTesting();
    // After the reset the table holds no function to call.
    EXPECT_FALSE(QarnAccountCommands::installed().sendCode);

    server_.route("/api/auth/wechat/desktop/session",
                  jsonAnswer(200, R"({"login_id":"L","qr_url":"https://qr/x","expires_in":60})"));
    server_.route("/api/auth/wechat/desktop/wait", jsonAnswer(200, R"({"token":"tok-wx","is_new":true})"));
    // Declared before the flow, so the list still exists while the flow can report phases into it.
    std::vector<QarnWeChatLoginFlow::Phase> phases;
    const auto flow = Core::startWeChatLoginFlow(store(), client(), 1,
                                                 [&](const QarnWeChatLoginFlow::Phase& p) { phases.push_back(p); });
    // Runs the main loop until the flow reaches a final phase; success is checked separately
    // below, since a failure would end the wait too.
    ASSERT_TRUE(testing::drainUntil([&] { return flow->phase().isTerminal(); }, testing::kPatience));
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), QarnWeChatLoginFlow::Phase::requestingSession());
    // The true is the is_new value from the answer to the wait request.
    EXPECT_EQ(phases.back(), QarnWeChatLoginFlow::Phase::succeeded(true));
    EXPECT_EQ(account().currentToken(), "tok-wx");
    // The refused send gave its text as the return value only, so its callback was never used.
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace qarn
