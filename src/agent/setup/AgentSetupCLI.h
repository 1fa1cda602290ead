#pragma once
// Finds and runs an outside client's own command-line program (claude) to register or remove the
// qarn-mcp server, through an executor the caller can replace.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CancellationToken.h"
#include "platform/Error.h"

namespace qarn {

struct AgentSetupCommandResult {
    std::int32_t status = 0;  // exit status, or the signal number that ended the program
    std::string stdoutText;
    std::string stderrText;
    // Ended by the executor: its time limit (in seconds) passed, or its cancellation came.
    std::optional<double> timedOutAfter;
    bool interrupted = false;

    bool succeeded() const { return status == 0 && !timedOutAfter && !interrupted; }
    std::string combinedOutput() const;
    bool operator==(const AgentSetupCommandResult&) const = default;
};

// Runs a program (path, arguments) to its end; throws ProcessLaunchError when it cannot start.
using AgentSetupCommandExecutor =
    std::function<AgentSetupCommandResult(const std::string&, const std::vector<std::string>&)>;

struct AgentSetupCLIOutcome {
    enum class Kind { unavailable, written, alreadyPresent };
    Kind kind = Kind::unavailable;
    std::string reason;  // for unavailable
    // For written: the scope the add named ("user"), empty when the program offers none.
    std::string scope{};
    bool operator==(const AgentSetupCLIOutcome&) const = default;
};

class AgentSetupCLIError : public Error {
public:
    AgentSetupCLIError(std::string tool, std::int32_t status, std::string detail);
    // The error for a run that did not succeed: it failed, timed out or was interrupted.
    static AgentSetupCLIError of(std::string tool, const AgentSetupCommandResult& result);
    // `claude mcp list` shows a server of that name whose command line may or may not read one of
    // our token files.
    static AgentSetupCLIError unclearListing(const std::string& line, const std::string& path);
    // `claude mcp list` shows a server whose token file it cut short where ours may stand.
    static AgentSetupCLIError cutShortListing(const std::string& line, const std::string& path);
    // `claude mcp list` shows a server of that name that starts another program: the user's own.
    static AgentSetupCLIError takenByAnother(const std::string& line);
    // The server was removed, yet the listing still shows it reading our token file.
    static AgentSetupCLIError stillListed(const std::string& line);
    // The remove cannot name the scope ours was added in, and the program lists another server of
    // that name, which a remove might take instead.
    static AgentSetupCLIError notRemoved(const std::string& line, const std::string& scope);
    const std::string& tool() const { return tool_; }
    std::int32_t status() const { return status_; }
    const std::string& detail() const { return detail_; }
    // A `claude mcp add` that did not succeed may still have registered the server (it failed after
    // writing, it hung, or the run was stopped meanwhile).
    bool mayHaveRegistered() const { return mayHaveRegistered_; }
    AgentSetupCLIError& markMayHaveRegistered() {
        mayHaveRegistered_ = true;
        return *this;
    }
    // The program removed the server before this failure: its registration is gone, whatever else
    // stays.
    bool removedRegistration() const { return removedRegistration_; }
    AgentSetupCLIError& markRemovedRegistration() {
        removedRegistration_ = true;
        return *this;
    }
    std::string describe() const override;
    bool operator==(const AgentSetupCLIError& other) const {
        return tool_ == other.tool_ && status_ == other.status_ && detail_ == other.detail_;
    }

private:
    AgentSetupCLIError(std::string message, std::string tool, std::int32_t status, std::string detail);
    std::string tool_;
    std::int32_t status_;
    std::string detail_;
    bool mayHaveRegistered_ = false;
    bool removedRegistration_ = false;
};

struct AgentSetupCLI {
    static constexpr const char* claudeExecutableName = "claude";
    static constexpr std::string_view mcpProgramName = "qarn-mcp";

    // Both streams read while the program runs; at the time-out or the cancellation it is asked to
    // terminate and killed two seconds later; its result says which ended it.
    static AgentSetupCommandExecutor defaultExecutor(double timeout,
                                                     std::optional<CancellationToken> cancellation = std::nullopt);
    static std::optional<std::string> resolveExecutable(std::string_view name, std::string_view pathVariable,
                                                        const std::filesystem::path& home);
    // An entry of that name with another command or other arguments is removed and added again.
    static AgentSetupCLIOutcome installClaudeCode(const std::string& executable, const std::string& serverName,
                                                  const std::string& command, const std::vector<std::string>& arguments,
                                                  const AgentSetupCommandExecutor& executor);
    // Removes in `scope`, the scope the add named ("user"; empty: it named none; none when not
    // known: the user scope where the program offers scopes, as every add there names). Where the
    // remove cannot name that scope, the program chooses: it is asked only while it lists no other
    // server of that name than ours (a line reading one of `ours`; with `ours` empty, any one line),
    // else notRemoved is thrown and nothing is removed.
    static bool removeClaudeCode(const std::string& executable, const std::string& serverName,
                                 const AgentSetupCommandExecutor& executor,
                                 const std::optional<std::string>& scope = std::nullopt,
                                 const std::vector<std::string>& ours = {});
    // The lines `claude mcp list` shows for the server or for any server that starts our program,
    // none when it lists none; throws
    // AgentSetupCLIError when the listing fails, or the executor's launch error.
    static std::vector<std::string> listedServer(const std::string& executable, const std::string& serverName,
                                                 const AgentSetupCommandExecutor& executor);
    enum class Reading { other, names, unclear, cutShort };
    // Whether a listed line's command line reads the file at `path`: the path stands in it whole
    // (bare, quoted or with its spaces escaped); other only when it gives `--token-file` another
    // whole path, or it is whole and starts another program by its path without showing a file of
    // that name; cutShort when the listing cut the line (or the path) short where ours may stand;
    // unclear otherwise (a file of that name under "~/...", no token file shown), so that a
    // listing of another form is never taken for one that does not read it.
    static Reading lineReads(std::string_view line, std::string_view path);
    // A listed line without terminal colour and without the list marks before the name.
    static std::string plainListingLine(std::string_view line);
    // Whether a listed line starts the program of that name (bare or as a path's last part).
    static bool namesProgram(std::string_view line, std::string_view programName);
    // The first line of `claude mcp list` output that names the server, if any (colour and list
    // marks taken away).
    static std::optional<std::string> listedServerLine(std::string_view serverName, std::string_view listing);
    static std::vector<std::string> listedServerLines(std::string_view serverName, std::string_view listing);
};

}  // namespace qarn
