/*
 * Exercises AgentAPIHost before configure, after it, while it serves a local socket, and once
 * access is switched off or the host is shut down. configure builds the executor, audit log and
 * server; applySettings then opens the socket. Request lines built by hostLine travel through a
 * socket client to the real executor, and their traces are read back from the audit log. Many
 * checks rest on revision counters that add up over a test, so inserting or removing a host call
 * can change the numbers expected further down.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "AgentSocketTestClient.h"
#include "agent/protocol/AgentAPIError.h"
#include "agent/protocol/AgentRPCResponse.h"
#include "agent/server/AgentAPIAuditLog.h"
#include "agent/server/AgentAPIAuthStore.h"
#include "agent/server/AgentAPIHost.h"
#include "agent/server/AgentSocketServer.h"
#include "arranger/Arranger.h"
#include "model/settings/SettingsStore.h"
#include "platform/Files.h"
#include "platform/InMemoryCredentialStore.h"
#include "platform/MainLoop.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::AgentSocketTestClient;
using testing::TempDir;

// A shell whose project switch hands over another arranger.
class HostTestLifecycle : public AgentProjectLifecycleHost {
public:
    // A different arranger from the fixture's own, so a test can tell by comparing pointers which
    // of the two an executor was built over.
    std::shared_ptr<Arranger> current = std::make_shared<Arranger>();
    std::shared_ptr<Arranger> arranger() const override { return current; }
    std::shared_ptr<AgentPlaybackEngine> player() const override { return nullptr; }
    AgentProjectSnapshot openProject(const std::filesystem::path&) override { return {}; }
    AgentProjectSnapshot saveProject(const std::filesystem::path&) override { return {}; }
    AgentProjectSnapshot newProject() override { return {}; }
    AgentProjectPackageSummary exportPackage(const std::filesystem::path&, bool) override { return {}; }
    AgentProjectSnapshot restoreBackup(const std::filesystem::path&) override { return {}; }
};

// Reports bar 2, which differs from the executor's fallback of 0, so an answer shows whether it
// came through this bridge.
class HostTestTransport : public AgentTransportBridge {
public:
    bool isPlaying() const override { return false; }
    double playheadBar() const override { return 2; }
    void play(double) override {}
    void pause() override {}
    void stop() override {}
    void seek(double) override {}
};

class AgentAPIHostTest : public ::testing::Test {
protected:
    void configure() {
        host->configure(
            arranger, nullptr, settings, [this] { return std::optional<std::filesystem::path>(dir / "Song"); },
            lifecycle);
    }
    // Joins the text without any escaping, so method and token must not hold quotes, and params
    // must already be valid JSON. Empty params leave the field out: hostLine(2, "query_state")
    // gives {"jsonrpc":"2.0","id":2,"method":"query_state"}.
    static std::string hostLine(int id, const std::string& method, const std::string& params = "") {
        return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"" +
               (params.empty() ? "" : ",\"params\":" + params) + "}";
    }
    // Runs the call and hands back the code of the AgentAPIError it throws, with the text copied
    // to message if one is given. Another exception type passes through to the test framework.
    static AgentAPIErrorCode thrownCode(const std::function<void()>& call, std::string* message = nullptr) {
        try {
            call();
        } catch (const AgentAPIError& error) {
            if (message) *message = error.message();
            return error.code();
        }
        // The failure is recorded here because the code returned next is just a filler; without
        // it, a test expecting internalError would pass when nothing was thrown.
        ADD_FAILURE() << "nothing thrown";
        return AgentAPIErrorCode::internalError;
    }

    // dir and credentials come before host because host is created from both. The credential store
    // is a member of its own so that a test can hand it to a second host.
    TempDir dir;
    std::shared_ptr<InMemoryCredentialStore> credentials = std::make_shared<InMemoryCredentialStore>();
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(SettingsStore::factorySettings());
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::shared_ptr<HostTestLifecycle> lifecycle = std::make_shared<HostTestLifecycle>();
    std::shared_ptr<AgentAPIHost> host = AgentAPIHost::create(dir.path(), credentials);
};

TEST_F(AgentAPIHostTest, BeforeConfigureEveryCallAnswersNotConfigured) {
    EXPECT_TRUE(host->clients().empty());
    EXPECT_FALSE(host->isAccessEnabled());
    EXPECT_FALSE(host->requireToken());
    EXPECT_FALSE(host->defaultAccessClient());
    EXPECT_FALSE(host->existingToken("x"));
    EXPECT_TRUE(host->auditEntries().empty());
    std::string message;
    EXPECT_EQ(thrownCode([&] { host->createClient("A", {AgentAPIScope::read}, false); }, &message),
              AgentAPIErrorCode::appState);
    EXPECT_EQ(message, "Agent API is not configured.");
    EXPECT_EQ(thrownCode([&] { host->issueDefaultAccessClient("A"); }), AgentAPIErrorCode::appState);
    EXPECT_EQ(thrownCode([&] { host->rotateToken("x"); }), AgentAPIErrorCode::appState);

    // Neither call throws without a configuration, unlike creating a client or rotating a token
    // above, and the counter stands at 2 afterwards.
    host->removeClient("x");
    host->updateClient(AgentClient{});
    EXPECT_EQ(host->clientsRevision.get(), 2);
    // These three calls are ignored before configure: the counter is still 2 after them.
    host->toggleScope(AgentAPIScope::mix, "x");
    host->setAccessEnabled(true);
    host->setRequireToken(true);
    EXPECT_EQ(host->clientsRevision.get(), 2);
    host->clearAudit();
    EXPECT_EQ(host->auditRevision.get(), 1);
    // With nothing configured, neither call opens the socket or throws.
    host->applySettings();
    host->start();
    EXPECT_FALSE(host->isListening.get());
    // The path follows from the directory passed to create, so it is known before configure.
    EXPECT_EQ(host->socketPath(), (dir / "agent.sock").string());
    EXPECT_EQ(AgentAPIHost::transportName(), "agent.sock");
}

TEST_F(AgentAPIHostTest, ConfigureBuildsEverythingAndStartsNothing) {
    configure();
    EXPECT_EQ(host->auditRevision.get(), 1);
    EXPECT_EQ(host->clientsRevision.get(), 1);
    EXPECT_FALSE(host->isListening.get());
    // The socket file appears when the server starts, not when it is built, so its absence shows
    // that configure did not start it.
    EXPECT_FALSE(std::filesystem::exists(dir / "agent.sock"));
    ASSERT_TRUE(host->executor());
    EXPECT_EQ(host->executor()->arranger(), arranger);
    EXPECT_EQ(host->executor()->stateGeneration, 0);
    // The default client was provisioned in this run, so its token is published.
    const auto client = host->defaultAccessClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(host->defaultAccessToken.get(), host->existingToken(client->id));
    EXPECT_EQ(host->audit()->fileURL(), dir / "agent-audit.json");
    EXPECT_EQ(host->server()->unauthenticatedIdleTimeout(), 30);

    // The test never switches access on, so listening here also shows that the factory settings
    // allow it.
    host->applySettings();
    EXPECT_TRUE(host->isListening.get());
    EXPECT_TRUE(host->server()->isRunning());
    host->shutdown();
    EXPECT_FALSE(host->isListening.get());
    // shutdown has to remove the socket file as well as stop listening.
    EXPECT_FALSE(std::filesystem::exists(dir / "agent.sock"));
}

TEST_F(AgentAPIHostTest, RequestsReachTheRealExecutorOverTheSocket) {
    configure();
    // This local pointer is the one strong reference the test holds; resetting it further down is
    // what makes the bridge disappear.
    auto bridge = std::make_shared<HostTestTransport>();
    host->setTransportBridge(bridge);
    host->applySettings();
    AgentSocketTestClient client(host->socketPath());
    // The dereference relies on configure having provisioned the default client and published its
    // token.
    const auto token = *host->defaultAccessToken.get();
    ASSERT_TRUE(
        AgentRPCResponse::decode(client.request(hostLine(1, "authenticate", "{\"token\":\"" + token + "\"}"))).result);

    const auto state = AgentRPCResponse::decode(client.request(hostLine(2, "query_state")));
    ASSERT_TRUE(state.result) << state.encodedLine();
    EXPECT_EQ((*(*state.result)["project"])["root"]->stringValue(), (dir / "Song").string());
    EXPECT_EQ((*state.result)["state_generation"]->intValue(), 0);
    // The bridge is reached through the host, weakly: gone, the executor falls back to bar 0.
    const auto transport = AgentRPCResponse::decode(client.request(hostLine(3, "get_transport")));
    EXPECT_EQ((*transport.result)["bar_index"]->doubleValue(), 2);
    // The same request is sent before and after the reset: 2 comes from the bridge, 0 from the
    // fallback, and the host is not told of the change.
    bridge.reset();
    const auto fallback = AgentRPCResponse::decode(client.request(hostLine(4, "get_transport")));
    EXPECT_EQ((*fallback.result)["bar_index"]->doubleValue(), 0);
    // An executor error becomes the method's error response.
    const auto refused = AgentRPCResponse::decode(client.request(hostLine(5, "set_tempo", "{\"bpm\":1000}")));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, -32602);
    EXPECT_EQ(refused.error->message, "'bpm' must be between 40 and 300.");

    // Five requests were sent but four entries are expected. The refused set_tempo has one too,
    // and finding it at the front shows that the newest entry comes first.
    EXPECT_EQ(host->auditEntries().size(), 4u);
    // One step comes from configure and one from each of the four entries.
    EXPECT_EQ(host->auditRevision.get(), 1 + 4);
    EXPECT_EQ(host->auditEntries().front().method, "set_tempo");
}

TEST_F(AgentAPIHostTest, SwitchingAccessOffStopsTheServerAndEndsConnections) {
    configure();
    host->applySettings();
    AgentSocketTestClient client(host->socketPath());
    // No token is sent: the factory settings let such a connection in as the default client.
    ASSERT_TRUE(AgentRPCResponse::decode(client.request(hostLine(1, "authenticate"))).result);  // default client

    host->setAccessEnabled(false);
    EXPECT_FALSE(host->isListening.get());
    EXPECT_FALSE(std::filesystem::exists(dir / "agent.sock"));
    EXPECT_TRUE(client.isClosed());
    EXPECT_EQ(host->clientsRevision.get(), 2 + 1);  // configure, the authenticate's activity, the switch
    // start must respect the access switch, so calling it directly while access is off opens
    // nothing.
    host->start();
    EXPECT_FALSE(host->isListening.get());

    // Switching on starts the server again by itself, with no call to start or applySettings.
    host->setAccessEnabled(true);
    EXPECT_TRUE(host->isListening.get());
    // Read before the next authenticate, whose activity would raise the counter again.
    EXPECT_EQ(host->clientsRevision.get(), 4);
    // The first connection was ended by the switch, so a new one is needed to show that the server
    // answers.
    AgentSocketTestClient again(host->socketPath());
    EXPECT_TRUE(AgentRPCResponse::decode(again.request(hostLine(1, "authenticate"))).result);
}

TEST_F(AgentAPIHostTest, AStartFailureIsShownNotThrown) {
    // A directory occupies the socket's path, so the server cannot bind there. The host reports
    // this through lastErrorMessage and leaves the directory alone.
    std::filesystem::create_directories(dir / "agent.sock");
    configure();
    host->applySettings();
    EXPECT_FALSE(host->isListening.get());
    EXPECT_EQ(host->lastErrorMessage.get(), "agent.sock path is occupied by a non-socket file");

    // Once the path is free, a plain start is enough to recover, and success must also clear the
    // old message.
    std::filesystem::remove(dir / "agent.sock");
    host->start();
    EXPECT_TRUE(host->isListening.get());
    EXPECT_EQ(host->lastErrorMessage.get(), std::nullopt);
}

TEST_F(AgentAPIHostTest, ClientOperationsRaiseTheRevision) {
    configure();
    const auto issued = host->createClient("Editor", {AgentAPIScope::read, AgentAPIScope::mix, AgentAPIScope::mix},
                                           false);
    EXPECT_EQ(host->clientsRevision.get(), 2);

    std::string message;
    // The counter rises even though this call throws: creation brought it to 2 and the failed
    // rotation makes it 3.
    EXPECT_EQ(thrownCode([&] { host->rotateToken("nobody"); }, &message), AgentAPIErrorCode::notFound);
    EXPECT_EQ(host->clientsRevision.get(), 3);
    const std::string rotated = host->rotateToken(issued.client.id);
    EXPECT_EQ(host->existingToken(issued.client.id), rotated);
    EXPECT_EQ(host->clientsRevision.get(), 4);

    // A stored list holding mix twice loses both; a missing scope is added in canonical order.
    settings->update([&](AppSettings& all) {
        all.agentAccess.client(issued.client.id)->scopes = {AgentAPIScope::mix, AgentAPIScope::read,
                                                            AgentAPIScope::mix};
    });
    host->toggleScope(AgentAPIScope::mix, issued.client.id);
    // back() is the client created above, since new clients are appended after the default one.
    EXPECT_EQ(host->clients().back().scopes, std::vector<AgentAPIScope>{AgentAPIScope::read});
    // export_ is added before edit, yet the list below has edit first, which shows that the order
    // does not follow the toggles.
    host->toggleScope(AgentAPIScope::export_, issued.client.id);
    host->toggleScope(AgentAPIScope::edit, issued.client.id);
    EXPECT_EQ(host->clients().back().scopes,
              (std::vector<AgentAPIScope>{AgentAPIScope::read, AgentAPIScope::edit, AgentAPIScope::export_}));
    // Three toggles take the counter from 4 to 7. The one for an unknown client that follows
    // changes nothing and leaves it at 7.
    EXPECT_EQ(host->clientsRevision.get(), 7);
    host->toggleScope(AgentAPIScope::edit, "nobody");
    EXPECT_EQ(host->clientsRevision.get(), 7);

    // Issuing replaces both the default client and the published token.
    const auto fresh = host->issueDefaultAccessClient("Mine");
    EXPECT_EQ(host->defaultAccessToken.get(), fresh.token);
    EXPECT_EQ(host->defaultAccessClient()->id, fresh.client.id);
    // Removing the default client does not provision another. Issuing and removing add one step
    // each, from 7 to 9.
    host->removeClient(fresh.client.id);
    EXPECT_FALSE(host->defaultAccessClient());
    EXPECT_EQ(host->clientsRevision.get(), 9);
}

TEST_F(AgentAPIHostTest, RebindingBuildsANewExecutorOverTheLifecycleHostsArranger) {
    configure();
    const auto first = host->executor();
    // A value other than 0 makes the carry-over visible: the new executor continues at 4 + 1 = 5
    // and does not start again from 0.
    first->stateGeneration = 4;
    host->rebindProjectBinding();
    ASSERT_NE(host->executor(), first);
    EXPECT_EQ(host->executor()->arranger(), lifecycle->current);
    EXPECT_EQ(host->executor()->stateGeneration, 5);
    EXPECT_EQ(host->executorBinding()->projectLifecycle, lifecycle);
    EXPECT_EQ(host->executor()->projectLifecycle(), lifecycle);

    // Without a lifecycle host there is no other arranger to fetch, so rebinding keeps the
    // existing executor. This host gets its own directory but shares the credential store.
    auto plain = AgentAPIHost::create(dir / "other", credentials);
    plain->configure(arranger, nullptr, settings, {}, nullptr);
    const auto unchanged = plain->executor();
    plain->rebindProjectBinding();
    EXPECT_EQ(plain->executor(), unchanged);
}

TEST_F(AgentAPIHostTest, FlushWritesEntriesTheThrottleHeldBack) {
    configure();
    host->applySettings();
    AgentSocketTestClient client(host->socketPath());
    client.request(hostLine(1, "authenticate"));
    // Ids 2 to 5 send four pings, matching the four entries expected in the file.
    for (int id = 2; id < 6; ++id) client.request(hostLine(id, "ping"));
    // Unless the machine stalled past the throttle, the last three are still held back here.
    host->flushAudit();
    // The flush must also cancel the pending write, not just write ahead of it.
    EXPECT_FALSE(host->audit()->isPersistScheduled());
    // Read from disk and not from the host, as auditEntries would show entries that were never
    // written.
    const auto written = AgentJSONValue::decode(readFile(dir / "agent-audit.json"));
    EXPECT_EQ(written.arrayValue()->size(), 4u);

    host->clearAudit();
    EXPECT_TRUE(host->auditEntries().empty());
    // Configure gives 1, the pings add 4, and clearing adds a single step however many entries it
    // drops.
    EXPECT_EQ(host->auditRevision.get(), 1 + 4 + 1);
}

}  // namespace
}  // namespace qarn
