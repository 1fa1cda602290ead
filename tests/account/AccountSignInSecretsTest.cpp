/*
 * Signs in three times in a row through one login model, by phone code, email password and WeChat,
 * then signs out through the account entry, all against a loopback server. Each step must settle
 * before the next, because the model's fields and the session's token are the result of the one
 * before. At the end the test checks two sides of the same secrets: the server did receive them,
 * and neither the captured log messages nor the files under the temporary folder contain them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account/AccountCommandFakes.h"
#include "account/QarnAccountEntry.h"
#include "account/QarnAccountLoginModel.h"
#include "foundation/FileCredentialStore.h"
#include "foundation/Logger.h"
#include "model/settings/SettingsStore.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "support/LogCapture.h"
#include "support/LoopbackHTTPServer.h"
#include "support/ManualClock.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHTTPServer;
using Channel = QarnAccountLoginModel::Channel;

TEST(AccountSignInSecrets, CodesPasswordsAndTokensReachNoLogAndNoFile) {
    MainLoop::resetForTesting();
    testing::TempDir root(true);
    testing::ScopedEnv debug("QARN_DEBUG", "1");
    testing::ScopedEnv debugLog("QARN_LOG_PATH", (root / "debug.log").c_str());
    Logger::resetForTesting();
    testing::LogCapture log;

    // The secrets are distinctive strings rather than realistic digits, so a match in a log or
    // file cannot be a coincidence.
    const std::string captchaAnswer = "cap-Secret-3e1d";
    const std::string phoneCode = "code-Secret-5521";
    const std::string password = "pw-Secret-91c2";
    // One token for each sign-in, so every check of the current token shows which login set it.
    const std::vector<std::string> tokens = {"tok-Phone-a81f", "tok-Mail-77c0", "tok-WeChat-e2b9"};

    using Response = LoopbackHTTPServer::Response;
    // Atomic because the handler that counts need not run on the test's thread.
    std::atomic<int> sends{0};
    LoopbackHTTPServer server;
    // One handler answers every path, since the send-code answer has to change between calls.
    server.setFallback([&](const LoopbackHTTPServer::Request& request) {
        const std::string& path = request.path;
        // The count is raised before the comparison: the first call sees 1 and is asked for a
        // captcha, the second sees 2 and succeeds.
        if (path == "/api/auth/phone/send-code")
            return ++sends == 1 ? Response::text(429, R"({"error":{"code":"CAPTCHA_REQUIRED"}})")
                                : Response::text(200, "{}");
        if (path == "/api/captcha") return Response::text(200, R"({"id":"c1","image":"data:image/png;base64,AA"})");
        if (path == "/api/auth/phone/login") return Response::text(200, R"({"token":")" + tokens[0] + R"("})");
        if (path == "/api/auth/login") return Response::text(200, R"({"token":")" + tokens[1] + R"("})");
        if (path == "/api/auth/wechat/desktop/session")
            return Response::text(200, R"({"login_id":"L","qr_url":"https://qr/x","expires_in":60})");
        if (path == "/api/auth/wechat/desktop/wait")
            return Response::text(200, R"({"token":")" + tokens[2] + R"(","is_new":true})");
        if (path == "/api/auth/me") return Response::text(200, R"({"phone":"13800138000","has_password":false})");
        if (path == "/v1/ai/config") return Response::text(200, R"({"model":"deep-1","context_window":8192})");
        if (path == "/api/auth/logout") return Response::text(204, "");
        return Response::text(404, "{}");
    });
    auto client = std::make_shared<QarnAccountClient>(server.url(""), std::make_shared<QarnAccountURLTransport>());
    // Settings and credentials both live under the root, so the file search covers them.
    SettingsStore store(root / "settings.json", std::make_shared<FileCredentialStore>(root / "credentials"));
    // The fake login activates the session it gets from the same store, and the token checks below
    // rely on the two being one.
    auto session = qarnAccountSession(store);
    ASSERT_TRUE(session);

    testing::ManualClock clock(10);
    testing::RecordingAccountCommands recorder;
    auto model = QarnAccountLoginModel::make(store, Channel::phone, client, 0, clock.function(), recorder.commands());
    int succeeded = 0;
    model->onSucceeded = [&] { ++succeeded; };
    // Waits until the model is neither busy nor fetching a captcha. It gives false on a timeout,
    // so each ASSERT_TRUE around it ends the test there.
    const auto settle = [&] {
        return MainLoop::shared().runUntil(
            [&] {
                // Taken once for each poll, so both flags come from the same snapshot.
                const auto f = model->fields();
                return !f.isBusy && !f.isFetchingCaptcha;
            },
            testing::kPatience);
    };

    model->setPhone("13800138000");
    model->sendCode();
    ASSERT_TRUE(settle());
    // The test never asks for a captcha itself; the model fetches it after the refused first send.
    ASSERT_TRUE(model->fields().captcha.has_value());
    model->setCaptchaCode(captchaAnswer);
    // The second send carries the captcha answer, which puts it among the request bodies searched
    // later.
    model->sendCode();
    ASSERT_TRUE(settle());
    EXPECT_EQ(model->fields().errorText, std::nullopt);
    model->setPhoneCode(phoneCode);
    model->submit();
    ASSERT_TRUE(settle());
    EXPECT_EQ(session->currentToken(), tokens[0]);

    // There is no sign-out in between: the email login has to replace the phone login's token.
    model->setChannel(Channel::email);
    model->setEmailMode(QarnAccountLoginModel::EmailMode::password);
    model->setEmail("ab@x.com");
    model->setPassword(password);
    model->submit();
    ASSERT_TRUE(settle());
    EXPECT_EQ(session->currentToken(), tokens[1]);

    model->setChannel(Channel::wechat);
    model->submit();
    // Waits for the success count instead of settling. Reaching 3 also shows that the two earlier
    // sign-ins were reported.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return succeeded == 3; }, testing::kPatience));
    EXPECT_EQ(session->currentToken(), tokens[2]);
    QarnAccountOnboarding::noteSessionTransition(session->state(), store);

    bool signedOut = false;
    QarnAccountEntry::perform(QarnAccountEntry::PopoverAction::signOut, store, client, {}, [&] { signedOut = true; });
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return signedOut; }, testing::kPatience));
    // The sign-out callback and the arrival of the logout request are waited for separately, so
    // the test depends on no order between them. back() is valid because earlier steps have
    // already sent requests.
    ASSERT_TRUE(
        server.waitFor([&] { return server.requests().back().path == "/api/auth/logout"; }, testing::kPatience));

    std::vector<std::string> secrets = tokens;
    secrets.insert(secrets.end(), {captchaAnswer, phoneCode, password});
    const auto sent = server.requests();
    // Covers the three typed secrets and the last token, which is the one the session holds at
    // sign-out. The absence checks below cover all three tokens.
    for (const auto& secret : {captchaAnswer, phoneCode, password, tokens[2]}) {
        bool travelled = false;
        // A secret may travel in the body or, like the token at logout, in the Authorization
        // header; a request without that header counts as an empty one.
        for (const auto& request : sent)
            travelled |= request.body.find(secret) != std::string::npos ||
                         request.header("Authorization").value_or("").find(secret) != std::string::npos;
        EXPECT_TRUE(travelled) << secret << " was used";
    }
    for (const auto& message : log.messages())
        for (const auto& secret : secrets) EXPECT_EQ(message.find(secret), std::string::npos) << message;
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string text = readFile(entry.path());
        for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
    }
    // Keeps the file search from passing on an empty folder.
    EXPECT_GE(files, 1) << "the settings file was written";
    Logger::resetForTesting();
}

}  // namespace
}  // namespace qarn
