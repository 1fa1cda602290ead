#include "agent/setup/AgentSetupFlow.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <thread>

#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "agent/server/AgentAPIAuthStore.h"
#include "agent/server/AgentAPIHost.h"
#include "agent/server/AgentAccessCard.h"
#include "agent/setup/AgentOnboardingKit.h"
#include "agent/setup/AgentSetupConfigEditor.h"
#include "agent/setup/AgentSetupPayload.h"
#include "foundation/AppSupportClaim.h"
#include "foundation/Logger.h"
#include "model/settings/SettingsStore.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "platform/SHA256.h"
#include "platform/Unicode.h"

namespace qarn {

namespace fs = std::filesystem;

std::optional<AgentSetupStep> agentSetupStepFromRaw(int raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<AgentSetupStep>(raw);
}

std::string_view titleKey(AgentSetupStep step) {
    switch (step) {
        case AgentSetupStep::token: return "settings.agentOneClickStepToken";
        case AgentSetupStep::scopes: return "settings.agentOneClickStepScopes";
        case AgentSetupStep::config: return "settings.agentOneClickStepConfig";
        case AgentSetupStep::selfCheck: return "settings.agentOneClickStepSelfCheck";
    }
    return "";
}

std::string_view toString(AgentSetupMethod method) {
    static constexpr std::string_view names[] = {"cli", "json", "toml", "copy"};
    return names[static_cast<int>(method)];
}

std::optional<AgentSetupMethod> agentSetupMethodFromString(std::string_view text) {
    for (AgentSetupMethod method :
         {AgentSetupMethod::cli, AgentSetupMethod::json, AgentSetupMethod::toml, AgentSetupMethod::copy})
        if (toString(method) == text) return method;
    return std::nullopt;
}

AgentSetupFlowError::AgentSetupFlowError(Case kind, std::string message,
                                         std::optional<AgentSetupSelfCheckFailure> failure)
    : Error(std::move(message)), kind_(kind), failure_(std::move(failure)) {}

AgentSetupFlowError AgentSetupFlowError::selfCheck(const AgentSetupSelfCheckFailure& failure) {
    return {Case::selfCheck, failure.what(), failure};
}
AgentSetupFlowError AgentSetupFlowError::write(std::string text) { return {Case::write, std::move(text)}; }
AgentSetupFlowError AgentSetupFlowError::command(std::string text) { return {Case::command, std::move(text)}; }
AgentSetupFlowError AgentSetupFlowError::payload(std::string text) { return {Case::payload, std::move(text)}; }
AgentSetupFlowError AgentSetupFlowError::accessNotEnabled() {
    return {Case::accessNotEnabled, "The agent socket could not be switched on."};
}

std::string AgentSetupFlowError::describe() const {
    switch (kind_) {
        case Case::selfCheck: return "selfCheck(" + failure_->describe() + ")";
        case Case::write: return "write(\"" + std::string(what()) + "\")";
        case Case::command: return "command(\"" + std::string(what()) + "\")";
        case Case::payload: return "payload(\"" + std::string(what()) + "\")";
        case Case::accessNotEnabled: return "accessNotEnabled";
    }
    return what();
}

namespace {

// Runs `work` on a thread of its own while the main loop keeps serving (the self-check's
// qarn-mcp talks to the agent socket this loop answers); rethrows what it threw.
template <class T> T awaitOffMain(std::function<T()> work) {
    std::atomic<bool> done{false};
    std::optional<T> value;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            value.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        MainLoop::post([] {});
    });
    EventLoop& loop = MainLoop::shared();
    if (!loop.isStopped()) loop.runUntil([&] { return done.load(); }, 1e9);
    worker.join();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

AgentSetupFlowError flowErrorFrom(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AgentSetupFlowError& e) {
        return e;
    } catch (const AgentSetupSelfCheckFailure& e) {
        return AgentSetupFlowError::selfCheck(e);
    } catch (const AgentSetupCLIError& e) {
        AgentSetupFlowError error = AgentSetupFlowError::command(e.what());
        if (e.removedRegistration()) error.markRemovedRegistration();
        return error;
    } catch (const std::exception& e) {
        return AgentSetupFlowError::write(e.what());
    } catch (...) {
        return AgentSetupFlowError::write("unknown error");
    }
}

std::optional<AgentClient> findClient(const std::vector<AgentClient>& clients, const std::string& id) {
    for (const auto& client : clients)
        if (client.id == id) return client;
    return std::nullopt;
}

AgentSetupClientID kindOf(const AgentClient& client) {
    if (!client.setup) return AgentSetupClientID::other;
    return agentSetupClientIDFromString(client.setup->adapterID).value_or(AgentSetupClientID::other);
}

bool isSafeFileNamePart(const std::string& text) {
    if (text.empty() || text.size() > 128) return false;
    for (const char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

// A token file the setup wrote: the settings file names it, and only such names are deleted
// from what it says.
bool isSetupTokenFileName(const fs::path& path) {
    const std::string name = path.filename().string();
    return name == ".qarn-agent-token" || name.rfind(".qarn-agent-token-", 0) == 0 ||
           name == AgentAccessTokenPath::fileName;
}

using FileReceipt = AgentSetupRecord::FileReceipt;

// Every file a record answers for: its configuration paths, then those only its receipts name.
std::vector<std::string> recordedPaths(const AgentSetupRecord& record) {
    std::vector<std::string> paths = record.allConfigPaths();
    for (const auto& receipt : record.receipts)
        if (std::find(paths.begin(), paths.end(), receipt.path) == paths.end()) paths.push_back(receipt.path);
    return paths;
}

bool mentions(const std::optional<std::string>& text, const std::string& tokenFile);

FileReceipt storedReceipt(const AgentSetupWriteReceipt& receipt, const fs::path& home) {
    FileReceipt stored;
    stored.path = receipt.target.expanded(home);
    stored.alreadyPresent = receipt.outcome == AgentSetupWriteOutcome::alreadyPresent;
    stored.createdFile = receipt.createdFile;
    stored.replacedEntry = receipt.replacedEntry;
    stored.createdContainers = receipt.createdContainers;
    stored.separatorLineFeeds = receipt.separatorLineFeeds;
    return stored;
}

// What the files held before the first connection of this kind. A connection that finds the entry
// of an earlier one in place (as it wrote it, or stale) keeps what that one found; an earlier record
// without receipts leaves the file to be handled as such a record is. An entry it replaced that
// reads no token file of this connection is another's (another application-support folder
// connected the client since): that entry is what this one found, in a file the earlier one may
// have made. The files of an earlier connection that this one did not touch (it went another
// route) stay in the record.
std::vector<FileReceipt> recordedReceipts(const std::vector<AgentSetupWriteReceipt>& receipts,
                                          const std::optional<AgentSetupRecord>& previous, const fs::path& home,
                                          const std::string& tokenFile) {
    std::vector<FileReceipt> stored;
    const std::vector<std::string> previousPaths = previous ? recordedPaths(*previous) : std::vector<std::string>{};
    std::vector<std::string> touched;
    for (const auto& receipt : receipts) {
        const std::string path = receipt.target.expanded(home);
        touched.push_back(path);
        const bool written = receipt.outcome == AgentSetupWriteOutcome::written;
        const bool added = written && !receipt.replacedEntry;
        const bool anothers = written && receipt.replacedEntry && !mentions(receipt.replacedEntry, tokenFile);
        const bool known = std::find(previousPaths.begin(), previousPaths.end(), path) != previousPaths.end();
        const FileReceipt* earlier = known ? previous->receipt(path) : nullptr;
        if (!added && !anothers && known) {
            if (earlier) stored.push_back(*earlier);
            continue;
        }
        FileReceipt made = storedReceipt(receipt, home);
        if (anothers && earlier) {
            made.createdFile = earlier->createdFile;
            made.createdContainers = earlier->createdContainers;
            made.separatorLineFeeds = earlier->separatorLineFeeds;
        }
        stored.push_back(std::move(made));
    }
    for (const auto& path : previousPaths) {
        if (std::find(touched.begin(), touched.end(), path) != touched.end()) continue;
        const FileReceipt* earlier = previous->receipt(path);
        FileReceipt kept = earlier ? *earlier : FileReceipt{};
        kept.path = path;
        stored.push_back(std::move(kept));
    }
    return stored;
}

// Whether the client's own program added the server for this connection or an earlier one it
// followed (older records: a connection through the program).
bool registeredThroughCLI(const AgentSetupRecord& record) {
    return record.cliRegistered.value_or(record.method == toString(AgentSetupMethod::cli));
}

// The token file an entry's text names after `--token-file` (a JSON or TOML string), if any.
std::optional<std::string> entryTokenFile(std::string_view text) {
    constexpr std::string_view option = "--token-file";
    const std::size_t found = text.find(option);
    if (found == std::string_view::npos) return std::nullopt;
    std::size_t at = found + option.size();
    if (at < text.size() && text[at] == '"') ++at;  // the end of the option's own string
    at = text.find('"', at);
    if (at == std::string_view::npos) return std::nullopt;
    std::string path;
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        path += text[at];
    }
    return path;
}

// An entry of a connection that is gone: it reads a setup token file that no longer exists (the
// folder that made it disconnected since). Putting it back would point the client at nothing.
bool readsMissingTokenFile(std::string_view entry) {
    const auto path = entryTokenFile(entry);
    return path && fs::path(*path).is_absolute() && isSetupTokenFileName(*path) && !existsNoFollow(*path);
}

AgentSetupWriteReceipt receiptToRevert(const AgentSetupFileTarget& target, const FileReceipt* stored) {
    AgentSetupWriteReceipt receipt{target, AgentSetupFlow::serverName, AgentSetupWriteOutcome::written};
    if (!stored) return receipt;
    if (stored->alreadyPresent) receipt.outcome = AgentSetupWriteOutcome::alreadyPresent;
    receipt.createdFile = stored->createdFile;
    // Without the entry it replaced, the entry is taken out as one the connection added.
    if (stored->replacedEntry && !readsMissingTokenFile(*stored->replacedEntry))
        receipt.replacedEntry = stored->replacedEntry;
    if (stored->createdContainers) receipt.createdContainers = static_cast<std::size_t>(*stored->createdContainers);
    if (stored->separatorLineFeeds) receipt.separatorLineFeeds = static_cast<std::size_t>(*stored->separatorLineFeeds);
    return receipt;
}

// Whether a configuration file holds an entry reading that token file, as the writer writes it:
// the path whole, not the start of a longer name (another folder's "-2" beside it).
bool mentions(const std::optional<std::string>& text, const std::string& tokenFile) {
    if (!text) return false;
    std::string quoted = AgentSetupConfigEditor::jsonString(tokenFile);
    if (quoted.size() >= 2) quoted = quoted.substr(1, quoted.size() - 2);
    for (const std::string& form : {tokenFile, quoted})
        for (std::size_t at = text->find(form); !form.empty() && at != std::string::npos;
             at = text->find(form, at + 1)) {
            const std::size_t end = at + form.size();
            const char next = end < text->size() ? (*text)[end] : '"';
            if (!(std::isalnum(static_cast<unsigned char>(next)) || next == '-' || next == '_' || next == '.'))
                return true;
        }
    return false;
}

// The token a token file holds, its white space at the ends trimmed; nothing when there is no file,
// it cannot be read or it holds nothing.
std::optional<std::string> heldToken(const std::string& path) {
    try {
        const auto text = AgentSetupWriter::readTextIfPresent(path);
        std::string held = text ? trimmedSetupText(*text) : std::string();
        if (!held.empty()) return held;
    } catch (const std::exception&) {}
    return std::nullopt;
}

std::string tokenHashOf(std::string_view token) { return SHA256::hashHex(trimmedSetupText(token)); }

// Whether the configuration text holds a server entry of our name (one that cannot be read counts).
bool holdsEntry(const std::string& text, const AgentSetupFileTarget& target) {
    try {
        if (const auto* toml = std::get_if<AgentSetupFileTarget::TOMLFormat>(&target.format))
            return AgentSetupConfigEditor::removingTOMLEntry(toml->section, text).changed;
        const auto& json = std::get<AgentSetupFileTarget::JSONFormat>(target.format);
        return AgentSetupConfigEditor::removingEntry(text, json.containerPath, AgentSetupFlow::serverName).changed;
    } catch (const std::exception&) {
        return true;
    }
}

// Why the client records cannot be read (the settings file or its lists of them), naming the file.
std::optional<std::string> unreadableClientList(const AgentAPIHost& host) {
    const auto& binding = host.executorBinding();
    const std::shared_ptr<SettingsStore> store = binding ? binding->settingsStore.lock() : nullptr;
    if (!store) return std::nullopt;
    for (const char* list : {"agentAccess.clients", "agentAccess.strandedTokenFiles"})
        if (const auto why = store->unreadableList(list))
            return "the client records in " + store->fileURL().string() + " cannot be read: " + *why;
    return std::nullopt;
}

// A client list the settings could not read hides which clients are connected: nothing is
// connected or disconnected on it, and it stays in the file as it is.
void refuseUnreadableClientList(const AgentAPIHost& host) {
    if (const auto why = unreadableClientList(host))
        throw AgentSetupFlowError::write(*why +
                                         "; they are kept as they are, and which clients are connected "
                                         "cannot be told until that is put right");
}

}  // namespace

AgentSetupFlow::AgentSetupFlow(Options options) : options_(std::move(options)) {
    if (options_.cliSearchPath) {
        cliSearchPath_ = *options_.cliSearchPath;
    } else {
        const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
        cliSearchPath_ = path ? path : "";
    }
    const std::optional<CancellationToken> cancellation = options_.cancellation;
    const double timeout = options_.commandTimeout;
    executor_ = options_.executor ? *options_.executor : AgentSetupCLI::defaultExecutor(timeout, cancellation);
    // Taking back what a stopped connection registered is not stopped in its turn.
    rollbackExecutor_ = options_.executor ? *options_.executor : AgentSetupCLI::defaultExecutor(timeout);
    selfCheck_ = options_.selfCheck
                     ? *options_.selfCheck
                     : [cancellation](const std::string& binary, const std::string& socket,
                                      const std::string& tokenFile, std::int64_t expected) {
                           return AgentSetupSelfCheck::run(binary, socket, tokenFile, expected, 20, cancellation);
                       };
    if (!options_.now) options_.now = [] { return Date::now(); };
}

std::vector<AgentClient> AgentSetupFlow::clientList() const {
    const auto& auth = options_.host->auth();
    return auth ? auth->clients() : std::vector<AgentClient>{};
}

std::string AgentSetupFlow::socketPath() const {
    return (options_.host->rootURL() / AgentAPIProtocolInfo::socketFileName).string();
}

std::shared_ptr<AppSupportClaim> AgentSetupFlow::claimFolder() const {
    try {
        return AppSupportClaim::take(options_.host->rootURL(), AppSupportClaim::Holder::setup);
    } catch (const std::exception& error) {
        throw AgentSetupFlowError::write(error.what());
    }
}

std::string AgentSetupFlow::tokenFilePath(AgentSetupClientID kind, const std::optional<AgentClient>& existing) const {
    // The settings file names the recorded path; only a token file of ours is written again.
    if (existing && existing->setup && isSetupTokenFileName(existing->setup->tokenFilePath))
        return existing->setup->tokenFilePath;
    // Every kind has a file of its own, the first one included: a registration some program kept
    // from an earlier connection can then only ever read a token of its own kind.
    const std::string own = AgentSetupMatrix::expand("~/.qarn-agent-token-" + std::string(toString(kind)),
                                                     options_.home);
    // A file there that no client of this folder names is another's (another application-support
    // folder under the same home connected that kind): it is never written over.
    const std::vector<AgentClient> clients = clientList();
    auto named = [&](const std::string& path) {
        return std::any_of(clients.begin(), clients.end(),
                           [&](const AgentClient& c) { return c.setup && c.setup->tokenFilePath == path; });
    };
    std::string path = own;
    for (int number = 2; existsNoFollow(path) && !named(path) && number < 100; ++number)
        path = own + "-" + std::to_string(number);
    return path;
}

void AgentSetupFlow::waitForSocket(const std::string& path, double timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    EventLoop& loop = MainLoop::shared();
    while (std::chrono::steady_clock::now() < deadline) {
        if (options_.host->isListening.get() || existsNoFollow(path)) return;
        if (loop.isStopped()) std::this_thread::sleep_for(std::chrono::milliseconds(40));
        else loop.runFor(0.04);
    }
}

AgentSetupIOPlan AgentSetupFlow::makePlan(const AgentSetupClientSpec& entry, const AgentClient& client,
                                          const std::string& clientID, const std::string& token,
                                          const std::string& tokenFile) const {
    const std::string socket = socketPath();
    AgentSetupIOPlan plan;
    plan.entry = entry;
    plan.serverName = serverName;
    plan.command = options_.mcpBinaryPath;
    plan.arguments = {"--socket", socket, "--token-file", tokenFile};
    plan.token = token;
    plan.tokenFilePath = tokenFile;
    plan.home = options_.home;
    plan.payloadDirectory = options_.payloadDirectory;
    plan.payloadText = AgentSetupPayload::markdown(client.name, clientID, tokenFile, socket, options_.mcpBinaryPath,
                                                   options_.now());
    plan.cliSearchPath = cliSearchPath_;
    return plan;
}

bool AgentSetupFlow::rollback(const AgentSetupRollbackPlan& plan) const {
    const AgentSetupCommandExecutor executor = rollbackExecutor_;
    return awaitOffMain<bool>([plan, executor] { return performRollback(plan, executor); });
}

AgentSetupOutcome AgentSetupFlow::connect(AgentSetupClientID kind, const std::string& displayName,
                                          bool allowsDestructive, const std::function<void(AgentSetupStep)>& progress) {
    auto report = [&](AgentSetupStep step) {
        if (progress) progress(step);
    };
    AgentAPIHost& host = *options_.host;
    const AgentSetupClientSpec entry = AgentSetupMatrix::entry(kind);
    const std::string raw(toString(kind));
    // No other run works on the folder's clients and records until this one ends.
    const auto claim = claimFolder();
    report(AgentSetupStep::token);
    refuseUnreadableClientList(host);

    bool switchedOn = false;
    if (!host.auth() || !host.isAccessEnabled()) {
        host.setAccessEnabled(true);
        switchedOn = host.auth() != nullptr;
    }
    if (!host.auth() || !host.isAccessEnabled()) throw AgentSetupFlowError::accessNotEnabled();
    // Access this call switched on goes off again when the call fails.
    auto restoreAccess = [&] {
        if (switchedOn) host.setAccessEnabled(false);
    };

    // What a killed connection left is settled before this one looks at the clients.
    try {
        for (const auto& note : settleUnfinished()) Logger::warn("[AgentSetup] " + note);
    } catch (...) {
        restoreAccess();
        throw;
    }

    std::optional<AgentClient> existing;
    for (const auto& client : clientList())
        if (client.setup && client.setup->adapterID == raw) {
            existing = client;
            break;
        }
    const std::string tokenFile = tokenFilePath(kind, existing);
    const std::string socket = socketPath();

    report(AgentSetupStep::scopes);
    const std::vector<AgentAPIScope> scopes = AgentSetupMatrix::implementedScopes();

    // The intent goes to disk before anything else is made, and follows each step.
    AgentSetupIntent intent;
    intent.adapterID = raw;
    intent.tokenFilePath = tokenFile;
    for (const auto& target : AgentSetupMatrix::fileTargets(entry))
        intent.configPaths.push_back(target.expanded(options_.home));
    intent.mayRegister = entry.strategy.isCLIThenFile() &&
                         AgentSetupCLI::resolveExecutable(AgentSetupCLI::claudeExecutableName, cliSearchPath_,
                                                          options_.home)
                             .has_value();
    intent.clientName = displayName;
    for (const auto& known : clientList()) intent.clientsBefore.push_back(known.id);
    if (existing) {
        intent.clientID = existing->id;
        intent.previous = existing->setup;
    }
    const fs::path intentFolder = options_.payloadDirectory;
    auto saveIntent = [&](std::string_view step) {
        try {
            intent.save(intentFolder);
        } catch (const std::exception& error) {
            throw AgentSetupFlowError::write(error.what());
        }
        reached(step);
    };
    try {
        saveIntent("intent");
    } catch (...) {
        restoreAccess();
        throw;
    }

    AgentClient client;
    std::string token;
    try {
        if (!existing) {
            auto issued = host.createClient(displayName, scopes, allowsDestructive);
            client = std::move(issued.client);
            token = std::move(issued.token);
        } else {
            const auto cached = host.existingToken(existing->id);
            token = cached && !cached->empty() ? *cached : host.rotateToken(existing->id);
            client = host.auth()->client(existing->id).value_or(*existing);
            client.scopes = scopes;
            client.allowsDestructive = allowsDestructive;
            host.updateClient(client);
        }
        intent.clientID = client.id;
        intent.tokenHash = tokenHashOf(token);
        saveIntent("client");
    } catch (const std::exception& error) {
        // A client this call created and could not record goes again.
        if (!existing && !client.id.empty()) host.removeClient(client.id);
        AgentSetupIntent::discard(AgentSetupIntent::path(intentFolder, raw));
        restoreAccess();
        throw AgentSetupFlowError::write(error.what());
    }

    report(AgentSetupStep::config);
    AgentSetupIOPlan plan = makePlan(entry, client, client.id, token, tokenFile);
    plan.stepReached = options_.stepReached;
    // What a write is about to replace goes on record before the file changes, so that settling a
    // run killed right after the write puts the user's own entry back. The flow waits meanwhile.
    plan.beforeWriting = [&intent, &intentFolder, home = options_.home](const AgentSetupWriteReceipt& receipt) {
        const FileReceipt stored = storedReceipt(receipt, home);
        std::vector<FileReceipt> receipts = intent.receipts.value_or(std::vector<FileReceipt>{});
        std::erase_if(receipts, [&](const FileReceipt& known) { return known.path == stored.path; });
        receipts.push_back(stored);
        intent.receipts = std::move(receipts);
        try {
            intent.save(intentFolder);
        } catch (const std::exception& error) {
            throw AgentSetupFlowError::write(error.what());
        }
    };
    const std::string snippet = AgentOnboardingKit::configJSON(options_.mcpBinaryPath, socket, tokenFile);

    // A client connected before keeps that connection as it was: its record, its token file (this
    // call wrote the same token into it) and what its files held; only this call's writes go.
    auto fail = [&](std::exception_ptr error, std::vector<AgentSetupWriteReceipt> receipts, bool cliRegistered,
                    std::optional<std::string> cliScope = std::nullopt) -> AgentSetupFlowError {
        const bool earlier = existing && existing->setup;
        const bool sharedTokenFile = earlier && existing->setup->tokenFilePath == tokenFile;
        AgentSetupRollbackPlan undo{
            entry,         serverName,     std::move(receipts), sharedTokenFile ? "" : tokenFile,
            options_.home, cliSearchPath_, cliRegistered};
        undo.registeredTokenFile = tokenFile;
        undo.cliScope = std::move(cliScope);
        // A registration that may remain is kept on record: a later disconnection removes it.
        if (rollback(undo)) host.auth()->strandTokenFile({tokenFile, raw});
        if (earlier) {
            if (auto stored = host.auth()->client(client.id)) {
                stored->scopes = existing->scopes;
                stored->allowsDestructive = existing->allowsDestructive;
                host.updateClient(*stored);
            }
        } else {
            host.removeClient(client.id);
        }
        restoreAccess();
        // The instructions this call wrote may name what it took back.
        rewriteInstructionsAfter(client);
        // Taken back (or a registration kept on record): nothing is left to settle.
        AgentSetupIntent::discard(AgentSetupIntent::path(intentFolder, raw));
        return flowErrorFrom(error);
    };

    AgentSetupIOResult io;
    try {
        const AgentSetupCommandExecutor executor = executor_;
        io = awaitOffMain<AgentSetupIOResult>([plan, executor] { return performIO(plan, executor); });
    } catch (const AgentSetupCLIError& error) {
        // Nothing of the configuration was written by this call (the client program runs last), but
        // an add that did not succeed may have registered the server all the same.
        throw fail(std::current_exception(), {}, error.mayHaveRegistered());
    } catch (...) {
        throw fail(std::current_exception(), {}, false);
    }
    try {
        std::vector<FileReceipt> written;
        for (const auto& receipt : io.receipts) written.push_back(storedReceipt(receipt, options_.home));
        intent.receipts = std::move(written);
        intent.cliRegistered = io.cliRegistered;
        saveIntent("written");
    } catch (...) {
        throw fail(std::current_exception(), io.receipts, io.cliRegistered, io.cliScope);
    }

    report(AgentSetupStep::selfCheck);
    waitForSocket(socket, 2);
    AgentSetupSelfCheckResult checked;
    try {
        const auto runner = selfCheck_;
        const std::string binary = options_.mcpBinaryPath;
        const std::int64_t expected = options_.expectedToolCount;
        checked = awaitOffMain<AgentSetupSelfCheckResult>(
            [runner, binary, socket, tokenFile, expected] { return runner(binary, socket, tokenFile, expected); });
        reached("checked");
    } catch (...) {
        throw fail(std::current_exception(), io.receipts, io.cliRegistered, io.cliScope);
    }

    if (auto stored = host.auth()->client(client.id)) {
        AgentSetupRecord record;
        record.adapterID = raw;
        record.method = std::string(toString(io.method));
        record.tokenFilePath = tokenFile;
        record.configPath = io.configPath;
        if (!io.extraConfigPaths.empty()) record.extraConfigPaths = io.extraConfigPaths;
        record.connectedAt = options_.now();
        const std::optional<AgentSetupRecord> previous = stored->setup;
        record.receipts = recordedReceipts(io.receipts, previous, options_.home, tokenFile);
        const bool earlierRegistered = previous && registeredThroughCLI(*previous);
        // A server the program lists with this token file, left behind by an earlier connection of this
        // kind, is this one's to remove.
        const auto stranded = host.auth()->strandedTokenFiles();
        const bool leftBehind = std::any_of(stranded.begin(), stranded.end(), [&](const AgentStrandedTokenFile& s) {
            return s.adapterID == raw && s.path == tokenFile;
        });
        if (io.method == AgentSetupMethod::cli || earlierRegistered)
            record.cliRegistered = io.cliRegistered || earlierRegistered ||
                                   (io.method == AgentSetupMethod::cli && leftBehind);
        // The scope to remove it in: this call's add, or the earlier add whose server it found.
        record.cliScope = io.cliScope ? io.cliScope : earlierRegistered ? previous->cliScope : std::nullopt;
        intent.finalRecord = record;
        try {
            saveIntent("recording");
        } catch (...) {
            throw fail(std::current_exception(), io.receipts, io.cliRegistered, io.cliScope);
        }
        stored->setup = record;
        host.updateClient(*stored);
        reached("recorded");
        client = *stored;
        // The program's one server of that name now reads this connection's token file.
        if (io.method == AgentSetupMethod::cli) host.auth()->releaseStrandedTokenFiles(raw);
    }
    AgentSetupIntent::discard(AgentSetupIntent::path(intentFolder, raw));

    AgentSetupOutcome outcome;
    outcome.adapterID = kind;
    outcome.clientID = client.id;
    outcome.clientName = client.name;
    outcome.tokenPrefix = unicode::truncated(token, 8);
    outcome.tokenFilePath = tokenFile;
    outcome.configPath = io.configPath;
    outcome.extraConfigPaths = io.extraConfigPaths;
    outcome.degradedFaces = io.degradedFaces;
    outcome.method = io.method;
    outcome.toolCount = checked.toolCount;
    outcome.configJSON = snippet;
    outcome.payloadURL = io.payloadURL;
    outcome.payloadText = plan.payloadText;
    outcome.tier = entry.tier();
    return outcome;
}

std::string AgentSetupFlow::resetToken(const std::string& clientID) {
    AgentAPIHost& host = *options_.host;
    const auto claim = claimFolder();
    const auto client = findClient(clientList(), clientID);
    if (!client) throw AgentSetupFlowError::write("Unknown client id '" + clientID + "'.");
    const AgentSetupClientSpec entry = AgentSetupMatrix::entry(kindOf(*client));
    std::string tokenFile;
    if (client->setup) {
        tokenFile = tokenFilePath(kindOf(*client), client);
    } else {
        // "~/.qarn-mcp-token" belongs to the default client; another client gets a file of its
        // own, so the default client's file never carries a token with other scopes.
        const auto defaultClient = host.defaultAccessClient();
        if (defaultClient && defaultClient->id == clientID)
            tokenFile = AgentAccessTokenPath::defaultPath(
                options_.userHome.value_or(AgentSetupMatrix::homeDirectory()));
        else
            tokenFile = AgentSetupMatrix::expand(
                "~/.qarn-agent-token-" + (isSafeFileNamePart(clientID) ? clientID : std::string("client")),
                options_.home);
    }
    const std::string token = host.rotateToken(clientID);
    const AgentSetupIOPlan plan = makePlan(entry, *client, clientID, token, tokenFile);
    const AgentSetupCommandExecutor executor = executor_;
    awaitOffMain<AgentSetupIOResult>([plan, executor] { return performIO(plan, executor); });
    return token;
}

bool AgentSetupFlow::holdsAnothersToken(const std::string& tokenFile, const std::string& clientID) const {
    const auto own = options_.host->existingToken(clientID);
    if (!own || own->empty()) return false;  // nothing to tell it by: taken for this client's
    std::optional<std::string> text;
    try {
        text = AgentSetupWriter::readTextIfPresent(tokenFile);
    } catch (const std::exception&) {
        return false;
    }
    const std::string held = text ? unicode::trimmed(*text) : std::string();
    return !held.empty() && !AgentAPIAuthStore::tokensMatch(held, *own);
}

bool AgentSetupFlow::disconnect(const std::string& clientID, std::vector<std::string>* notes) {
    AgentAPIHost& host = *options_.host;
    const auto claim = claimFolder();
    const auto client = findClient(clientList(), clientID);
    if (!client) return false;
    AgentSetupIntent record;
    if (client->setup) {
        const AgentSetupClientSpec entry = AgentSetupMatrix::entry(kindOf(*client));
        std::string tokenFile = client->setup->tokenFilePath;
        if (!isSetupTokenFileName(tokenFile)) tokenFile.clear();
        // Another application-support folder under the same home may have connected the client
        // since, over this one's files: what it made is known by the token, which only the folder
        // that issued it holds, and is left where it is.
        const bool anothersToken = !tokenFile.empty() && holdsAnothersToken(tokenFile, client->id);
        std::vector<AgentSetupWriteReceipt> receipts;
        // Only the files the matrix names for this client are edited, whatever the settings say; each
        // is given back as the connection found it, unless its entry is no longer this client's.
        for (const auto& path : recordedPaths(*client->setup)) {
            const auto target = AgentSetupMatrix::fileTarget(entry, path, options_.home);
            if (!target) continue;
            if (!tokenFile.empty()) {
                std::optional<std::string> text;
                try {
                    text = AgentSetupWriter::readTextIfPresent(target->expanded(options_.home));
                } catch (const std::exception&) {}  // the disconnection itself says why it cannot read it
                if (text && (anothersToken || !mentions(text, tokenFile))) {
                    // With no entry of that name left there is nothing to take out, and nothing to say.
                    if (notes && holdsEntry(*text, *target))
                        notes->push_back(target->expanded(options_.home) +
                                         " is left as it is: its `qarn` entry is not this folder's (" +
                                         (anothersToken ? tokenFile + " holds a token that this folder did not issue"
                                                        : "it reads no token file that this folder issued") +
                                         "; another application-support folder or the user made it)");
                    continue;
                }
            }
            receipts.push_back(receiptToRevert(*target, client->setup->receipt(path)));
        }
        if (anothersToken) {
            if (notes)
                notes->push_back(tokenFile +
                                 " is left as it is: it holds a token that this folder did not issue (another "
                                 "application-support folder wrote it)");
            tokenFile.clear();
        }
        // A server the client's program listed already at the connection is not taken away.
        const bool viaCLI = entry.strategy.isCLIThenFile() && registeredThroughCLI(*client->setup);
        const bool mayBeRegistered = entry.strategy.isCLIThenFile() &&
                                     (viaCLI || client->setup->method == toString(AgentSetupMethod::cli));
        AgentSetupRollbackPlan plan{entry,          serverName, std::move(receipts), tokenFile, options_.home,
                                    cliSearchPath_, viaCLI};
        plan.registeredTokenFile = client->setup->tokenFilePath;
        plan.cliScope = client->setup->cliScope;
        if (entry.strategy.isCLIThenFile()) plan.leftBehindTokenFiles = ownLeftBehindTokenFiles(kindOf(*client), notes);
        const AgentSetupCommandExecutor executor = executor_;
        // On disk before anything changes: a run stopped once the client is gone still gets the
        // instructions rewritten by the next one.
        record.adapterID = std::string(toString(kindOf(*client)));
        record.disconnecting = true;
        record.clientID = client->id;
        record.clientName = client->name;
        record.tokenFilePath = client->setup->tokenFilePath;
        try {
            record.save(options_.payloadDirectory);
        } catch (const std::exception& error) {
            throw AgentSetupFlowError::write(error.what());
        }
        reached("disconnecting");
        bool removedThroughCLI = false;
        std::vector<std::string> listed;
        try {
            removedThroughCLI = awaitOffMain<bool>(
                [plan, executor, &listed] { return performDisconnect(plan, executor, nullptr, &listed); });
        } catch (...) {
            AgentSetupIntent::discard(record.path(options_.payloadDirectory));
            throw flowErrorFrom(std::current_exception());
        }
        reached("reverted");
        if (notes)
            for (const auto& line : listed)
                notes->push_back("the `qarn` server claude lists (\"" + line +
                                 "\") is left as it is: it reads no token file of this client (another "
                                 "application-support folder or the user registered it)");
        // Recorded before the client goes, so that no stop in between forgets it.
        const std::string raw = client->setup->adapterID;
        if (removedThroughCLI) host.auth()->releaseStrandedTokenFiles(raw);
        else if (mayBeRegistered && !tokenFile.empty()) host.auth()->strandTokenFile({tokenFile, raw});
        // A stop from here on leaves a client whose files are gone: the next run removes it.
        record.disconnected = true;
        try {
            record.save(options_.payloadDirectory);
        } catch (const std::exception&) {
            // The client goes at once below; only a stop before that would find the older record.
        }
        reached("disconnected");
    }
    host.removeClient(clientID);
    reached("removed");
    if (client->setup) {
        rewriteInstructionsAfter(*client);
        AgentSetupIntent::discard(record.path(options_.payloadDirectory));
    }
    return true;
}

std::vector<std::string> AgentSetupFlow::leftBehindTokenFiles(AgentSetupClientID kind) const {
    refuseUnreadableClientList(*options_.host);
    std::vector<std::string> paths;
    if (const auto& auth = options_.host->auth())
        for (const auto& stranded : auth->strandedTokenFiles())
            if (stranded.adapterID == toString(kind)) paths.push_back(stranded.path);
    return paths;
}

std::vector<std::string> AgentSetupFlow::ownLeftBehindTokenFiles(AgentSetupClientID kind,
                                                                 std::vector<std::string>* notes) const {
    std::vector<std::string> issued;
    for (const auto& client : clientList())
        if (const auto token = options_.host->existingToken(client.id); token && !token->empty())
            issued.push_back(*token);
    std::vector<std::string> own;
    for (const auto& path : leftBehindTokenFiles(kind)) {
        const std::optional<std::string> held = heldToken(path);
        const bool anothers = held && std::none_of(issued.begin(), issued.end(), [&](const std::string& token) {
                                  return AgentAPIAuthStore::tokensMatch(*held, token);
                              });
        if (!anothers) own.push_back(path);
        else if (notes)
            notes->push_back(path +
                             " is left as it is, and so is a `qarn` server registered with claude that reads it: it "
                             "holds a token that this folder did not issue (another application-support folder "
                             "wrote it)");
    }
    return own;
}

AgentSetupFlow::LeftBehind AgentSetupFlow::removeLeftBehind(AgentSetupClientID kind, std::vector<std::string>* notes) {
    const AgentSetupClientSpec entry = AgentSetupMatrix::entry(kind);
    if (!entry.strategy.isCLIThenFile()) return LeftBehind::none;
    AgentSetupRollbackPlan plan{entry, serverName, {}, "", options_.home, cliSearchPath_, false};
    plan.leftBehindTokenFiles = ownLeftBehindTokenFiles(kind, notes);
    if (plan.leftBehindTokenFiles.empty()) return LeftBehind::none;
    const auto claim = claimFolder();
    const AgentSetupCommandExecutor executor = executor_;
    std::optional<bool> removed;
    try {
        removed = awaitOffMain<std::optional<bool>>([plan, executor]() -> std::optional<bool> {
            bool removedLeftBehind = false;
            if (!performDisconnect(plan, executor, &removedLeftBehind)) return std::nullopt;
            return removedLeftBehind;
        });
    } catch (...) {
        throw flowErrorFrom(std::current_exception());
    }
    if (!removed) return LeftBehind::programMissing;
    options_.host->auth()->releaseStrandedTokenFiles(std::string(toString(kind)));
    return *removed ? LeftBehind::removed : LeftBehind::none;
}

namespace {

// A record as the settings file keeps it: its time may have lost its fraction of a second.
bool sameRecord(const AgentSetupRecord& a, const AgentSetupRecord& b) {
    AgentSetupRecord left = a;
    left.connectedAt = b.connectedAt;
    return left.toJson() == b.toJson() && std::abs(a.connectedAt.timeIntervalSince(b.connectedAt)) < 1.0;
}

}  // namespace

std::vector<std::string> AgentSetupFlow::settleUnfinished() {
    // A record is the holder's to settle alone: the record of a run that still works is never
    // another's.
    const auto claim = claimFolder();
    const auto pending = AgentSetupIntent::pending(options_.payloadDirectory);
    // What a record made is told only from a client list that could be read: otherwise a client it
    // made may stand in the file unseen, and taking the rest back would leave it signing in.
    if (const auto why = pending.empty() ? std::nullopt : unreadableClientList(*options_.host)) {
        std::string records;
        for (const auto& entry : pending) records += (records.empty() ? "" : ", ") + entry.first.string();
        throw AgentSetupFlowError::write("An unfinished setup run cannot be settled: " + *why + ". Its record " +
                                         records + " is kept; a run once that is put right settles it.");
    }
    std::vector<std::string> said;
    for (const auto& [file, intent] : pending) {
        if (!intent)
            throw AgentSetupFlowError::write("An unfinished connection's record " + file.string() +
                                             " cannot be read; it is kept. Remove it once its connection is "
                                             "taken back by hand.");
        try {
            const auto notes = settle(*intent);
            said.insert(said.end(), notes.begin(), notes.end());
        } catch (...) {
            const AgentSetupFlowError error = flowErrorFrom(std::current_exception());
            throw AgentSetupFlowError::write(
                std::string(intent->disconnecting ? "An unfinished disconnection of "
                                                  : "An unfinished connection of ") +
                intent->adapterID +
                (intent->disconnecting ? " could not be finished: " : " could not be taken back: ") + error.what() +
                " Its record " + file.string() + " is kept; the next run tries again.");
        }
        AgentSetupIntent::discard(file);
    }
    return said;
}

std::vector<std::string> AgentSetupFlow::settle(const AgentSetupIntent& intent) {
    AgentAPIHost& host = *options_.host;
    if (!host.auth()) throw AgentSetupFlowError::accessNotEnabled();
    const auto kind = agentSetupClientIDFromString(intent.adapterID);
    if (!kind) return {};
    const AgentSetupClientSpec entry = AgentSetupMatrix::entry(*kind);
    const std::vector<AgentClient> clients = clientList();
    std::optional<AgentClient> client = intent.clientID ? findClient(clients, *intent.clientID) : std::nullopt;
    if (intent.disconnecting) {
        const std::string finished = "finished an unfinished disconnection of " + intent.adapterID +
                                     " (a run was stopped during it): the setup instructions no longer name it";
        // Any of its outside steps may have been taken (a stop just before the mark that they
        // were all done leaves them done): the disconnection is finished, every step again, each
        // of which finds what an earlier try did. A step that cannot finish keeps the record.
        if (client && !intent.disconnected) {
            std::vector<std::string> notes;
            try {
                disconnect(client->id, &notes);
            } catch (...) {
                // The disconnection that failed dropped the record it wrote; this one's stays.
                try {
                    intent.save(options_.payloadDirectory);
                } catch (const std::exception&) {}
                throw;
            }
            finishedDisconnections_.push_back(*client);
            for (auto& note : notes) note = "Left: " + note;
            notes.insert(notes.begin(), finished);
            return notes;
        }
        // Stopped after them: its files are gone, so the client goes too; and the instructions
        // still name it and its deleted token file.
        if (client) host.removeClient(client->id);
        AgentClient removed;
        removed.id = intent.clientID.value_or("");
        removed.name = intent.clientName;
        rewriteInstructionsAfter(removed);
        return {finished};
    }
    if (!intent.clientID)
        for (const auto& candidate : clients)
            if (!candidate.setup && candidate.name == intent.clientName &&
                std::find(intent.clientsBefore.begin(), intent.clientsBefore.end(), candidate.id) ==
                    intent.clientsBefore.end())
                client = candidate;
    // The record was saved: the connection finished.
    if (client && client->setup && intent.finalRecord && sameRecord(*client->setup, *intent.finalRecord)) return {};
    // A connection made before keeps what its record answers for.
    const bool earlier = intent.previous && client && client->setup;
    std::vector<std::string> kept;
    if (earlier) kept = recordedPaths(*client->setup);

    std::vector<AgentSetupWriteReceipt> reverts;
    for (const auto& path : intent.configPaths) {
        if (std::find(kept.begin(), kept.end(), path) != kept.end()) continue;
        const auto target = AgentSetupMatrix::fileTarget(entry, path, options_.home);
        if (!target) continue;
        const FileReceipt* stored = nullptr;
        if (intent.receipts)
            for (const auto& receipt : *intent.receipts)
                if (receipt.path == path) stored = &receipt;
        reverts.push_back(receiptToRevert(*target, stored));
    }
    const fs::path home = options_.home;
    const std::string tokenFile = intent.tokenFilePath;
    // The record names the token file before it is written, and while its name is free another
    // application-support folder under the same home may take it: the file is this connection's
    // only when it holds the token this connection issued, and so are the entries and the
    // registration that read it.
    const std::optional<std::string> held = heldToken(tokenFile);
    const std::optional<std::string> issued = client ? host.existingToken(client->id) : std::nullopt;
    const bool ours = held && ((intent.tokenHash && tokenHashOf(*held) == *intent.tokenHash) ||
                               (issued && !issued->empty() && AgentAPIAuthStore::tokensMatch(*held, *issued)));
    const bool anothers = held && !ours;
    const std::vector<std::string> leftEntries = awaitOffMain<std::vector<std::string>>(
        [reverts, home, tokenFile, ours] {
            std::vector<std::string> left;
            for (const auto& receipt : reverts) {
                const std::string path = receipt.target.expanded(home);
                // Only an entry that reads this connection's token file is this connection's to take out.
                if (!mentions(AgentSetupWriter::readTextIfPresent(path), tokenFile)) continue;
                if (ours) AgentSetupWriter::revert(receipt, home);
                else left.push_back(path);
            }
            return left;
        });

    std::vector<std::string> said;
    const bool registeredBefore = earlier && registeredThroughCLI(*client->setup);
    const bool strand = intent.mayRegister && entry.strategy.isCLIThenFile() && !registeredBefore && !anothers;
    if (strand) host.auth()->strandTokenFile({intent.tokenFilePath, intent.adapterID});
    if (!earlier) {
        if (client) host.removeClient(client->id);
        bool named = false;
        for (const auto& other : clientList())
            named = named || (other.setup && other.setup->tokenFilePath == intent.tokenFilePath);
        if (!named && ours && isSetupTokenFileName(intent.tokenFilePath)) {
            const std::string path = intent.tokenFilePath;
            awaitOffMain<bool>([path] {
                AgentSetupTokenFile::recoverStaged(path);
                AgentSetupTokenFile::remove(path);
                return true;
            });
        }
    }
    said.push_back("took back an unfinished connection of " + intent.adapterID + " (a run was stopped during it)");
    const std::string whose = anothers ? "holds a token that this folder did not issue (another application-support "
                                         "folder wrote it)"
                                       : "holds no token that this folder issued";
    for (const auto& path : leftEntries)
        said.push_back("Left: " + path + " is left as it is: its `qarn` entry reads " + tokenFile + ", which " + whose);
    if (anothers)
        said.push_back("Left: " + tokenFile + " is left as it is: it " + whose +
                       (intent.mayRegister && entry.strategy.isCLIThenFile()
                            ? "; so is a `qarn` server registered with claude that reads it"
                            : ""));
    if (strand && !earlier) {
        try {
            if (removeLeftBehind(*kind) == LeftBehind::programMissing)
                said.push_back("Not removed: a `qarn` server it may have registered with claude may still read " +
                               intent.tokenFilePath + ": claude is not on the PATH; run --disconnect-client " +
                               intent.adapterID + " where it is.");
        } catch (const std::exception& error) {
            // A stopped run keeps the record: the next one settles it whole.
            if (options_.cancellation && options_.cancellation->isCancelled()) throw;
            said.push_back("Not removed: a `qarn` server it may have registered with claude may still read " +
                           intent.tokenFilePath + ": " + error.what() + " Run --disconnect-client " + intent.adapterID +
                           " once that is mended.");
        }
    }
    // The instructions the connection wrote may name what was taken back.
    AgentClient removed = client.value_or(AgentClient{});
    if (!client) {
        removed.id = intent.clientID.value_or("");
        removed.name = intent.clientName;
    }
    rewriteInstructionsAfter(removed);
    return said;
}

void AgentSetupFlow::rewriteInstructionsAfter(const AgentClient& removed) const {
    const std::filesystem::path folder = options_.payloadDirectory;
    if (!existsNoFollow(folder / AgentSetupPayload::fileName)) return;
    std::optional<AgentClient> latest;
    for (const auto& client : clientList())
        if (client.setup && (!latest || client.setup->connectedAt > latest->setup->connectedAt)) latest = client;
    const std::string text = latest
                                 ? AgentSetupPayload::markdown(latest->name, latest->id, latest->setup->tokenFilePath,
                                                               socketPath(), options_.mcpBinaryPath, options_.now())
                                 : AgentSetupPayload::disconnectedMarkdown(removed.name, removed.id, options_.now());
    awaitOffMain<bool>([folder, text] {
        try {
            AgentSetupPayload::writeText(folder, text);
        } catch (const std::exception& error) {
            Logger::warn("[AgentSetup] cannot rewrite the setup instructions: " + describeError(error));
        }
        return true;
    });
}

}  // namespace qarn
