#pragma once
// Applies one configuration entry of the client setup to disk (one-time ".bak" copy, atomic
// replacement keeping the file's mode, symbolic links kept as links) and undoes it from the
// receipt; writes and removes the private token file qarn-mcp reads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/setup/AgentSetupMatrix.h"
#include "platform/Error.h"

namespace qarn {

enum class AgentSetupWriteOutcome { written, alreadyPresent };
std::string_view toString(AgentSetupWriteOutcome outcome);

struct AgentSetupWriteReceipt {
    AgentSetupFileTarget target;  // as passed in, not expanded
    std::string serverName;
    AgentSetupWriteOutcome outcome = AgentSetupWriteOutcome::written;
    std::optional<std::string> backupPath{};
    bool createdFile = false;
    // The former value of an entry of that name that the write rewrote (another command or
    // other arguments); revert puts it back instead of removing the entry.
    std::optional<std::string> replacedEntry{};
    // What the write added around the entry: JSON containers of the path, line feeds before a TOML
    // table. Unknown for the records of older connections; revert then goes by the file's layout.
    std::optional<std::size_t> createdContainers{};
    std::optional<std::size_t> separatorLineFeeds{};
    bool operator==(const AgentSetupWriteReceipt&) const = default;
};

class AgentSetupWriteError : public Error {
public:
    enum class Case { unreadable, unwritable, notUTF8, verificationFailed };
    static AgentSetupWriteError unreadable(std::string path);
    static AgentSetupWriteError unwritable(std::string path);
    static AgentSetupWriteError notUTF8(std::string path);
    static AgentSetupWriteError verificationFailed(std::string detail);

    Case kind() const { return kind_; }
    const std::string& payload() const { return payload_; }
    std::string describe() const override;
    bool operator==(const AgentSetupWriteError& other) const {
        return kind_ == other.kind_ && payload_ == other.payload_;
    }

private:
    AgentSetupWriteError(Case kind, std::string payload, std::string message);
    Case kind_;
    std::string payload_;
};

struct AgentSetupWriter {
    // Throws AgentSetupWriteError.
    static AgentSetupWriteReceipt write(std::string_view serverName, std::string_view command,
                                        const std::vector<std::string>& arguments, const AgentSetupFileTarget& target,
                                        const std::filesystem::path& home);
    // Whether anything was undone. Only `written` receipts are undone: a replaced entry is put
    // back, an added one taken out with what was added around it, and a file the write created is
    // deleted once nothing else is left in it. Throws AgentSetupWriteError or AgentSetupConfigError.
    static bool revert(const AgentSetupWriteReceipt& receipt, const std::filesystem::path& home);
    // Nothing when no file exists at `path`.
    static std::optional<std::string> readTextIfPresent(const std::filesystem::path& path);
    // Atomic; a symbolic link is kept and its target replaced; the mode of an existing file kept.
    static void writeText(std::string_view text, const std::filesystem::path& path);
};

struct AgentSetupTokenFile {
    // Folders created as needed; the file is created 0600 beside the target and renamed over it.
    static void write(std::string_view token, const std::filesystem::path& path);
    static void remove(const std::filesystem::path& path);
    static std::optional<unsigned> permissions(const std::filesystem::path& path);
    static std::optional<bool> isRestrictedToCurrentUser(const std::filesystem::path& path);
};

// White space and line breaks removed from both ends.
std::string trimmedSetupText(std::string_view text);

}  // namespace qarn
