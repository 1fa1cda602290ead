/*
 * Runs a ContentUpdateClient against a fake content server on the loopback interface and checks
 * what it downloads, installs, announces, retries and sends back. A test fills the server's feed
 * or scripts a response, starts a check, and drives the main loop until the completion callback
 * has run. It then compares the client's observable values, the files in a temporary folder and
 * the requests the server recorded. Request counts run over a whole test, so a later expectation
 * includes what earlier checks sent.
 */
#include "content/ContentUpdateClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "content/FakeOfficialContentServer.h"
#include "content/RemoteTemplateInstaller.h"
#include "model/catalogue/OfficialContentError.h"
#include "model/document/Arrangement.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/SHA256.h"
#include "storage/ContentPaths.h"
#include "storage/ProjectDocument.h"
#include "storage/ZipArchive.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::FakeOfficialContentServer;
using testing::kPatience;
using testing::TempDir;
using Phase = ContentUpdateClient::Phase;

// Builds a minimal template archive in memory. The marker text ends up in assets/marker.txt, which
// lets a test tell from the installed files which package was used.
std::string templatePackage(const std::string& marker) {
    Arrangement arrangement("Template");
    return ZipArchive::writeData({{"arrangement.json", ProjectDocument::Snapshot(1, arrangement).toJson().dump()},
                                  {"assets/marker.txt", marker}});
}

// A preset payload with no layers or macros; the name is the part that varies, so two versions of
// an item can differ.
Json presetPayload(const std::string& name) {
    return Json{{"schemaVersion", 1},
                {"summary", {{"id", "cloud:x"}, {"name", name}, {"layerCount", 0}}},
                {"payload",
                 {{"layers", Json::array()}, {"macros", Json::array()}, {"parentVolumeDb", 0}, {"parentPanPos", 0}}}};
}

// Runs the main loop until the client's work has ended; false when it did not.
[[nodiscard]] bool settle(ContentUpdateClient& client) {
    return MainLoop::shared().runUntil([&] { return !client.isWorking(); }, kPatience);
}

// Checks and runs the main loop until the check has ended; false when it did not (the test stops).
[[nodiscard]] bool check(ContentUpdateClient& client, bool manual = true) {
    // Shared with the client: a check that outlives a failed wait reports to it, not to a gone frame.
    auto done = std::make_shared<bool>(false);
    client.checkForUpdates(manual, Date::now(), [done] { *done = true; });
    // The return value says that the check finished, not that it succeeded. Failures show in phase
    // and lastError.
    return MainLoop::shared().runUntil([&] { return *done; }, kPatience);
}

// Members are destroyed in reverse order: the client's pointer first, then the server, then the
// folder. The destructor body runs before that, while all three still exist.
struct Fixture {
    TempDir dir;
    FakeOfficialContentServer service;
    std::shared_ptr<ContentUpdateClient> client;

    Fixture() {
        client = ContentUpdateClient::create(dir.path(),
                                             std::make_shared<OfficialContentHTTPClient>(service.baseURL()));
        // Reads service.token at the time of the call, so the client presents the token that the
        // fake server compares against.
        client->tokenProvider = [this] { return std::optional<std::string>(service.token); };
        // Long enough that a retry scheduled after a failure is still pending when a test looks
        // for it, and doesn't add requests to the counts.
        client->failureRetryDelay = 3600;
    }
    // Work a failed wait left running ends before the folder and the service it uses go, and
    // reports to none of the test's own variables, which are gone by now.
    ~Fixture() {
        client->stopAutoChecks();
        client->onInstalledNotice = nullptr;
        if (!settle(*client)) ADD_FAILURE() << "the client's work did not end";
    }
    std::optional<fs::path> root() const { return dir.path(); }
};

TEST(ContentUpdateClientTest, ChecksPagesTheFeedAndInstallsTemplates) {
    Fixture f;
    const std::string bytes = templatePackage("one");
    f.service.setBlob("pop", bytes);
    f.service.publish(Json{{"id", "official:template-pop"},
                           {"kind", "template"},
                           {"revision", 2},
                           {"meta", {{"name", "Pop"}}},
                           {"url", f.service.blobURL("pop")},
                           {"sha256", SHA256::hashHex(bytes)},
                           {"size_bytes", bytes.size()}});
    // Enough items that the feed can't arrive in one response. With the template as change 1, the
    // presets take changes 2 to 451.
    for (int i = 0; i < 450; ++i) {
        f.service.publish(Json{{"id", "official:p" + std::to_string(i)},
                               {"kind", "track_preset"},
                               {"revision", 1},
                               {"payload", presetPayload("P")}});
    }
    // This entry has no payload. It takes change 452 but isn't counted as an item, so the cursor
    // below reaches 452 while itemCount is 1 + 450 = 451. The log must name it, and the check
    // still succeeds.
    f.service.publish(Json{{"id", "official:Bad"}, {"kind", "track_preset"}, {"revision", 1}});
    int notifications = 0;
    auto observer = NotificationCenter::defaultCenter().addObserver(ContentUpdateClient::installedNotification,
                                                                    [&](const Notification&) { ++notifications; });
    std::vector<std::string> notices;
    f.client->onInstalledNotice = [&](const std::string& text) { notices.push_back(text); };

    testing::LogCapture logs;
    ASSERT_TRUE(check(*f.client));
    EXPECT_EQ(f.client->phase.get(), Phase::idle());
    EXPECT_EQ(f.client->lastError.get(), std::nullopt);
    EXPECT_EQ(f.client->itemCount.get(), 451);
    EXPECT_EQ(f.client->lastSyncCursor.get(), 452);
    EXPECT_EQ(f.client->officialRevision.get(), 452);
    EXPECT_EQ(f.client->publisher.get(), "Qarn Studio");
    EXPECT_TRUE(f.client->lastCheck.get());
    EXPECT_EQ(RemoteTemplateInstaller::installedRevision("pop", f.root()), 2);
    EXPECT_TRUE(fs::exists(ContentPaths::demoProjectsDirectory(f.root()) / "pop" / "assets" / "marker.txt"));
    // One notification covers the whole check, however many items it brought.
    EXPECT_EQ(notifications, 1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(f.client->lastUpdateNotice.get(), notices[0]);
    EXPECT_NE(notices[0].find("451"), std::string::npos) << notices[0];
    EXPECT_TRUE(logs.contains("official:Bad"));
    // With a page limit of 200, the 452 changes would come as 200, 200 and 52.
    EXPECT_EQ(f.service.requests("/api/content/changes").size(), 3u);

    // The next check: 304, nothing fetched, nothing announced.
    ASSERT_TRUE(check(*f.client));
    EXPECT_EQ(f.service.requests("/api/content/changes").size(), 3u);
    EXPECT_EQ(f.service.requests("/blobs/").size(), 1u);
    EXPECT_EQ(notifications, 1);

    // A tombstone removes the installed template.
    f.service.tombstone("official:template-pop");
    ASSERT_TRUE(check(*f.client));
    EXPECT_EQ(RemoteTemplateInstaller::installedRevision("pop", f.root()), std::nullopt);
    EXPECT_FALSE(fs::exists(ContentPaths::demoProjectsDirectory(f.root()) / "pop"));
    EXPECT_EQ(notifications, 2);
    // Reads never carry the token.
    for (const auto& request : f.service.server.requests()) EXPECT_FALSE(request.header("Authorization"));
}

// A stuck feed claims more pages but returns the cursor it was given, which the client must treat
// as an error instead of asking forever. Each failed check raises the retry count until it reaches
// 3; the next automatic failure logs that the retries are used up.
TEST(ContentUpdateClientTest, FeedFailuresFailTheCheckAndRetryAtMostThreeTimes) {
    Fixture f;
    f.service.setStuckFeed(true);
    testing::LogCapture logs;
    ASSERT_TRUE(check(*f.client));
    EXPECT_EQ(f.client->phase.get().kind, Phase::Case::failed);
    EXPECT_NE(f.client->lastError.get().value_or("").find("changes cursor 未前进"), std::string::npos);
    // A failed check leaves no last-check time, so it can't pass for a completed one.
    EXPECT_EQ(f.client->lastCheck.get(), std::nullopt);
    EXPECT_EQ(f.client->failureRetryCount(), 1);
    EXPECT_TRUE(f.client->hasPendingRetry());
    EXPECT_TRUE(logs.contains("[R6.6] 内容同步失败（phase=checking）："));
    // Automatic checks, unlike the manual one above, continue the count: 1 becomes 2, then 3.
    ASSERT_TRUE(check(*f.client, false));
    ASSERT_TRUE(check(*f.client, false));
    EXPECT_EQ(f.client->failureRetryCount(), 3);
    EXPECT_TRUE(logs.contains("（第 3/3 次）"));
    ASSERT_TRUE(check(*f.client, false));
    EXPECT_TRUE(logs.contains("[R6.6] 内容同步重试已用尽（3 次），等小时 tick 再试："));
    // A manual check starts counting again.
    ASSERT_TRUE(check(*f.client, true));
    EXPECT_EQ(f.client->failureRetryCount(), 1);

    // An endless feed stops after 200 pages and still records the sync.
    f.service.setStuckFeed(false);
    f.service.setEndlessFeed(true);
    ASSERT_TRUE(check(*f.client));
    EXPECT_EQ(f.client->phase.get(), Phase::idle());
    // The five checks above each stopped after one changes request, which gives the 5; the endless
    // feed adds the 200.
    EXPECT_EQ(f.service.requests("/api/content/changes").size(), 5u + 200u);
    EXPECT_EQ(f.client->failureRetryCount(), 0);
    EXPECT_FALSE(f.client->hasPendingRetry());
}

// While one check waits for the changes response, a second manual check and an outbox replay must
// not send a second round of requests.
TEST(ContentUpdateClientTest, AManualCheckDuringASlowChangeFetchStartsNothing) {
    Fixture f;
    FakeOfficialContentServer::Response slow = FakeOfficialContentServer::json(
        200, Json{{"cursor", 0}, {"has_more", false}, {"items", Json::array()}, {"tombstones", Json::array()}});
    // Holds the response back so that the first check is still under way when the second call
    // comes.
    slow.delayBeforeHead = 1.0;
    f.service.script("/api/content/changes", slow);
    auto done = std::make_shared<bool>(false);
    f.client->checkForUpdates(true, Date::now(), [done] { *done = true; });
    // Waits for the request to reach the server. Without this the second call could come before
    // the first check got as far as the feed.
    ASSERT_TRUE(
        f.service.server.waitFor([&] { return !f.service.requests("/api/content/changes").empty(); }, kPatience));
    auto secondDone = std::make_shared<bool>(false);
    f.client->checkForUpdates(true, Date::now(), [secondDone] { *secondDone = true; });
    // Tested without running the main loop first: the call that starts nothing must report its end
    // before it returns.
    EXPECT_TRUE(*secondDone);
    f.client->replayOutbox();
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return *done; }, kPatience));
    ASSERT_TRUE(settle(*f.client));
    EXPECT_EQ(f.service.requests("/api/content/manifest").size(), 1u);
    EXPECT_EQ(f.service.requests("/api/content/changes").size(), 1u);
}

TEST(ContentUpdateClientTest, ReplaysWritesParksRefusalsAndKeepsTransientFailures) {
    Fixture f;
    f.service.publish(
        Json{{"id", "official:kept"}, {"kind", "track_preset"}, {"revision", 1}, {"payload", presetPayload("K")}});
    // The order matters. The put with base 7 meets revision 1 and is refused, the put with base 0
    // creates a new item, and the delete with base 1 still matches because the refused put changed
    // nothing.
    auto& outbox = *f.client->outbox();
    // Stale base revision: refused for good.
    outbox.enqueuePut("official:kept", OfficialContentKind::trackPreset, presetPayload("K2").dump(), 7);
    outbox.enqueuePut("official:fresh", OfficialContentKind::trackPreset, presetPayload("F").dump(), 0);
    outbox.enqueueDelete("official:kept", OfficialContentKind::trackPreset, 1);
    ASSERT_TRUE(check(*f.client));
    // The refused write is parked, so it no longer counts as pending and doesn't block the two
    // after it.
    EXPECT_EQ(f.client->pendingWrites.get(), 0);
    EXPECT_EQ(f.client->parkedWrites.get(), 1);
    ASSERT_TRUE(f.client->lastParkedError.get());
    // A match at position 0 means the message starts with the item's id.
    EXPECT_EQ(f.client->lastParkedError.get()->rfind("official:kept：", 0), 0u);
    // The refusal is reported, yet the check ends idle once the sync succeeded.
    EXPECT_TRUE(f.client->lastError.get());
    EXPECT_EQ(f.client->phase.get(), Phase::idle());
    EXPECT_TRUE(f.service.item("official:fresh"));
    EXPECT_FALSE(f.service.item("official:kept"));
    ASSERT_EQ(outbox.parked().size(), 1u);
    EXPECT_EQ(outbox.parked()[0].entry.baseRevision, 7);

    // A transient failure keeps the entry and everything after it.
    f.service.script("/api/content/items/official:later", FakeOfficialContentServer::envelope(503, "", "busy"));
    outbox.enqueuePut("official:later", OfficialContentKind::trackPreset, presetPayload("L").dump(), 0);
    outbox.enqueuePut("official:after", OfficialContentKind::trackPreset, presetPayload("A").dump(), 0);
    auto done = std::make_shared<bool>(false);
    f.client->replayOutbox([done] { *done = true; });
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return *done; }, kPatience));
    EXPECT_EQ(f.client->pendingWrites.get(), 2);
    EXPECT_EQ(f.client->phase.get().kind, Phase::Case::failed);
    // The write behind the failed one was not sent, which keeps the writes in their order.
    EXPECT_FALSE(f.service.item("official:after"));

    // Without a token nothing is sent.
    f.client->tokenProvider = [] { return std::optional<std::string>(""); };
    const auto writesBefore = f.service.requests("/api/content/items/").size();
    // The check still finishes, and the two entries wait in the outbox.
    ASSERT_TRUE(check(*f.client));
    EXPECT_EQ(f.client->pendingWrites.get(), 2);
    EXPECT_EQ(f.service.requests("/api/content/items/").size(), writesBefore);
}

TEST(ContentUpdateClientTest, DueRuleTreatsAFutureLastCheckAsDue) {
    Fixture f;
    const Date now = Date::now();
    struct Case {
        // Seconds before now; a negative value puts the last check in the future, and nullopt
        // means there was none.
        std::optional<double> lastCheckAgo;
        bool due;
    };
    // The limit is inclusive: 23 hours is not due, exactly 24 hours is. The last row lies 400 days
    // ahead, as after a clock was set back, and must not hold off checks until then.
    const std::vector<Case> cases = {
        {std::nullopt, true}, {23 * 3600.0, false}, {24 * 3600.0, true}, {-3600.0 * 24 * 400, true}};
    for (const auto& c : cases) {
        f.client->lastCheck.set(c.lastCheckAgo ? std::optional<Date>(now.addingTimeInterval(-*c.lastCheckAgo))
                                               : std::nullopt);
        EXPECT_EQ(f.client->isDue(now), c.due) << c.lastCheckAgo.value_or(-1);
    }
}

// Both ids lead to the same folder, foo, because the template- prefix is not part of the folder
// name. The plain id wins even though the prefixed one is published first.
TEST(ContentUpdateClientTest, DuplicateTemplateEntriesInstallOnceAndAreReportedOnce) {
    Fixture f;
    const std::string one = templatePackage("plain");
    const std::string two = templatePackage("prefixed");
    f.service.setBlob("one", one);
    f.service.setBlob("two", two);
    auto templateItem = [&](const std::string& id, const std::string& blob, const std::string& bytes) {
        return Json{{"id", id},
                    {"kind", "template"},
                    {"revision", 1},
                    {"meta", {{"name", "T"}}},
                    {"url", f.service.blobURL(blob)},
                    {"sha256", SHA256::hashHex(bytes)},
                    {"size_bytes", bytes.size()}};
    };
    f.service.publish(templateItem("official:template-foo", "two", two));
    f.service.publish(templateItem("official:foo", "one", one));
    testing::LogCapture logs;
    ASSERT_TRUE(check(*f.client));
    ASSERT_TRUE(check(*f.client));
    // One download over both checks: the losing entry isn't fetched, and the second check doesn't
    // install again.
    EXPECT_EQ(f.service.requests("/blobs/").size(), 1u);
    EXPECT_EQ(testing::readText(ContentPaths::demoProjectsDirectory(f.root()) / "foo" / "assets" / "marker.txt"),
              "plain");
    int reported = 0;
    // The comparison adds 1 for each message that names the losing id, so a second report in the
    // later check would show.
    for (const auto& message : logs.messages()) reported += message.find("official:template-foo") != std::string::npos;
    EXPECT_EQ(reported, 1);
}

// No blob is stored under "gone", so the first download gets a 404. The client may then ask for
// the item again, and a second download makes sense only if that answer holds a different address.
TEST(ContentUpdateClientTest, TemplateFailuresRefetchTheItemOnceForANewAddress) {
    Fixture f;
    const std::string bytes = templatePackage("x");
    f.service.setBlob("good", bytes);
    Json item{{"id", "official:template-t"},
              {"kind", "template"},
              {"revision", 1},
              {"meta", {{"name", "T"}}},
              {"url", f.service.blobURL("gone")},
              {"sha256", SHA256::hashHex(bytes)},
              {"size_bytes", bytes.size()}};
    f.service.publish(item);
    // Same address: the first error stands.
    ASSERT_TRUE(check(*f.client));
    EXPECT_EQ(f.client->phase.get().kind, Phase::Case::failed);
    EXPECT_EQ(f.client->lastCheck.get(), std::nullopt);
    EXPECT_EQ(f.client->failureRetryCount(), 1);
    EXPECT_EQ(f.service.requests("/blobs/").size(), 1u);
    // A new address: the mirror takes the fresh item and the second download decides.
    item["url"] = f.service.blobURL("good");
    f.service.publish(item);
    // Hides the new address from the feed. The cursor stays at 1 with no items, so the client
    // starts from the old address, fails, and can learn the new one only by fetching the item
    // itself.
    f.service.script(
        "/api/content/changes",
        FakeOfficialContentServer::json(
            200, Json{{"cursor", 1}, {"has_more", false}, {"items", Json::array()}, {"tombstones", Json::array()}}));
    ASSERT_TRUE(check(*f.client));
    EXPECT_EQ(f.client->phase.get(), Phase::idle());
    EXPECT_EQ(RemoteTemplateInstaller::installedRevision("t", f.root()), 1);
    // The address from the refetched item must also have been stored, not just used for the
    // download.
    EXPECT_EQ(f.client->store()->load("official:template-t")->url, f.service.blobURL("good"));
}

}  // namespace
}  // namespace qarn
