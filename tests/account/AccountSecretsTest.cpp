/*
 * Takes one account through login, startup refresh, an activity ping and logout against a loopback
 * server, with log output and storage kept under a temporary folder. It then searches the captured
 * messages and the files left in that folder for the token and the password. The capture has to
 * start before the first request, and the search has to follow the sign-out, which must clear the
 * stored token.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "account/QarnAccountSessionBootstrap.h"
#include "account/QarnAppActiveReporter.h"
#include "foundation/FileCredentialStore.h"
#include "foundation/Logger.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "support/LogCapture.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHTTPServer;

TEST(AccountSecrets, NoTokenOrPasswordOutlivesASignOutInLogsOrFiles) {
    // The main loop, the bootstrap and the logger are shared by the whole process, so state from
    // earlier tests is dropped first.
    MainLoop::resetForTesting();
    QarnAccountSessionBootstrap::resetForTesting();
    testing::TempDir root(true);
    testing::ScopedEnv debug("QARN_DEBUG", "1");
    // The log path lies under the root, so a log file written there falls within the search at the
    // end.
    testing::ScopedEnv debugLog("QARN_LOG_PATH", (root / "debug.log").c_str());
    Logger::resetForTesting();
    testing::LogCapture log;

    const std::string token = "tok-Secret-7f3a";
    const std::string password = "pw-Secret-91c2";
    LoopbackHTTPServer server;
    using Response = LoopbackHTTPServer::Response;
    server.route("/api/auth/login", Response::text(200, R"({"token":")" + token + R"(","is_new":false})"));
    server.route("/api/auth/me", Response::text(200, R"({"email":"ab@x.com","has_password":true})"));
    // This answer and the 401 below are failures on purpose, so that the error paths run under the
    // capture as well.
    server.route("/v1/ai/config", Response::text(503, R"({"error":{"message":"busy"}})"));
    server.route("/api/app/active", Response::text(401, R"({"error":{"code":"BAD_TOKEN"}})"));
    server.route("/api/auth/logout", Response::text(204, ""));
    auto client = std::make_shared<QarnAccountClient>(server.url(""), std::make_shared<QarnAccountURLTransport>());

    auto session = std::make_shared<QarnAccountSession>(std::make_shared<FileCredentialStore>(root.path()));
    session->activate(client->loginWithEmailPassword("ab@x.com", password).token);
    bool refreshed = false;
    QarnAccountSessionBootstrap::refreshStartupState(session, client, AISupplyMode::qarn, [&] { refreshed = true; });
    // The refresh finishes through a callback, and the masked identifier below is only there once
    // it has run.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return refreshed; }, testing::kPatience));
    EXPECT_EQ(session->wire().identifier, "a***@x.com");

    auto reporter = QarnAppActiveReporter::userDefaultsBacked(
        client, QarnAppActivePlatform::current, [&] { return session->currentToken(); },
        std::make_shared<UserDefaults>(root.path()));
    reporter->report(QarnAppActiveReporter::Trigger::launch);
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !reporter->isPinging(); }, testing::kPatience));
    // The 401 counts as one failed ping.
    EXPECT_EQ(reporter->failedCount(), 1);

    // The token is read from the session here, so this call has to come before signOut.
    client->logout(*session->currentToken());
    session->signOut();
    // Shows that the token was really in use; otherwise finding it nowhere would prove nothing.
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer " + token) << "the token did travel";

    for (const auto& message : log.messages()) {
        EXPECT_EQ(message.find(token), std::string::npos) << message;
        EXPECT_EQ(message.find(password), std::string::npos) << message;
    }
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string text = readFile(entry.path());
        EXPECT_EQ(text.find(token), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(password), std::string::npos) << entry.path();
    }
    // With no file at all the loop would pass without checking anything.
    EXPECT_GE(files, 1) << "the credential and defaults files were written";
    // Resets the logger while the log path and the folder still exist, so the next test does not
    // inherit this setup.
    Logger::resetForTesting();
}

}  // namespace
}  // namespace qarn
