/*
 * Builds the local agent interface and switches it on and off. configure makes the client store,
 * audit log, executor, socket server and inbox in that order, then gives the socket the pipeline's
 * line handler; nothing listens until start or applySettings runs. The pipeline reaches the host
 * through callbacks that hold it weakly and ask for the executor when needed, so a project switch
 * can replace the executor underneath it. Changes are announced by raising revision counters.
 * Before configure, queries give empty or false answers, while issuing and rotating tokens throw.
 */
#include "agent/server/AgentAPIHost.h"

#include <algorithm>

#include "agent/protocol/AgentAPIError.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "agent/server/AgentAPIAuditLog.h"
#include "agent/server/AgentAPIAuthStore.h"
#include "agent/server/AgentRequestPipeline.h"
#include "agent/server/AgentSocketServer.h"
#include "foundation/CredentialStoreFactory.h"
#include "model/settings/SettingsStore.h"

namespace qarn {

// Clients name both limits when the host turns a connection away.
static_assert(AgentAPIHost::unauthenticatedIdleTimeout == AgentAPIProtocolInfo::unauthenticatedIdleSeconds);
static_assert(AgentSocketServer::maxConnections == AgentAPIProtocolInfo::maxConcurrentConnections);

// The constructor is private, so make_shared cannot reach it. The host must be owned by a
// shared_ptr because configure takes weak_from_this for its callbacks; without an owner those
// would lock to null.
std::shared_ptr<AgentAPIHost> AgentAPIHost::create(std::filesystem::path rootURL,
                                                   std::shared_ptr<CredentialStore> credentialStore, int auditLimit,
                                                   std::function<Date()> clock, bool inboxWatchEvents) {
    return std::shared_ptr<AgentAPIHost>(new AgentAPIHost(std::move(rootURL), std::move(credentialStore), auditLimit,
                                                          std::move(clock), inboxWatchEvents));
}

AgentAPIHost::AgentAPIHost(std::filesystem::path rootURL, std::shared_ptr<CredentialStore> credentialStore,
                           int auditLimit, std::function<Date()> clock, bool inboxWatchEvents)
    : rootURL_(std::move(rootURL)), credentialStore_(std::move(credentialStore)), auditLimit_(auditLimit),
      clock_(clock ? std::move(clock) : std::function<Date()>([] { return Date::now(); })),
      pipeline_(AgentRequestPipeline::create()), inboxWatchEvents_(inboxWatchEvents) {
    // The pipeline gets a copy of the host's clock, so it and the inbox's audit entries read the
    // same time source. An empty clock argument has already been replaced by Date::now.
    pipeline_->clock = clock_;
}

AgentAPIHost::~AgentAPIHost() {
    // server() hands out shared ownership, so the server can outlive the host. The line handler is
    // taken off before stopping, so no further line is passed from it to the pipeline of a host
    // being destroyed. Null when configure never ran.
    if (server_) {
        server_->setOnLine(nullptr);
        server_->stop();
    }
}

std::string AgentAPIHost::socketPath() const {
    return (rootURL_ / std::string(AgentAPIProtocolInfo::socketFileName)).string();
}

std::string AgentAPIHost::transportName() { return std::string(AgentAPIProtocolInfo::socketFileName); }

void AgentAPIHost::raise(Observable<int64_t>& revision) { revision.set(revision.get() + 1); }

void AgentAPIHost::configure(std::shared_ptr<Arranger> arranger, std::shared_ptr<AgentPlaybackEngine> player,
                             std::shared_ptr<SettingsStore> settingsStore,
                             AgentCommandExecutor::ProjectRootProvider projectRootProvider,
                             std::shared_ptr<AgentProjectLifecycleHost> projectLifecycle) {
    settingsStore_ = std::move(settingsStore);
    // The client store keeps a plain reference to the settings store, so settingsStore_ must be
    // filled first and stay held by the host as long as auth_ is used.
    auth_ = std::make_shared<AgentAPIAuthStore>(
        *settingsStore_, credentialStore_ ? credentialStore_ : CredentialStoreFactory::platformDefault());
    // Provisioning can throw the credential store's error. Catching it here lets the audit log,
    // executor and server still be built. An empty result means that no client was issued, and
    // defaultAccessToken is left alone.
    try {
        if (auto issued = auth_->provisionDefaultClientIfNeeded()) defaultAccessToken.set(issued->token);
    } catch (const std::exception&) {
        // No default client this run; the user can issue one later.
    }

    audit_ = std::make_shared<AgentAPIAuditLog>(rootURL_ / AgentAPIAuditLog::fileName, auditLimit_);

    // Kept after use because rebindProjectBinding starts from it and exchanges only the arranger
    // and player. settingsStore_ is copied, not moved, since the host still needs it; the binding
    // itself holds it weakly.
    executorBinding_ = ExecutorBinding{std::move(arranger), std::move(player), std::move(projectRootProvider),
                                       std::move(projectLifecycle), settingsStore_};
    executor_ = makeExecutor(*executorBinding_);

    // The host owns the pipeline, so a strong pointer in these callbacks would form a cycle and
    // the host would never be destroyed.
    std::weak_ptr<AgentAPIHost> weak = weak_from_this();
    pipeline_->auth = auth_;
    pipeline_->audit = audit_;
    // Looks up executor_ at each call instead of capturing it, so calls after a rebind get the new
    // executor. Whoever still holds the old pointer keeps that executor alive until letting go.
    pipeline_->executor = [weak]() -> std::shared_ptr<AgentCommandExecuting> {
        auto host = weak.lock();
        return host ? host->executor_ : nullptr;
    };
    pipeline_->rebindProjectBinding = [weak] {
        if (auto host = weak.lock()) host->rebindProjectBinding();
    };
    pipeline_->clientsChanged = [weak] {
        if (auto host = weak.lock()) host->raise(host->clientsRevision);
    };
    pipeline_->auditChanged = [weak] {
        if (auto host = weak.lock()) host->raise(host->auditRevision);
    };

    server_ = AgentSocketServer::create(socketPath(), unauthenticatedIdleTimeout);
    server_->setOnLine(pipeline_->lineHandler());

    configureInbox();

    // Observers that read before this point got empty lists; raising both counters tells them to
    // read again.
    raise(auditRevision);
    raise(clientsRevision);
}

// The bridge is passed as a lookup, not as a pointer, so one set or replaced after the executor
// was built is still found. The lookup gives null once the host or the bridge is gone.
std::shared_ptr<AgentCommandExecutor> AgentAPIHost::makeExecutor(const ExecutorBinding& binding) {
    std::weak_ptr<AgentAPIHost> weak = weak_from_this();
    return std::make_shared<AgentCommandExecutor>(
        binding.arranger, binding.player, binding.projectRootProvider, AgentCommandExecutor::Clock{},
        AgentCommandExecutor::MonotonicNow{},
        [weak]() -> std::shared_ptr<AgentTransportBridge> {
            auto host = weak.lock();
            return host ? host->transportBridge() : nullptr;
        },
        binding.projectLifecycle, binding.settingsStore);
}

void AgentAPIHost::rebindProjectBinding() {
    if (!executorBinding_ || !executorBinding_->projectLifecycle) return;
    // Works on a copy, so the binding and the executor change together, and only after the new
    // executor exists. If building it throws, the old pair stays in use.
    ExecutorBinding next = *executorBinding_;
    next.arranger = next.projectLifecycle->arranger();
    next.player = next.projectLifecycle->player();
    auto rebuilt = makeExecutor(next);
    // Continues from the old executor's number instead of starting over: a generation of 7 becomes
    // 8, so the project switch itself counts as a state change. With no old executor the result is
    // 1.
    rebuilt->stateGeneration = (executor_ ? executor_->stateGeneration : 0) + 1;
    executorBinding_ = std::move(next);
    executor_ = std::move(rebuilt);
}

// --- Server control -------------------------------------------------------------------------

void AgentAPIHost::applySettings() {
    if (!auth_) return;
    if (auth_->isEnabled()) {
        start();
    } else {
        if (server_) {
            // Stopping ends only the listening; connections already open would go on being served,
            // so they are closed separately.
            server_->stop();
            server_->disconnectAll();
        }
        isListening.set(false);
    }
    // Runs in both cases, because the inbox depends on the access switch as well as on its own.
    applyInboxSettings();
}

void AgentAPIHost::start() {
    // A host that is already listening returns here, which makes repeated applySettings calls
    // harmless to the running server and leaves lastErrorMessage as it was.
    if (!auth_ || !auth_->isEnabled() || !server_ || isListening.get()) return;
    try {
        server_->start();
        isListening.set(true);
        lastErrorMessage.set(std::nullopt);
    } catch (const std::exception& error) {
        isListening.set(false);
        lastErrorMessage.set(std::string(error.what()));
    }
}

// Leaves the stored access switch and the inbox as they are, so a later start can listen again;
// shutdown stops the inbox too.
void AgentAPIHost::stop() {
    if (server_) server_->stop();
    isListening.set(false);
}

void AgentAPIHost::shutdown() {
    if (server_) server_->stop();
    isListening.set(false);
    stopInbox();
}

// --- Access switches ------------------------------------------------------------------------

bool AgentAPIHost::isAccessEnabled() const { return auth_ && auth_->isEnabled(); }

bool AgentAPIHost::requireToken() const { return auth_ && auth_->requireToken(); }

void AgentAPIHost::setRequireToken(bool required) {
    if (!auth_) return;
    auth_->setRequireToken(required);
    raise(clientsRevision);
}

void AgentAPIHost::setAccessEnabled(bool enabled) {
    if (!auth_) return;
    // Must be stored before applySettings, which reads the switch back from the client store.
    auth_->setEnabled(enabled);
    applySettings();
    raise(clientsRevision);
}

// --- Clients and tokens ---------------------------------------------------------------------

void AgentAPIHost::requireConfigured() const {
    if (!auth_) throw AgentAPIError::appState("Agent API is not configured.");
}

std::vector<AgentClient> AgentAPIHost::clients() const { return auth_ ? auth_->clients() : std::vector<AgentClient>{}; }

std::optional<AgentClient> AgentAPIHost::defaultAccessClient() const {
    return auth_ ? auth_->defaultClient() : std::nullopt;
}

AgentAPIHost::IssuedToken AgentAPIHost::issueDefaultAccessClient(const std::string& name) {
    requireConfigured();
    auto issued = auth_->issueDefaultAccessClient(name);
    raise(clientsRevision);
    // Copies the token for observers before the return statement moves it away; in the other order
    // they would receive a moved-from string. If the store throws, neither the counter nor this
    // value changes.
    defaultAccessToken.set(issued.token);
    return {std::move(issued.client), std::move(issued.token)};
}

AgentAPIHost::IssuedToken AgentAPIHost::createClient(const std::string& name, const std::vector<AgentAPIScope>& scopes,
                                                     bool allowsDestructive) {
    requireConfigured();
    auto issued = auth_->createClient(name, scopes, allowsDestructive);
    raise(clientsRevision);
    return {std::move(issued.client), std::move(issued.token)};
}

std::string AgentAPIHost::rotateToken(const std::string& clientID) {
    requireConfigured();
    // Raises from a destructor so that it happens after the new token is obtained and also when
    // rotateToken throws, for example for an unknown id.
    struct RaiseOnExit {
        AgentAPIHost& host;
        ~RaiseOnExit() { host.raise(host.clientsRevision); }
    } raiseOnExit{*this};
    return auth_->rotateToken(clientID);
}

std::optional<std::string> AgentAPIHost::existingToken(const std::string& clientID) const {
    return auth_ ? auth_->existingToken(clientID) : std::nullopt;
}

void AgentAPIHost::removeClient(const std::string& id) {
    if (auth_) auth_->removeClient(id);
    raise(clientsRevision);
}

void AgentAPIHost::updateClient(const AgentClient& client) {
    if (auth_) auth_->updateClient(client);
    raise(clientsRevision);
}

void AgentAPIHost::toggleScope(AgentAPIScope scope, const std::string& clientID) {
    if (!auth_) return;
    std::optional<AgentClient> client = auth_->client(clientID);
    if (!client) return;
    auto& scopes = client->scopes;
    // Edits a copy that the store returned, so nothing changes until updateClient. With scopes {A,
    // B}, toggling B gives {A}, and toggling it again gives {A, B}. std::erase removes each
    // occurrence, so a repeated scope is gone after one toggle.
    if (std::find(scopes.begin(), scopes.end(), scope) != scopes.end()) std::erase(scopes, scope);
    else scopes.push_back(scope);
    auth_->updateClient(*client);  // stores the scopes normalised and saves
    raise(clientsRevision);
}

// --- Audit ----------------------------------------------------------------------------------

std::vector<AgentAuditEntry> AgentAPIHost::auditEntries() const {
    if (!audit_) return {};
    // Returns a copy, so the caller's list stays as it is when the log gains entries or is
    // cleared.
    return {audit_->entries().begin(), audit_->entries().end()};
}

void AgentAPIHost::clearAudit() {
    if (audit_) audit_->clear();
    raise(auditRevision);
}

void AgentAPIHost::flushAudit() {
    if (audit_) audit_->flush();
}

// --- Requests -------------------------------------------------------------------------------

void AgentAPIHost::handleRequestLine(std::string_view line, const std::shared_ptr<AgentConnectionSession>& session,
                                     std::function<void(std::optional<std::string>)> reply) {
    pipeline_->handleRequestLine(line, session, std::move(reply));
}

}  // namespace qarn
