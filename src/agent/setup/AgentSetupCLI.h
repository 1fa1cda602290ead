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

#include "platform/Error.h"

namespace qarn {

struct AgentSetupCommandResult {
    std::int32_t status = 0;  // exit status, or the signal number that ended the program
    std::string stdoutText;
    std::string stderrText;

    bool succeeded() const { return status == 0; }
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
    bool operator==(const AgentSetupCLIOutcome&) const = default;
};

class AgentSetupCLIError : public Error {
public:
    AgentSetupCLIError(std::string tool, std::int32_t status, std::string detail);
    const std::string& tool() const { return tool_; }
    std::int32_t status() const { return status_; }
    const std::string& detail() const { return detail_; }
    std::string describe() const override;
    bool operator==(const AgentSetupCLIError& other) const {
        return tool_ == other.tool_ && status_ == other.status_ && detail_ == other.detail_;
    }

private:
    std::string tool_;
    std::int32_t status_;
    std::string detail_;
};

struct AgentSetupCLI {
    static constexpr const char* claudeExecutableName = "claude";

    // Both streams read while the program runs; at the time-out it is asked to terminate and
    // killed two seconds later; its result carries the status that ended it.
    static AgentSetupCommandExecutor defaultExecutor(double timeout);
    static std::optional<std::string> resolveExecutable(std::string_view name, std::string_view pathVariable,
                                                        const std::filesystem::path& home);
    // An entry of that name with another command or other arguments is removed and added again.
    static AgentSetupCLIOutcome installClaudeCode(const std::string& executable, const std::string& serverName,
                                                  const std::string& command, const std::vector<std::string>& arguments,
                                                  const AgentSetupCommandExecutor& executor);
    static bool removeClaudeCode(const std::string& executable, const std::string& serverName,
                                 const AgentSetupCommandExecutor& executor);
    // The line `claude mcp list` shows for the server, nothing when it lists none; throws
    // AgentSetupCLIError when the listing fails, or the executor's launch error.
    static std::optional<std::string> listedServer(const std::string& executable, const std::string& serverName,
                                                   const AgentSetupCommandExecutor& executor);
    // Whether a listed line has `word` (a path of its command line) as one of its words.
    static bool lineNames(std::string_view line, std::string_view word);
    // The line of `claude mcp list` output that names the server, if any.
    static std::optional<std::string> listedServerLine(std::string_view serverName, std::string_view listing);
};

}  // namespace qarn
