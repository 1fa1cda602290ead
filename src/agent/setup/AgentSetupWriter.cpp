#include "agent/setup/AgentSetupWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/setup/AgentSetupConfigEditor.h"
#include "platform/Files.h"
#include "platform/Unicode.h"

namespace qarn {

namespace fs = std::filesystem;

std::string_view toString(AgentSetupWriteOutcome outcome) {
    return outcome == AgentSetupWriteOutcome::written ? "written" : "alreadyPresent";
}

AgentSetupWriteError::AgentSetupWriteError(Case kind, std::string payload, std::string message)
    : Error(std::move(message)), kind_(kind), payload_(std::move(payload)) {}

AgentSetupWriteError AgentSetupWriteError::unreadable(std::string path) {
    std::string message = "Cannot read " + path + ".";
    return {Case::unreadable, std::move(path), std::move(message)};
}
AgentSetupWriteError AgentSetupWriteError::unwritable(std::string path) {
    std::string message = "Cannot write " + path + ".";
    return {Case::unwritable, std::move(path), std::move(message)};
}
AgentSetupWriteError AgentSetupWriteError::notUTF8(std::string path) {
    std::string message = path + " is not valid UTF-8.";
    return {Case::notUTF8, std::move(path), std::move(message)};
}
AgentSetupWriteError AgentSetupWriteError::verificationFailed(std::string detail) {
    std::string message = detail;
    return {Case::verificationFailed, std::move(detail), std::move(message)};
}

std::string AgentSetupWriteError::describe() const {
    static const char* const names[] = {"unreadable", "unwritable", "notUTF8", "verificationFailed"};
    return std::string(names[static_cast<int>(kind_)]) + "(\"" + payload_ + "\")";
}

std::string trimmedSetupText(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

namespace {

// What a JSON file the write creates starts as: an empty object over two lines, so the entry is
// laid out in lines.
constexpr std::string_view newJSONFileText = "{\n}\n";

// The file a write really replaces: the final target of a chain of symbolic links (the link
// itself stays), or the path itself.
fs::path setupWriteDestination(const fs::path& path) {
    fs::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(current, error))) return current;
        const fs::path link = fs::read_symlink(current, error);
        if (error) return current;
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return current;
}

std::optional<mode_t> setupFileMode(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info.st_mode & 07777;
}

// A copy with the original's mode, created only when nothing is at `backup` yet.
bool copyOnce(const std::string& text, const fs::path& backup, mode_t mode) {
    const int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, text) && ::fchmod(fd, mode) == 0 && fsyncRetrying(fd) == 0;
    ::close(fd);
    if (!ok) ::unlink(backup.c_str());
    return ok;
}

}  // namespace

std::optional<std::string> AgentSetupWriter::readTextIfPresent(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) return std::nullopt;
    std::string text;
    try {
        text = readFile(path, std::uint64_t(64) << 20);
    } catch (const std::exception&) {
        throw AgentSetupWriteError::unreadable(path.string());
    }
    if (!unicode::isValidUTF8(text)) throw AgentSetupWriteError::notUTF8(path.string());
    return text;
}

void AgentSetupWriter::writeText(std::string_view text, const fs::path& path) {
    try {
        writeFileAtomically(setupWriteDestination(path), text);
    } catch (const std::exception&) {
        throw AgentSetupWriteError::unwritable(path.string());
    }
}

AgentSetupWriteReceipt AgentSetupWriter::write(std::string_view serverName, std::string_view command,
                                               const std::vector<std::string>& arguments,
                                               const AgentSetupFileTarget& target, const fs::path& home) {
    const fs::path path = target.expanded(home);
    const bool existed = existsNoFollow(path);
    const std::optional<std::string> current = readTextIfPresent(path);

    AgentSetupConfigEdit edit;
    try {
        if (const auto* toml = std::get_if<AgentSetupFileTarget::TOMLFormat>(&target.format)) {
            edit = AgentSetupConfigEditor::appendingTOMLEntry(toml->section, command, arguments, current.value_or(""));
        } else {
            const auto& format = std::get<AgentSetupFileTarget::JSONFormat>(target.format);
            edit = AgentSetupConfigEditor::insertingEntry(current.value_or(std::string(newJSONFileText)),
                                                          format.containerPath, serverName, command, arguments);
        }
    } catch (const AgentSetupConfigError& error) {
        throw AgentSetupWriteError::verificationFailed(path.string() + ": " + error.what());
    }
    if (!edit.changed) return {target, std::string(serverName), AgentSetupWriteOutcome::alreadyPresent};

    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) throw AgentSetupWriteError::unwritable(path.string());

    std::optional<std::string> backupPath;
    if (existed && current) {
        const fs::path backup = path.string() + ".bak";
        backupPath = backup.string();
        if (!existsNoFollow(backup)) {
            if (!copyOnce(*current, backup, setupFileMode(path).value_or(0600)))
                throw AgentSetupWriteError::unwritable(path.string());
        }
    }
    try {
        writeText(edit.text, path);
    } catch (const AgentSetupWriteError&) {
        // The atomic replacement left an existing file as it was; a new one is not left behind.
        if (!existed) fs::remove(path, error);
        throw;
    }
    AgentSetupWriteReceipt receipt{target,   std::string(serverName), AgentSetupWriteOutcome::written, backupPath,
                                   !existed, edit.replacedEntry};
    receipt.createdContainers = edit.createdContainers;
    receipt.separatorLineFeeds = edit.separatorLineFeeds;
    return receipt;
}

bool AgentSetupWriter::revert(const AgentSetupWriteReceipt& receipt, const fs::path& home) {
    // An entry that was there before the write is not this write's to take away.
    if (receipt.outcome != AgentSetupWriteOutcome::written) return false;
    const fs::path path = receipt.target.expanded(home);
    if (!existsNoFollow(path)) return false;
    const auto text = readTextIfPresent(path);
    if (!text) return false;
    AgentSetupConfigEdit edit;
    std::string_view newFileText;
    if (const auto* toml = std::get_if<AgentSetupFileTarget::TOMLFormat>(&receipt.target.format)) {
        edit = receipt.replacedEntry
                   ? AgentSetupConfigEditor::restoringTOMLEntry(toml->section, *receipt.replacedEntry, *text)
                   : AgentSetupConfigEditor::removingTOMLEntry(toml->section, *text, receipt.separatorLineFeeds);
    } else {
        const auto& format = std::get<AgentSetupFileTarget::JSONFormat>(receipt.target.format);
        edit = receipt.replacedEntry ? AgentSetupConfigEditor::restoringEntry(
                                           *text, format.containerPath, receipt.serverName, *receipt.replacedEntry)
                                     : AgentSetupConfigEditor::removingEntry(
                                           *text, format.containerPath, receipt.serverName, receipt.createdContainers);
        newFileText = newJSONFileText;
    }
    // A file the write created goes again when nothing but the entry was added to it since.
    if (receipt.createdFile && (edit.changed ? edit.text : *text) == newFileText) {
        std::error_code error;
        fs::remove(path, error);
        if (receipt.backupPath) fs::remove(*receipt.backupPath, error);
        return true;
    }
    if (!edit.changed) return false;
    writeText(edit.text, path);
    return true;
}

void AgentSetupTokenFile::write(std::string_view token, const fs::path& path) {
    std::error_code error;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
    if (error) throw AgentSetupWriteError::unwritable(path.string());
    const std::string content = trimmedSetupText(token) + "\n";
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Created private from its first byte (mkostemp: O_EXCL, 0600), then renamed over the target,
    // so a wider file that was there never holds the token.
    std::string temporary = (folder / (temporaryFileStem(path.filename().string()) + "XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) throw AgentSetupWriteError::unwritable(path.string());
    const bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, content) && fsyncRetrying(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw AgentSetupWriteError::unwritable(path.string());
    }
    syncFolder(folder);
}

void AgentSetupTokenFile::remove(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
}

std::optional<unsigned> AgentSetupTokenFile::permissions(const fs::path& path) {
    const auto mode = setupFileMode(path);
    if (!mode) return std::nullopt;
    return static_cast<unsigned>(*mode & 0777);
}

std::optional<bool> AgentSetupTokenFile::isRestrictedToCurrentUser(const fs::path& path) {
    const auto bits = permissions(path);
    if (!bits) return std::nullopt;
    return (*bits & 077) == 0;
}

}  // namespace qarn
