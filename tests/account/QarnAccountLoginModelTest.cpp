/*
 * Drives the login model through its setters and actions and reads the outcome from its fields,
 * the payloads it hands to the commands, and the session. The recording commands note each login
 * and send-code payload, and requests go on to a scripted transport whose handlers can be held by
 * gates. Answers arrive through the main loop, so a test starts an action, checks the busy state,
 * and lets the loop run until the model settles. Countdown and WeChat expiry follow a manual
 * clock, which keeps the tests free of real waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/AccountCommandFakes.h"
#include "account/AccountFakes.h"
#include "account/QarnAccountLoginModel.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "support/ManualClock.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using Channel = QarnAccountLoginModel::Channel;
using EmailMode = QarnAccountLoginModel::EmailMode;
using Phase = QarnWeChatLoginFlow::Phase;
using testing::Gate;
using testing::ScriptedAccountTransport;

constexpr const char* sendPath = "api/auth/phone/send-code";
constexpr const char* captchaRequiredBody = R"({"error":{"code":"CAPTCHA_REQUIRED"}})";

std::string modelText(const char* key) { return L10n::shared().t(key); }

class QarnAccountLoginModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        L10n::resetForTesting();
        L10n::shared().setPreferredLanguage("en");
        service = std::make_shared<ScriptedAccountTransport>();
        client = testing::clientOver(service);
        store = std::make_unique<SettingsStore>(AppSettings());
        session = qarnAccountSession(*store);
    }
    // Tasks still queued may refer to the fixture, so they run here while its members exist.
    void TearDown() override {
        MainLoop::shared().drain();
        L10n::resetForTesting();
    }

    // Builds a model on the fixture's store, client and clock. Its success callback adds to the
    // shared counter, so a test with several models has to reset that counter itself.
    std::shared_ptr<QarnAccountLoginModel> makeModel(Channel channel) {
        auto model = QarnAccountLoginModel::make(*store, channel, client, 0, clock.function(), recorder.commands());
        // A pause in the WeChat flow takes no real time: it moves the clock on by one second,
        // whatever length was asked for, and posts the continuation. A session with expires_in 60
        // therefore runs out after about sixty pauses.
        model->setWeChatTimingForTesting(
            [this](double, std::function<void()> resume) {
                clock.advance(1);
                MainLoop::post(std::move(resume));
            },
            clock.function());
        model->onSucceeded = [this] { ++succeeded; };
        return model;
    }
    bool runUntil(const std::function<bool()>& condition) {
        return MainLoop::shared().runUntil(condition, testing::kPatience);
    }
    // Waits for both flags, because a send answered with a captcha demand is followed by fetching
    // the picture, and the test wants the state after both. Gives false when patience runs out, so
    // callers assert on it.
    bool settle(const QarnAccountLoginModel& model) {
        return runUntil([&] {
            const auto f = model.fields();
            return !f.isBusy && !f.isFetchingCaptcha;
        });
    }

    testing::ManualClock clock{1000};
    testing::RecordingAccountCommands recorder;
    std::shared_ptr<ScriptedAccountTransport> service;
    std::shared_ptr<QarnAccountClient> client;
    std::unique_ptr<SettingsStore> store;
    std::shared_ptr<QarnAccountSession> session;
    // Counts onSucceeded calls from the models made by makeModel.
    int succeeded = 0;
};

TEST_F(QarnAccountLoginModelTest, ChannelsAndModesByRawValue) {
    // The order matters as well as the content, since the vectors are compared element by element.
    // Parsing is case-sensitive: "Email" is no channel.
    EXPECT_EQ(QarnAccountLoginModel::allChannels(),
              (std::vector<Channel>{Channel::wechat, Channel::phone, Channel::email}));
    EXPECT_EQ(QarnAccountLoginModel::channelFromString("email"), Channel::email);
    EXPECT_EQ(QarnAccountLoginModel::channelFromString("Email"), std::nullopt);
    EXPECT_EQ(QarnAccountLoginModel::emailModeFromString("password"), EmailMode::password);
    EXPECT_EQ(QarnAccountLoginModel::titleKey(Channel::wechat), "account.login.tabWechat");
    EXPECT_EQ(QarnAccountLoginModel::titleKey(EmailMode::code), "account.login.emailModeCode");
}

TEST_F(QarnAccountLoginModelTest, SentCodeStartsASixtySecondCountdownOnTheInjectedClock) {
    service->on(sendPath, 200, "{}");
    auto model = makeModel(Channel::phone);
    EXPECT_EQ(model->cooldownRemaining(clock.now()), 0) << "no resend time yet";
    model->setPhone(" 13800138000 ");
    model->sendCode();
    EXPECT_TRUE(model->fields().isBusy);
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(model->fields().infoText, modelText("account.login.codeSent"));
    // The number goes to the command exactly as typed, spaces included; the model does not trim
    // it.
    EXPECT_EQ(recorder.sendCodePayloads.at(0), (Json{{"channel", "phone"}, {"identifier", " 13800138000 "}}));
    // The code was sent at 1000, so the next send is due at 1060. At 1000.8 there are 59.2 seconds
    // left, shown as 60 because the remainder is rounded up. At 1060.3 the remainder would be -0.3
    // and is held at 0.
    EXPECT_EQ(model->cooldownRemaining(1000 + 0.8), 60) << "59.2 s ahead";
    EXPECT_EQ(model->cooldownRemaining(1000 + 60.3), 0);
    EXPECT_FALSE(model->canSendCode());

    // Changing the channel does not clear the countdown, so a valid address still sends nothing
    // and the payload count stays at 1.
    model->setChannel(Channel::email);
    model->setEmail("a@b.c");
    model->sendCode();
    EXPECT_EQ(recorder.sendCodePayloads.size(), 1u) << "the countdown holds across channels";
    // The clock now stands at exactly 1060, and sending is allowed from that instant on.
    clock.advance(60);
    EXPECT_TRUE(model->canSendCode());
}

TEST_F(QarnAccountLoginModelTest, SendCodeDoesNothingOnWeChatWhileBusyOrCountingDown) {
    Gate gate;
    // The held answer keeps the model busy for as long as the test needs to try a second send and
    // a submit.
    service->on(sendPath, [&](const QarnAccountHTTPRequest&) {
        gate.wait();
        return ScriptedAccountTransport::answer(200, "{}");
    });
    auto wechat = makeModel(Channel::wechat);
    wechat->sendCode();
    EXPECT_TRUE(recorder.sendCodePayloads.empty());

    auto model = makeModel(Channel::phone);
    model->setPhone("13800138000");
    model->sendCode();
    model->sendCode();  // busy
    model->submit();    // busy too
    EXPECT_EQ(recorder.sendCodePayloads.size(), 1u);
    EXPECT_TRUE(recorder.loginPayloads.empty());
    gate.open();
    ASSERT_TRUE(settle(*model));
    // The clock has not moved since the send, so the countdown is still at its full length. The
    // call is dropped silently, with neither a payload nor an error text.
    model->sendCode();  // counting down
    EXPECT_EQ(recorder.sendCodePayloads.size(), 1u);
    EXPECT_EQ(model->fields().errorText, std::nullopt);
}

TEST_F(QarnAccountLoginModelTest, ARefusedNumberShowsTheCommandsText) {
    auto model = makeModel(Channel::phone);
    model->setPhone("+8613800138000");
    model->sendCode();
    // The refusal comes back within sendCode itself: the main loop has not run, yet the model is
    // no longer busy, and no request reached the transport. The text is shown as the command gave
    // it.
    EXPECT_FALSE(model->fields().isBusy);
    EXPECT_EQ(model->fields().errorText, testing::RecordingAccountCommands::phoneRefusal);
    EXPECT_EQ(service->count(sendPath), 0);
}

TEST_F(QarnAccountLoginModelTest, CaptchaIsDemandedAnsweredAndDemandedAgain) {
    int sends = 0;
    service->on(sendPath, [&](const QarnAccountHTTPRequest&) {
        ++sends;
        // The first two sends demand a captcha and the third succeeds, which takes the model
        // through first demand, wrong answer and acceptance.
        return sends < 3 ? ScriptedAccountTransport::answer(429, captchaRequiredBody)
                         : ScriptedAccountTransport::answer(200, "{}");
    });
    int pictures = 0;
    service->on("api/captcha", [&](const QarnAccountHTTPRequest&) {
        ++pictures;
        return ScriptedAccountTransport::answer(
            200, R"({"id":"c)" + std::to_string(pictures) + R"(","image":"data:image/png;base64,AA"})");
    });
    auto model = makeModel(Channel::phone);
    model->setPhone("13800138000");
    model->sendCode();
    ASSERT_TRUE(settle(*model));
    ASSERT_TRUE(model->fields().captcha.has_value());
    EXPECT_EQ(model->fields().captcha->id, "c1");
    EXPECT_EQ(model->fields().errorText, std::nullopt) << "the first demand shows no error";

    // With a picture showing, a blank answer is refused on the spot: the model does not become
    // busy and the send count stays at 1.
    model->setCaptchaCode("  \n");
    model->sendCode();
    EXPECT_EQ(model->fields().errorText, modelText("account.login.captchaRequiredInput"));
    EXPECT_FALSE(model->fields().isBusy);
    EXPECT_EQ(sends, 1);

    // The answer is trimmed, so " x7k " goes out as "x7k" together with the id of the picture it
    // belongs to. A demand that follows an answer means the answer was wrong, so this time an
    // error appears, a fresh picture is fetched and the input is emptied.
    model->setCaptchaCode(" x7k ");
    model->sendCode();
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(recorder.sendCodePayloads.back()["captcha_id"], "c1");
    EXPECT_EQ(recorder.sendCodePayloads.back()["captcha_code"], "x7k");
    EXPECT_EQ(model->fields().errorText, modelText("account.login.captchaWrong"));
    EXPECT_EQ(model->fields().captcha->id, "c2") << "a new picture replaces the old one";
    EXPECT_EQ(model->fields().captchaCode, "");

    model->setCaptchaCode("ok");
    model->sendCode();
    ASSERT_TRUE(settle(*model));
    // A successful send takes the picture away, so a later send is not held up by an old demand.
    EXPECT_EQ(model->fields().captcha, std::nullopt);
    EXPECT_EQ(model->fields().infoText, modelText("account.login.codeSent"));
}

TEST_F(QarnAccountLoginModelTest, DailyCapAndCaptchaFailureAndChannelChange) {
    // The status is 429 as for a captcha demand; the error code in the body is what tells the two
    // apart.
    service->on(sendPath, 429, R"({"error":{"code":"SMS_DAILY_CAP"}})");
    service->on("api/captcha", 500, "{}");
    auto model = makeModel(Channel::phone);
    model->setPhone("13800138000");
    // The phone channel may ask for a picture without the service having demanded one. A failed
    // fetch leaves an error text and no picture.
    model->refreshCaptcha();
    ASSERT_TRUE(settle(*model));
    EXPECT_EQ(model->fields().errorText, modelText("account.login.captchaLoadFailed"));
    EXPECT_EQ(model->fields().captcha, std::nullopt);

    model->sendCode();
    ASSERT_TRUE(settle(*model));
    EXPECT_TRUE(model->fields().smsDailyCapReached);
    EXPECT_EQ(model->fields().errorText, modelText("account.login.smsDailyCap"));

    // The cap concerns text messages, so switching to e-mail clears both the flag and its error.
    model->setChannel(Channel::email);
    EXPECT_FALSE(model->fields().smsDailyCapReached);
    EXPECT_EQ(model->fields().errorText, std::nullopt);
    model->refreshCaptcha();  // not on e-mail
    EXPECT_FALSE(model->fields().isFetchingCaptcha);
}

TEST_F(QarnAccountLoginModelTest, SubmitBuildsEachChannelsPayload) {
    service->on("api/auth/phone/login", 200, R"({"token":"t1"})");
    service->on("api/auth/email/login", 401, R"({"error":{"message":"验证码错误"}})");
    service->on("api/auth/login", 200, R"({"token":"t3"})");
    struct Case {
        Channel channel;
        EmailMode mode;
        Json payload;
        std::optional<std::string> error;
    };
    // The phone and e-mail codes are trimmed, but the password " pw 1 " is sent unchanged because
    // spaces may belong to it. The middle row expects the service's own message as the error text,
    // not one from the language pack.
    const std::vector<Case> cases = {
        {Channel::phone, EmailMode::code,
         Json{{"channel", "phoneCode"}, {"identifier", "13800138000"}, {"code", "123456"}}, std::nullopt},
        {Channel::email, EmailMode::code, Json{{"channel", "emailCode"}, {"identifier", "a@b.c"}, {"code", "654321"}},
         "验证码错误"},
        {Channel::email, EmailMode::password,
         Json{{"channel", "emailPassword"}, {"identifier", "a@b.c"}, {"password", " pw 1 "}}, std::nullopt},
    };
    for (const Case& c : cases) {
        succeeded = 0;
        // Every input is filled in for each row, so the payload is right only if the model picks
        // its values by channel and mode. The e-mail mode is set for the phone row too, where it
        // must have no effect.
        auto model = makeModel(c.channel);
        model->setEmailMode(c.mode);
        model->setPhone("13800138000");
        model->setPhoneCode(" 123456\n");
        model->setEmail("a@b.c");
        model->setEmailCode("\t654321 ");
        model->setPassword(" pw 1 ");
        model->submit();
        EXPECT_TRUE(model->fields().isBusy);
        ASSERT_TRUE(settle(*model));
        EXPECT_EQ(recorder.loginPayloads.back(), c.payload);
        EXPECT_EQ(model->fields().errorText, c.error);
        EXPECT_EQ(succeeded, c.error ? 0 : 1);
        EXPECT_EQ(model->fields().password, " pw 1 ") << "inputs are kept";
    }
    // The last row's sign-in replaced the token from the first.
    EXPECT_EQ(session->currentToken(), "t3");
}

TEST_F(QarnAccountLoginModelTest, AReleasedModelIgnoresLateResults) {
    Gate gate;
    service->on("api/auth/login", [&](const QarnAccountHTTPRequest&) {
        gate.wait();
        return ScriptedAccountTransport::answer(200, R"({"token":"late"})");
    });
    auto model = makeModel(Channel::email);
    model->setEmailMode(EmailMode::password);
    model->setEmail("a@b.c");
    model->setPassword("pw");
    int changes = 0;
    auto subscription = model->subscribe([&](const auto&) { ++changes; });
    model->submit();
    // Taken after submit, so the changes made by starting the login are included and just the late
    // ones would show.
    const int before = changes;
    // Drops the test's own reference while the request is out; the login has to finish without the
    // model.
    model.reset();
    gate.open();
    // The command still signs the session in, because that result belongs to the session and not
    // to the login window.
    ASSERT_TRUE(runUntil([&] { return session->currentToken() == "late"; }));
    // Runs what is left in the queue, so that a late notification would have come before the two
    // checks below.
    MainLoop::shared().drain();
    EXPECT_EQ(succeeded, 0);
    EXPECT_EQ(changes, before);
}

TEST_F(QarnAccountLoginModelTest, WeChatPhasesReachTheModelAndItsCallback) {
    service->on("api/auth/wechat/desktop/session", 200, R"({"login_id":"L","qr_url":"qr","expires_in":60})");
    service->on("api/auth/wechat/desktop/wait", 200, R"({"token":"wx","is_new":true})");
    auto model = makeModel(Channel::wechat);
    std::vector<Phase> told;
    // The lambda takes the shared pointer by reference. A copy kept inside the model's own
    // callback would make the model own itself and keep it alive.
    model->onWeChatPhase = [&](const Phase& phase) {
        EXPECT_EQ(model->fields().wechatPhase, phase) << "the field is set first";
        told.push_back(phase);
    };
    // On the WeChat channel submit starts the flow. The true in the last phase comes from is_new
    // in the answer.
    model->submit();
    ASSERT_TRUE(runUntil([&] { return succeeded == 1; }));
    EXPECT_EQ(told, (std::vector<Phase>{Phase::requestingSession(), Phase::polling("qr"), Phase::succeeded(true)}));
    EXPECT_EQ(session->currentToken(), "wx");
    // Cancelling after success must not turn the result back into idle.
    model->cancelWeChat();
    EXPECT_EQ(model->fields().wechatPhase, Phase::succeeded(true)) << "a terminal phase stays";
}

TEST_F(QarnAccountLoginModelTest, WeChatExpiryCancelAndAReplacedFlowsLateAnswer) {
    int sessions = 0;
    // Numbers the sessions, so the flows get L1 with qr1, L2 with qr2 and so on. The phases and
    // wait requests then show which flow they belong to.
    service->on("api/auth/wechat/desktop/session", [&](const QarnAccountHTTPRequest&) {
        ++sessions;
        return ScriptedAccountTransport::answer(200, R"({"login_id":"L)" + std::to_string(sessions) +
                                                         R"(","qr_url":"qr)" + std::to_string(sessions) +
                                                         R"(","expires_in":60})");
    });
    Gate first;
    Gate second;  // holds the second flow's first wait, so that it cannot expire meanwhile
    std::atomic<bool> secondAnswered{false};
    service->on("api/auth/wechat/desktop/wait", [&](const QarnAccountHTTPRequest& request) {
        if (request.url.find("login_id=L1") != std::string::npos) {
            first.wait();
            return ScriptedAccountTransport::answer(200, R"({"token":"old"})");
        }
        if (request.url.find("login_id=L2") != std::string::npos) {
            second.wait();
            secondAnswered = true;
        }
        // The third flow arrives here: 202 means not confirmed yet, so it keeps polling until its
        // time is up.
        return ScriptedAccountTransport::answer(202);
    });
    service->on("v1/ai/config", 200, R"({"model":"deep-1","context_window":8192})");
    auto model = makeModel(Channel::wechat);
    model->startWeChat();
    // The first flow's wait must be out before it is replaced; otherwise there would be no late
    // answer to test.
    ASSERT_TRUE(runUntil([&] { return service->count("api/auth/wechat/desktop/wait") == 1; }));
    model->startWeChat();  // replaces the first flow, whose wait is still out
    ASSERT_TRUE(runUntil([&] { return model->fields().wechatPhase == Phase::polling("qr2"); }));
    first.open();
    // The dropped flow stores the route configuration and reports its success in one step.
    ASSERT_TRUE(runUntil([&] { return session->aiRouteConfig().has_value(); }));
    EXPECT_EQ(session->currentToken(), "old");
    EXPECT_EQ(model->fields().wechatPhase, Phase::polling("qr2")) << "the dropped flow's phase is not shown";
    EXPECT_EQ(succeeded, 0);

    model->cancelWeChat();
    EXPECT_EQ(model->fields().wechatPhase, Phase::idle());
    // Nothing holds this flow's waits, so each pause moves the clock on by a second until the 60
    // are used up.
    model->startWeChat();
    ASSERT_TRUE(runUntil([&] { return model->fields().wechatPhase.isTerminal(); }));
    EXPECT_EQ(model->fields().wechatPhase, Phase::expired());
    EXPECT_EQ(model->fields().errorText, modelText("account.login.wechatExpired"));
    // The handler refers to the gate and flag on this stack frame, so it is let through and
    // awaited before they go.
    second.open();
    ASSERT_TRUE(runUntil([&] { return secondAnswered.load(); }));
}

}  // namespace
}  // namespace qarn
