/*
 * Checks when the reporter sends its "app is active" ping and what it counts, using a scripted
 * transport and hooks for the token, clock and last ping time. A report is either skipped on the
 * spot or recorded and then sent through the main loop, so tests settle the loop before they read
 * the sent or failed counts. The last group of checks swaps the hooks for UserDefaults, where only
 * the stored time links one run to the next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account/AccountFakes.h"
#include "account/QarnAppActiveReporter.h"
#include "platform/Json.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::ScriptedAccountTransport;
using Trigger = QarnAppActiveReporter::Trigger;

const Date reporterEpoch = Date::fromUnix(1'700'000'000);

// A reporter over a scripted service, with its clock and last ping time in the test's hands.
struct ReporterRig {
    std::shared_ptr<ScriptedAccountTransport> service = std::make_shared<ScriptedAccountTransport>();
    std::optional<std::string> token = "tok";
    Date now = reporterEpoch;
    std::optional<Date> lastPing;
    // Kept apart from lastPing: a recorded ping is not fed back to the lastPingAt hook, so a test
    // can tell the guard against parallel pings from the half-hour rule.
    std::vector<Date> recorded;
    int lastPingReads = 0;
    // Declared last and so released first, before the members that its hooks reach through `this`.
    std::shared_ptr<QarnAppActiveReporter> reporter;

    ReporterRig() {
        MainLoop::resetForTesting();
        service->on("api/app/active", 204);
        QarnAppActiveReporter::Hooks hooks;
        hooks.version = [] { return std::string("2.1.0"); };
        hooks.token = [this] { return token; };
        hooks.now = [this] { return now; };
        hooks.lastPingAt = [this] {
            ++lastPingReads;
            return lastPing;
        };
        hooks.recordPing = [this](Date at) { recorded.push_back(at); };
        reporter = QarnAppActiveReporter::make(testing::clientOver(service), QarnAppActivePlatform::current, hooks);
    }
    // A timeout marks the test as failed but returns only from this helper, so the caller's checks
    // still run.
    void settle() {
        ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !reporter->isPinging(); }, testing::kPatience));
    }
    int pings() const { return service->count("api/app/active"); }
};

TEST(QarnAppActiveReporter, DecidesByTokenLastPingAndFlight) {
    struct Case {
        const char* what;
        bool token;
        std::optional<double> lastPingAgo;  // seconds before now; negative lies in the future
        bool sends;
    };
    // The interval is 1800 seconds and its end counts as due: 1799.5 is skipped, 1800 is sent. A
    // last ping in the future is not trusted, or a clock set back would silence the reporter until
    // that time came round.
    const std::vector<Case> cases = {
        {"never pinged", true, std::nullopt, true},
        {"ten minutes ago", true, 600, false},
        {"just under half an hour", true, 1799.5, false},
        {"exactly half an hour", true, 1800, true},
        {"long ago", true, 86400, true},
        {"in the future (clock set back)", true, -600, true},
        {"far in the future", true, -86400.0 * 365 * 5, true},
        {"no token", false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case starts the counters and the request log from zero.
        ReporterRig rig;
        if (!c.token) rig.token.reset();
        // The sign turns an age into a time: 600 becomes the epoch minus 600 seconds, and -600
        // becomes ten minutes after it.
        if (c.lastPingAgo) rig.lastPing = reporterEpoch.addingTimeInterval(-*c.lastPingAgo);
        rig.reporter->report(Trigger::foreground);
        rig.settle();
        EXPECT_EQ(rig.pings(), c.sends ? 1 : 0);
        EXPECT_EQ(rig.reporter->sentCount(), c.sends ? 1 : 0);
        EXPECT_EQ(rig.reporter->skippedCount(), c.sends ? 0 : 1);
        EXPECT_EQ(rig.recorded.size(), c.sends ? 1u : 0u);
        if (!c.token) {
            EXPECT_EQ(rig.lastPingReads, 0) << "without a token nothing else is asked";
        }
    }
}

TEST(QarnAppActiveReporter, SendsThePingOnTheWireAndNeverTwoAtOnce) {
    ReporterRig rig;
    testing::Gate answer;
    // The handler blocks on the gate, so the first ping cannot finish before the second report is
    // made. The gate has to open before settle(), which would otherwise run out of patience.
    rig.service->on("api/app/active", [&](const QarnAccountHTTPRequest&) {
        answer.wait();
        // The body is not JSON, yet the ping counts as sent, so success does not depend on what
        // the service writes back.
        return ScriptedAccountTransport::answer(200, "ignored");
    });
    rig.reporter->report(Trigger::launch);
    EXPECT_EQ(rig.recorded, std::vector<Date>{reporterEpoch}) << "the reporterEpoch is recorded before the outcome";
    // lastPingAt does not see the recorded time, yet a second ping waits for the first.
    rig.reporter->report(Trigger::sessionRestore);
    EXPECT_EQ(rig.reporter->skippedCount(), 1);
    answer.open();
    rig.settle();
    EXPECT_EQ(rig.reporter->sentCount(), 1);
    ASSERT_EQ(rig.pings(), 1);

    const auto request = rig.service->requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(ScriptedAccountTransport::pathOf(request.url), "api/app/active");
    EXPECT_EQ(request.headers.at("Authorization"), "Bearer tok");
    EXPECT_EQ(request.headers.at("Content-Type"), "application/json");
    EXPECT_TRUE(request.headers.count("X-Qarn-Client-Version"));
    // Compared as parsed JSON, so the order of the keys in the body does not matter.
    EXPECT_EQ(json::parse(*request.body), (Json{{"platform", "linux"}, {"version", "2.1.0"}}));
}

TEST(QarnAppActiveReporter, AFailedPingIsCountedAndHoldsTheNextOneBack) {
    ReporterRig rig;
    rig.service->on("api/app/active", 401, R"({"error":{"code":"BAD_TOKEN"}})");
    rig.token = "";  // an empty token is sent like any other
    rig.reporter->report(Trigger::foreground);
    rig.settle();
    EXPECT_EQ(rig.reporter->failedCount(), 1);
    EXPECT_EQ(rig.pings(), 1) << "not retried";
    EXPECT_EQ(rig.service->requests().front().headers.at("Authorization"), "Bearer ");
    // The time was recorded although the ping failed, so a failing service is not asked again on
    // every trigger.
    EXPECT_EQ(rig.recorded.size(), 1u);
}

TEST(QarnAppActiveReporter, AReporterReleasedBeforeItsPingStartsSendsNothing) {
    ReporterRig rig;
    rig.reporter->report(Trigger::launch);
    // Drops the rig's reference before the loop has turned. Work already queued must not keep the
    // reporter alive, or the drain below would send the ping.
    rig.reporter.reset();
    MainLoop::shared().drain();
    EXPECT_EQ(rig.pings(), 0);
}

TEST(QarnAppActiveReporter, TheLastPingTimeLivesInUserDefaults) {
    MainLoop::resetForTesting();
    testing::TempDir dir;
    auto defaults = std::make_shared<UserDefaults>(dir.path());
    auto service = std::make_shared<ScriptedAccountTransport>();
    service->on("api/app/active", 200, "{}");
    // Each call builds a new reporter over the same defaults, as a restart of the application
    // would.
    const auto reporterOver = [&] {
        return QarnAppActiveReporter::userDefaultsBacked(
            testing::clientOver(service), QarnAppActivePlatform::current,
            [] { return std::optional<std::string>("tok"); }, defaults);
    };
    const auto settle = [](const std::shared_ptr<QarnAppActiveReporter>& reporter) {
        ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !reporter->isPinging(); }, testing::kPatience));
    };
    // Zero, a negative number and text all read as "never pinged". Every pass sends and so
    // overwrites the value, which is why it is set again at the top of the loop.
    for (const Json& stored : {Json(0), Json(-5.0), Json("soon")}) {
        defaults->set(QarnAppActiveReporter::lastPingKey, stored);
        auto reporter = reporterOver();
        reporter->report(Trigger::launch);
        settle(reporter);
        EXPECT_EQ(reporter->sentCount(), 1) << stored.dump() << " means no ping was sent";
    }
    // The text from the last pass has been replaced by a number, in seconds since 1970.
    const auto kept = defaults->get(QarnAppActiveReporter::lastPingKey);
    ASSERT_TRUE(kept && kept->is_number());
    EXPECT_NEAR(kept->get<double>(), Date::now().timeIntervalSince1970(), 60);

    auto next = reporterOver();  // a new run within the half hour
    next->report(Trigger::launch);
    settle(next);
    EXPECT_EQ(next->skippedCount(), 1);
    // Three pings from the loop above and none from the last reporter.
    EXPECT_EQ(service->count("api/app/active"), 3);
}

TEST(QarnAppActiveReporter, TriggersByName) {
    EXPECT_EQ(toString(Trigger::sessionRestore), "sessionRestore");
    EXPECT_EQ(appActiveTriggerFromString("foreground"), Trigger::foreground);
    EXPECT_EQ(appActiveTriggerFromString("Launch"), std::nullopt);
}

}  // namespace
}  // namespace qarn
