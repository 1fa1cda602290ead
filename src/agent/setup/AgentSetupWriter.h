#pragma once
// Applies one configuration entry of the client setup to disk (one-time ".bak" copy, atomic
// replacement keeping the file's mode, symbolic links kept as links) and undoes it from the
// receipt; writes and removes the private token file qarn-mcp reads.
#include <filesystem>
#include <functional>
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
    // `reason`, when known, says why (the system's text for the error).
    static AgentSetupWriteError unwritable(std::string path, std::string_view reason = {});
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

// What undoing one receipt does to its file, worked out before anything is touched.
struct AgentSetupRevertPlan {
    enum class Action { none, write, remove };
    Action action = Action::none;
    std::filesystem::path path;                   // the configuration path
    std::filesystem::path destination;            // the file really written or removed (a link's target)
    std::string text;                             // the new text (write)
    std::string previousText;                     // what the file holds now
    std::optional<std::filesystem::path> backup;  // removed with a created file
};

struct AgentSetupWriter {
    // Throws AgentSetupWriteError. `beforeWriting`, when given, gets the receipt once the new text
    // is made and before the file is touched (what it throws ends the write, nothing written), so
    // that what the write replaces can be recorded first.
    static AgentSetupWriteReceipt write(std::string_view serverName, std::string_view command,
                                        const std::vector<std::string>& arguments, const AgentSetupFileTarget& target,
                                        const std::filesystem::path& home,
                                        const std::function<void(const AgentSetupWriteReceipt&)>& beforeWriting = {});
    // Whether anything was undone. Only `written` receipts are undone: a replaced entry is put
    // back, an added one taken out with what was added around it, and a file the write created is
    // deleted once nothing else is left in it. Throws AgentSetupWriteError or AgentSetupConfigError.
    static bool revert(const AgentSetupWriteReceipt& receipt, const std::filesystem::path& home);
    // revert in two steps: reading and editing (throws AgentSetupWriteError or AgentSetupConfigError,
    // nothing touched), then writing or removing (throws AgentSetupWriteError; the file keeps what
    // it held).
    static AgentSetupRevertPlan planRevert(const AgentSetupWriteReceipt& receipt, const std::filesystem::path& home);
    static bool applyRevert(const AgentSetupRevertPlan& plan);
    // Puts back what an applied plan found; best effort.
    static void undoRevert(const AgentSetupRevertPlan& plan);
    // Nothing when no file exists at `path`.
    static std::optional<std::string> readTextIfPresent(const std::filesystem::path& path);
    // Atomic; a symbolic link is kept and its target replaced; the mode of an existing file kept. A
    // file with more than one hard link is written in place, so that every link keeps seeing it:
    // the new text is complete before the first byte is written, but a crash during the write can
    // leave the file partly written.
    static void writeText(std::string_view text, const std::filesystem::path& path);
};

struct AgentSetupTokenFile {
    // Folders created as needed; the file is created 0600 beside the target and renamed over it,
    // unless it holds the token already and is private to this user: then it is left as it is.
    static void write(std::string_view token, const std::filesystem::path& path);
    // What a killed run staged beside the token file under the names write and setAside use: a
    // file set aside goes back to its name when nothing took it since; the rest is deleted.
    static void recoverStaged(const std::filesystem::path& path);
    static void remove(const std::filesystem::path& path);
    // Moves the file out of the way for a disconnect, under a hidden name beside it (".NAME.qarn-aside-"
    // and six letters or digits), so that a later
    // failure can give it back exactly: bytes, mode, hard links, a symbolic link as a link. Throws
    // AgentSetupWriteError, the file kept, when it cannot be moved. Nothing when there was no file.
    static std::optional<std::filesystem::path> setAside(const std::filesystem::path& path);
    // Best effort: a failure here has already been reported by the step that failed.
    static void giveBack(const std::filesystem::path& aside, const std::filesystem::path& path);
    static void discard(const std::filesystem::path& aside);
    static std::optional<unsigned> permissions(const std::filesystem::path& path);
    static std::optional<bool> isRestrictedToCurrentUser(const std::filesystem::path& path);
};

// White space and line breaks removed from both ends.
std::string trimmedSetupText(std::string_view text);

}  // namespace qarn
