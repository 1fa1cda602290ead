/*
 * Connects the folder inbox to the host's executor, audit log and settings. For each file the
 * service calls importFile, which runs the import on the current executor, and recordAudit, which
 * adds to the host's audit log; onChange copies the service's error to an observable and raises
 * the inbox counter. The setters store and save a value first and then call applyInboxSettings,
 * which reads the settings back and starts or stops the service. configureInbox must run before
 * that, or there is no service to start.
 */
#include "agent/executor/AgentPathPolicy.h"
#include "agent/protocol/AgentAPIError.h"
#include "agent/server/AgentAPIAuditLog.h"
#include "agent/server/AgentAPIAuthStore.h"
#include "agent/server/AgentAPIHost.h"
#include "agent/server/AgentInboxService.h"
#include "model/settings/SettingsStore.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"

namespace qarn {

namespace agent_host_inbox_detail {

// The caller the inbox runs audio imports as.
AgentClient inboxClient(Date now) {
    AgentClient client;
    // A new id for each import, never entered in the client store, so this caller has no token and
    // does not appear among the clients. It gets every scope but no destructive methods.
    client.id = UUID::random().string();
    client.name = "Inbox";
    client.scopes.assign(allAgentAPIScopes.begin(), allAgentAPIScopes.end());
    client.allowsDestructive = false;
    client.createdAt = now;
    client.isEnabled = true;
    return client;
}

}  // namespace agent_host_inbox_detail

void AgentAPIHost::configureInbox() {
    inbox_ = AgentInboxService::create(inboxWatchEvents_);
    // The host owns the service, so its callbacks hold the host weakly to avoid a cycle.
    std::weak_ptr<AgentAPIHost> weak = weak_from_this();
    inbox_->importFile = [weak](const std::filesystem::path& file, AgentInboxService::Route route) -> std::string {
        auto host = weak.lock();
        if (!host || !host->executor_) throw AgentAPIError::appState("Agent API is not configured.");
        // Straight to the executor: no write gate, no state generation, the arranger's own undo
        // labels.
        const AgentParams params{AgentJSONValue::object({{"path", AgentJSONValue::string(file.string())}})};
        // Only the audio import takes a caller; every other route goes to the MIDI import. The
        // executor is read for each file, so after a project switch files go to the new project.
        const auto outcome = route == AgentInboxService::Route::importAudio
                                 ? host->executor_->importAudio(params,
                                                                agent_host_inbox_detail::inboxClient(host->clock_()))
                                 : host->executor_->importMidi(params);
        // The text names what the import acted on. When the executor gives none, the file name
        // stands in: "/in/take.wav" becomes "inbox:take.wav".
        return outcome.auditObject ? *outcome.auditObject : "inbox:" + file.filename().string();
    };
    inbox_->recordAudit = [weak](AgentInboxService::Route route, const std::string& object, AgentAuditOutcome outcome,
                                 std::optional<int64_t> errorCode, std::optional<std::string> detail) {
        auto host = weak.lock();
        if (!host || !host->audit_) return;
        AgentAuditEntry entry;
        entry.id = UUID::random();
        entry.at = host->clock_();
        // A fixed id, unlike the random one of inboxClient, so all inbox entries can be recognised
        // as coming from one source.
        entry.clientID = "inbox";
        entry.clientName = "Inbox";
        entry.method = std::string(toString(route));
        entry.object = object;
        entry.outcome = outcome;
        entry.errorCode = errorCode;
        entry.detail = std::move(detail);
        host->audit_->append(std::move(entry));
        host->raise(host->auditRevision);
    };
    inbox_->onChange = [weak] {
        auto host = weak.lock();
        if (!host) return;
        // Set even when there is no error, so a message from an earlier failure disappears.
        host->inboxErrorMessage.set(host->inbox_ ? host->inbox_->lastErrorMessage() : std::nullopt);
        host->raise(host->inboxRevision);
    };
}

void AgentAPIHost::stopInbox() {
    if (inbox_) inbox_->stop();
}

AgentInboxSettings AgentAPIHost::inboxSettings() const {
    if (!auth_ || !settingsStore_) return AgentInboxSettings::defaults();
    return settingsStore_->settings().agentAccess.inbox;
}

bool AgentAPIHost::isInboxEnabled() const { return inboxSettings().enabled; }

bool AgentAPIHost::isInboxRunning() const { return inbox_ && inbox_->isRunning(); }

std::string AgentAPIHost::inboxDirectoryPath() const { return inboxSettings().resolvedDirectoryURL().string(); }

int64_t AgentAPIHost::inboxProcessedCount() const { return inbox_ ? inbox_->processedCount() : 0; }

int64_t AgentAPIHost::inboxFailedCount() const { return inbox_ ? inbox_->failedCount() : 0; }

void AgentAPIHost::applyInboxSettings() {
    if (!auth_) return;
    // Files dropped into the folder act as agent calls: with agent access off, nothing is taken.
    if (!inboxSettings().enabled || !auth_->isEnabled()) {
        stopInbox();
        inboxErrorMessage.set(std::nullopt);
    } else if (inbox_) {
        // Called on each apply with the folder resolved anew, which is how a changed directory
        // reaches the service. A false result is shown through the service's own error text.
        const bool started = inbox_->start(inboxSettings().resolvedDirectoryURL());
        inboxErrorMessage.set(started ? std::nullopt : inbox_->lastErrorMessage());
    } else {
        inboxErrorMessage.set(std::nullopt);
    }
    raise(inboxRevision);
}

void AgentAPIHost::setInboxEnabled(bool enabled) {
    if (auth_ && settingsStore_) {
        settingsStore_->updateRequested({"agentAccess.inbox.enabled"},
                                        [&](AppSettings& settings) { settings.agentAccess.inbox.enabled = enabled; });
        settingsStore_->save();
    }
    applyInboxSettings();
    // applyInboxSettings returns before raising when there is no client store; this raise tells
    // observers in that case too.
    raise(inboxRevision);
}

bool AgentAPIHost::setInboxDirectory(std::string_view directory) {
    const std::string trimmed = unicode::trimmed(directory);
    if (!trimmed.empty()) {
        try {
            // The expanded, standardised path serves only for the checks and is then dropped; the
            // trimmed text is what gets stored. " ~/Drop " is checked as a path in the home folder
            // but kept as "~/Drop". The length limit applies to the expanded form, which can be
            // longer than the text typed.
            const std::string standard = AgentPathPolicy::standardAbsolute(AgentInboxSettings::expandingTilde(trimmed));
            if (standard.size() > AgentPathPolicy::maxPathBytes) return false;
        } catch (const std::exception&) {
            return false;
        }
    }
    if (auth_ && settingsStore_) {
        settingsStore_->updateRequested({"agentAccess.inbox.directory"},
                                        [&](AppSettings& settings) { settings.agentAccess.inbox.directory = trimmed; });
        settingsStore_->save();
    }
    applyInboxSettings();
    return true;
}

int64_t AgentAPIHost::scanInboxNow() {
    int64_t count = 0;
    if (inbox_) {
        // The scan returns one element for each file acted on, so the size is the count. The error
        // is read afterwards to reflect this scan.
        count = static_cast<int64_t>(inbox_->scanNow(Date::now()).size());
        inboxErrorMessage.set(inbox_->lastErrorMessage());
    } else {
        inboxErrorMessage.set(std::nullopt);
    }
    raise(inboxRevision);
    return count;
}

}  // namespace qarn
