#pragma once
// One-click wiring of an outside MCP client to qarn-mcp: creates or reuses an agent client,
// writes its token file, the instructions and the client's configuration, proves the result
// with the self-check and records it; undoes its own work when a step fails.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/protocol/AgentClient.h"
#include "agent/setup/AgentSetupCLI.h"
#include "agent/setup/AgentSetupIntent.h"
#include "agent/setup/AgentSetupMatrix.h"
#include "agent/setup/AgentSetupSelfCheck.h"
#include "agent/setup/AgentSetupWriter.h"
#include "platform/Date.h"
#include "platform/Error.h"

namespace qarn {

class AgentAPIHost;
class AppSupportClaim;

enum class AgentSetupStep { token = 0, scopes = 1, config = 2, selfCheck = 3 };
std::optional<AgentSetupStep> agentSetupStepFromRaw(int raw);
std::string_view titleKey(AgentSetupStep step);

enum class AgentSetupMethod { cli, json, toml, copy };
std::string_view toString(AgentSetupMethod method);
std::optional<AgentSetupMethod> agentSetupMethodFromString(std::string_view text);

struct AgentSetupIOPlan {
    AgentSetupClientSpec entry;
    std::string serverName;
    std::string command;
    std::vector<std::string> arguments;
    std::string token;
    std::string tokenFilePath;
    std::filesystem::path home;
    std::filesystem::path payloadDirectory;
    std::string payloadText;
    std::string cliSearchPath;
    std::function<void(std::string_view)> stepReached = {};
    // Called with each configuration file's receipt before that file is written (any thread).
    std::function<void(const AgentSetupWriteReceipt&)> beforeWriting = {};
};

struct AgentSetupIOResult {
    AgentSetupMethod method = AgentSetupMethod::copy;
    std::optional<std::string> configPath;
    std::vector<std::string> extraConfigPaths;
    std::vector<AgentSetupWriteReceipt> receipts;
    std::vector<std::string> degradedFaces;
    std::optional<std::filesystem::path> payloadURL;
    // The client's own program added the server in this call (not merely found it there).
    bool cliRegistered = false;
    // The scope that add named ("user"), empty when it named none.
    std::optional<std::string> cliScope;
};

struct AgentSetupRollbackPlan {
    AgentSetupClientSpec entry;
    std::string serverName;
    std::vector<AgentSetupWriteReceipt> receipts;
    std::string tokenFilePath;  // empty: none to delete
    std::filesystem::path home;
    std::string cliSearchPath;
    // Whether to ask the client's program to remove the server (besides reverting the receipts).
    bool removeThroughCLI = false;
    // Token files that registrations left behind by earlier connections may read: a disconnect
    // with the program at hand removes a server of the program's that reads one of them.
    std::vector<std::string> leftBehindTokenFiles = {};
    // The token file the server this connection registered reads (whether or not it is deleted).
    std::string registeredTokenFile = {};
    // The scope the program's add named, when known (AgentSetupCLI::removeClaudeCode).
    std::optional<std::string> cliScope = {};
};

struct AgentSetupOutcome {
    AgentSetupClientID adapterID = AgentSetupClientID::other;
    std::string clientID;
    std::string clientName;
    std::string tokenPrefix;
    std::string tokenFilePath;
    std::optional<std::string> configPath;
    std::vector<std::string> extraConfigPaths;
    std::vector<std::string> degradedFaces;
    AgentSetupMethod method = AgentSetupMethod::copy;
    std::int64_t toolCount = 0;
    std::string configJSON;
    std::optional<std::filesystem::path> payloadURL;
    std::string payloadText;
    AgentSetupTier tier = AgentSetupTier::oneClick;

    bool isCopyOnly() const { return tier == AgentSetupTier::copyOnly; }
    bool operator==(const AgentSetupOutcome&) const = default;
};

class AgentSetupFlowError : public Error {
public:
    enum class Case { selfCheck, write, command, payload, accessNotEnabled };
    static AgentSetupFlowError selfCheck(const AgentSetupSelfCheckFailure& failure);
    static AgentSetupFlowError write(std::string text);
    static AgentSetupFlowError command(std::string text);
    static AgentSetupFlowError payload(std::string text);
    static AgentSetupFlowError accessNotEnabled();

    Case kind() const { return kind_; }
    const std::optional<AgentSetupSelfCheckFailure>& selfCheckFailure() const { return failure_; }
    // The client's program removed its server before the step failed (the rest was put back).
    bool removedRegistration() const { return removedRegistration_; }
    AgentSetupFlowError& markRemovedRegistration() {
        removedRegistration_ = true;
        return *this;
    }
    std::string describe() const override;
    bool operator==(const AgentSetupFlowError& other) const {
        return kind_ == other.kind_ && std::string(what()) == other.what() && failure_ == other.failure_;
    }

private:
    AgentSetupFlowError(Case kind, std::string message, std::optional<AgentSetupSelfCheckFailure> failure = {});
    Case kind_;
    std::optional<AgentSetupSelfCheckFailure> failure_;
    bool removedRegistration_ = false;
};

using AgentSetupSelfCheckRunner = std::function<AgentSetupSelfCheckResult(
    const std::string& binary, const std::string& socket, const std::string& tokenFile, std::int64_t expected)>;

class AgentSetupFlow : public std::enable_shared_from_this<AgentSetupFlow> {
public:
    static constexpr const char* serverName = "qarn";

    struct Options {
        std::shared_ptr<AgentAPIHost> host;
        std::string mcpBinaryPath;
        std::int64_t expectedToolCount = 76;
        std::filesystem::path home;
        std::filesystem::path payloadDirectory;
        std::optional<std::string> cliSearchPath;            // default: PATH
        std::optional<AgentSetupCommandExecutor> executor;   // default: executor with commandTimeout
        double commandTimeout = 60;                          // seconds a call of the client's program gets
        std::optional<AgentSetupSelfCheckRunner> selfCheck;  // default: 20-second self-check
        // Stops the default executor's and self-check's programs (the step then fails).
        std::optional<CancellationToken> cancellation;
        std::function<Date()> now;  // default: Date::now
        // Where "~/.qarn-mcp-token" lies for clients without a setup record: the user's home.
        std::optional<std::filesystem::path> userHome;
        // Called as a connection passes each of its steps ("intent", "client", "token", "instructions",
        // "configured", "written", "checked", "recording", "recorded"), from the thread doing the
        // step; lets a test stop the process at any one of them.
        std::function<void(std::string_view)> stepReached;
    };

    explicit AgentSetupFlow(Options options);

    // Main thread. The main loop keeps running while the file work and the self-check run on
    // other threads. Throws AgentSetupFlowError.
    AgentSetupOutcome connect(AgentSetupClientID kind, const std::string& displayName, bool allowsDestructive,
                              const std::function<void(AgentSetupStep)>& progress = {});
    std::string tokenFilePath(AgentSetupClientID kind, const std::optional<AgentClient>& existing) const;
    std::string resetToken(const std::string& clientID);
    // False when no client has that id. Throws AgentSetupFlowError, naming the file and why, when a
    // file cannot be given back, the token file cannot be deleted or the client's program cannot
    // remove the server; nothing is changed then and the client, its record, its token file and the
    // program's registration stay, so that a later call, once that is mended, finishes.
    // `notes`, when given, gets what was left as another folder or the user made it.
    bool disconnect(const std::string& clientID, std::vector<std::string>* notes = nullptr);
    // For a kind without a client: the registration an earlier connection left with the client's
    // program while it was away. Throws AgentSetupFlowError, the record kept, when the program cannot
    // list or remove it, or lists a server that may be it.
    enum class LeftBehind {
        none,            // nothing was left, or the program lists nothing that reads its token file
        removed,         // the program removed it
        programMissing,  // the program is not on the search path: it may still be there
    };
    // `notes`, when given, gets what was left as another folder made it.
    LeftBehind removeLeftBehind(AgentSetupClientID kind, std::vector<std::string>* notes = nullptr);
    // Settles every connection an earlier run left unfinished (it was killed): takes back what each
    // may have made (its configuration entries, its client and token file; a registration with the
    // client's program is removed, or kept on record for a disconnection) and drops its intent
    // record. Returns what the user is to be told. Throws AgentSetupFlowError, the intent record
    // kept, when a file cannot be given back.
    std::vector<std::string> settleUnfinished();
    // The clients whose unfinished disconnections the settling finished in this flow's calls.
    const std::vector<AgentClient>& finishedDisconnections() const { return finishedDisconnections_; }
    // Token files registrations of that kind left behind may read; throws AgentSetupFlowError when
    // the settings could not read the client records (what is connected cannot be told).
    std::vector<std::string> leftBehindTokenFiles(AgentSetupClientID kind) const;

    // Blocking; any thread.
    static AgentSetupIOResult performIO(const AgentSetupIOPlan& plan, const AgentSetupCommandExecutor& executor);
    // Undoes a failed connection's work; failures are ignored. True when the client's program was to
    // remove the server and could not (it is not found, or it failed).
    static bool performRollback(const AgentSetupRollbackPlan& plan, const AgentSetupCommandExecutor& executor);
    // Undoes a connection's work for a disconnect: the token file, the files, then the client's
    // program. Throws when a step cannot finish; what the earlier ones did is put back then, and the
    // program's registration is untouched. True when the program was asked and holds no server of
    // ours any more.
    // `removedLeftBehind`, when given, is set when a registration left behind was removed.
    // `leftListed`, when given, gets the program's listing lines of a server of that name that reads
    // another token file, which the disconnection left where it found them.
    static bool performDisconnect(const AgentSetupRollbackPlan& plan, const AgentSetupCommandExecutor& executor,
                                  bool* removedLeftBehind = nullptr, std::vector<std::string>* leftListed = nullptr);

    const std::string& mcpBinaryPath() const { return options_.mcpBinaryPath; }
    const std::filesystem::path& home() const { return options_.home; }

private:
    // The application-support folder's claim for this call (shared with the run's own, when it
    // holds one). Throws AgentSetupFlowError naming the holder when another process holds it.
    std::shared_ptr<AppSupportClaim> claimFolder() const;
    std::vector<AgentClient> clientList() const;
    std::string socketPath() const;
    void waitForSocket(const std::string& path, double timeout) const;
    AgentSetupIOPlan makePlan(const AgentSetupClientSpec& entry, const AgentClient& client, const std::string& clientID,
                              const std::string& token, const std::string& tokenFile) const;
    // True when a registration of the client's program was left behind.
    bool rollback(const AgentSetupRollbackPlan& plan) const;
    // The instructions named the token file of the client just removed: they now describe the
    // client connected last of those that remain, or say that none is.
    void rewriteInstructionsAfter(const AgentClient& removed) const;

    void reached(std::string_view step) const {
        if (options_.stepReached) options_.stepReached(step);
    }
    std::vector<std::string> settle(const AgentSetupIntent& intent);
    // Whether the token file holds a token, and one that is not this folder's token of the client.
    bool holdsAnothersToken(const std::string& tokenFile, const std::string& clientID) const;
    // The token files registrations of that kind left behind may read, without those that hold a
    // token no client of this folder has (another folder wrote them since, and a server reading one
    // is that folder's); `notes`, when given, gets a line for each of those.
    std::vector<std::string> ownLeftBehindTokenFiles(AgentSetupClientID kind,
                                                     std::vector<std::string>* notes = nullptr) const;

    Options options_;
    std::string cliSearchPath_;
    AgentSetupCommandExecutor executor_;
    AgentSetupCommandExecutor rollbackExecutor_;
    AgentSetupSelfCheckRunner selfCheck_;
    std::vector<AgentClient> finishedDisconnections_;
};

}  // namespace qarn
