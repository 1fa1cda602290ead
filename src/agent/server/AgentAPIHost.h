#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/protocol/AgentAPIScope.h"
#include "agent/protocol/AgentAuditEntry.h"
#include "agent/protocol/AgentClient.h"
#include "agent/protocol/AgentInboxSettings.h"
#include "platform/CredentialStore.h"
#include "platform/Date.h"
#include "platform/Observable.h"

namespace qarn {

class AgentAPIAuditLog;
class AgentConnectionSession;
class AgentInboxService;
class AgentAPIAuthStore;
class AgentRequestPipeline;
class AgentSocketServer;
class AgentPlaybackEngine;
class Arranger;
class SettingsStore;

// The one owner of the local agent interface: client store, audit log, command executor, socket
// server and request pipeline. The shell configures it once with its project objects and then
// switches it with the access settings. Main thread only.
class AgentAPIHost : public std::enable_shared_from_this<AgentAPIHost> {
public:
    static constexpr double unauthenticatedIdleTimeout = 30;
    static constexpr int defaultAuditLimit = 200;

    // What the current executor was built from.
    struct ExecutorBinding {
        std::shared_ptr<Arranger> arranger;
        std::shared_ptr<AgentPlaybackEngine> player;
        AgentCommandExecutor::ProjectRootProvider projectRootProvider;
        std::shared_ptr<AgentProjectLifecycleHost> projectLifecycle;
        std::weak_ptr<SettingsStore> settingsStore;
    };

    struct IssuedToken {
        AgentClient client;
        std::string token;
    };

    // Nothing is created or opened. Without a credential store the platform default is used.
    // `inboxWatchEvents`: whether the inbox follows folder events or only scans when asked.
    static std::shared_ptr<AgentAPIHost> create(std::filesystem::path rootURL,
                                                std::shared_ptr<CredentialStore> credentialStore = nullptr,
                                                int auditLimit = defaultAuditLimit, std::function<Date()> clock = {},
                                                bool inboxWatchEvents = true);
    ~AgentAPIHost();
    AgentAPIHost(const AgentAPIHost&) = delete;
    AgentAPIHost& operator=(const AgentAPIHost&) = delete;

    // --- Observable state -------------------------------------------------------------------
    Observable<int64_t> clientsRevision{0};
    Observable<int64_t> auditRevision{0};
    Observable<bool> isListening{false};
    Observable<std::optional<std::string>> lastErrorMessage{std::nullopt};
    // The default client's token when this host created that client in this run.
    Observable<std::optional<std::string>> defaultAccessToken{std::nullopt};

    // --- Wiring -----------------------------------------------------------------------------
    // Creates the client store (provisioning the default client), the audit log, the executor and
    // the socket server; starts nothing. Once, before anything else.
    void configure(std::shared_ptr<Arranger> arranger, std::shared_ptr<AgentPlaybackEngine> player,
                   std::shared_ptr<SettingsStore> settingsStore,
                   AgentCommandExecutor::ProjectRootProvider projectRootProvider,
                   std::shared_ptr<AgentProjectLifecycleHost> projectLifecycle);

    // Held weakly; the executor asks for it at every use.
    std::shared_ptr<AgentTransportBridge> transportBridge() const { return transportBridge_.lock(); }
    void setTransportBridge(const std::shared_ptr<AgentTransportBridge>& bridge) { transportBridge_ = bridge; }

    const std::filesystem::path& rootURL() const { return rootURL_; }
    std::string socketPath() const;
    static std::string transportName();

    // --- Server control ---------------------------------------------------------------------
    // Starts or stops the server as the access switch says; switching off also ends the open
    // connections.
    void applySettings();
    // Never throws: a failure is shown through `lastErrorMessage`.
    void start();
    void stop();
    // Stops listening; connections that are open are served until they end.
    void shutdown();

    // --- Access switches --------------------------------------------------------------------
    bool isAccessEnabled() const;
    bool requireToken() const;
    void setRequireToken(bool required);
    void setAccessEnabled(bool enabled);

    // --- Clients and tokens -----------------------------------------------------------------
    std::vector<AgentClient> clients() const;
    std::optional<AgentClient> defaultAccessClient() const;
    // These four throw app_state "Agent API is not configured." before `configure`, and pass the
    // store's errors on.
    IssuedToken issueDefaultAccessClient(const std::string& name);
    IssuedToken createClient(const std::string& name, const std::vector<AgentAPIScope>& scopes, bool allowsDestructive);
    std::string rotateToken(const std::string& clientID);
    // The token in the store's cache; the credential store is not read.
    std::optional<std::string> existingToken(const std::string& clientID) const;
    void removeClient(const std::string& id);
    void updateClient(const AgentClient& client);
    void toggleScope(AgentAPIScope scope, const std::string& clientID);

    // --- Audit ------------------------------------------------------------------------------
    std::vector<AgentAuditEntry> auditEntries() const;
    void clearAudit();
    // Writes entries still waiting for the write throttle and waits for the file (at exit).
    void flushAudit();

    // --- Requests ---------------------------------------------------------------------------
    void handleRequestLine(std::string_view line, const std::shared_ptr<AgentConnectionSession>& session,
                           std::function<void(std::optional<std::string>)> reply);
    // After a successful project switch: a new executor over the lifecycle host's arranger and player.
    void rebindProjectBinding();

    const std::shared_ptr<AgentCommandExecutor>& executor() const { return executor_; }
    const std::optional<ExecutorBinding>& executorBinding() const { return executorBinding_; }
    const std::shared_ptr<AgentSocketServer>& server() const { return server_; }
    const std::shared_ptr<AgentAPIAuthStore>& auth() const { return auth_; }
    const std::shared_ptr<AgentAPIAuditLog>& audit() const { return audit_; }
    const std::shared_ptr<AgentRequestPipeline>& pipeline() const { return pipeline_; }

    // --- Inbox (AgentAPIHostInbox.cpp) --------------------------------------------------------
    // Raised whenever the inbox state may have changed.
    Observable<int64_t> inboxRevision{0};
    Observable<std::optional<std::string>> inboxErrorMessage{std::nullopt};
    const std::shared_ptr<AgentInboxService>& inbox() const { return inbox_; }
    bool inboxWatchEvents() const { return inboxWatchEvents_; }
    // The defaults (disabled, default folder) before `configure`.
    AgentInboxSettings inboxSettings() const;
    bool isInboxEnabled() const;
    bool isInboxRunning() const;
    std::string inboxDirectoryPath() const;
    int64_t inboxProcessedCount() const;
    int64_t inboxFailedCount() const;
    // Runs the inbox while both it and agent access are switched on, on the configured folder.
    void applyInboxSettings();
    void setInboxEnabled(bool enabled);
    // Stores the text trimmed (a leading "~" kept); false, changing nothing, for a path that is
    // not absolute once expanded. Empty selects the default folder.
    bool setInboxDirectory(std::string_view directory);
    // The number of files acted on.
    int64_t scanInboxNow();

private:
    AgentAPIHost(std::filesystem::path rootURL, std::shared_ptr<CredentialStore> credentialStore, int auditLimit,
                 std::function<Date()> clock, bool inboxWatchEvents);

    void configureInbox();
    void stopInbox();

    std::shared_ptr<AgentCommandExecutor> makeExecutor(const ExecutorBinding& binding);
    void raise(Observable<int64_t>& revision);
    void requireConfigured() const;

    std::filesystem::path rootURL_;
    std::shared_ptr<CredentialStore> credentialStore_;
    int auditLimit_;
    std::function<Date()> clock_;
    std::weak_ptr<AgentTransportBridge> transportBridge_;
    std::shared_ptr<SettingsStore> settingsStore_;
    std::shared_ptr<AgentAPIAuthStore> auth_;
    std::shared_ptr<AgentAPIAuditLog> audit_;
    std::shared_ptr<AgentCommandExecutor> executor_;
    std::optional<ExecutorBinding> executorBinding_;
    std::shared_ptr<AgentSocketServer> server_;
    std::shared_ptr<AgentRequestPipeline> pipeline_;
    bool inboxWatchEvents_;
    std::shared_ptr<AgentInboxService> inbox_;
};

}  // namespace qarn
