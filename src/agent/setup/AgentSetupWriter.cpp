/*
 * Changes MCP client configuration files and keeps the token file, recording enough to take each
 * step back. AgentSetupWriter::write lets the config editor compute the new text, hands out a
 * receipt, makes a backup and replaces the file. planRevert turns a receipt into a plan without
 * changing the disk, applyRevert carries it out and undoRevert puts the previous text back.
 * AgentSetupTokenFile writes through a private temporary file and can rename the token aside,
 * after which the caller gives it back or discards it. Its write and setAside first run
 * recoverStaged, which settles what an interrupted run left behind.
 */
#include "agent/setup/AgentSetupWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "agent/setup/AgentSetupConfigEditor.h"
#include "platform/Files.h"
#include "platform/SecureRandom.h"
#include "platform/Unicode.h"

namespace qarn {

namespace fs = std::filesystem;

std::string_view toString(AgentSetupWriteOutcome outcome) {
    return outcome == AgentSetupWriteOutcome::written ? "written" : "alreadyPresent";
}

// payload holds the path in three of the cases and the whole detail text in verificationFailed.
AgentSetupWriteError::AgentSetupWriteError(Case kind, std::string payload, std::string message)
    : Error(std::move(message)), kind_(kind), payload_(std::move(payload)) {}

AgentSetupWriteError AgentSetupWriteError::unreadable(std::string path) {
    std::string message = "Cannot read " + path + ".";
    return {Case::unreadable, std::move(path), std::move(message)};
}
// With a reason the text ends in "/a/b (Permission denied).", and with an empty one the brackets
// go too: "/a/b.".
AgentSetupWriteError AgentSetupWriteError::unwritable(std::string path, std::string_view reason) {
    std::string message = "Cannot write " + path + (reason.empty() ? "" : " (" + std::string(reason) + ")") + ".";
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
    // Stands in the order of the Case enum, whose value is the index.
    static const char* const names[] = {"unreadable", "unwritable", "notUTF8", "verificationFailed"};
    return std::string(names[static_cast<int>(kind_)]) + "(\"" + payload_ + "\")";
}

// Tests a fixed set of ASCII blanks, independent of the locale; text made only of blanks becomes
// empty. The self-check uses it for the child's error output, and the token file for the token.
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
    // The bound ends a walk through links that point at each other in a circle.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        // symlink_status looks at the link itself. A missing file is no link, so a dangling chain
        // ends at the name where its target would be.
        if (!fs::is_symlink(fs::symlink_status(current, error))) return current;
        const fs::path link = fs::read_symlink(current, error);
        if (error) return current;
        // A relative target counts from the link's own folder, not from the working directory:
        // /u/a.json pointing to dot/a.json leads to /u/dot/a.json.
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return current;
}

// Follows links and cuts off the file type, so 0100644 becomes 0644; empty when nothing can be
// examined.
std::optional<mode_t> setupFileMode(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info.st_mode & 07777;
}

// A copy with the original's mode, created only when nothing is at `backup` yet.
bool copyOnce(const std::string& text, const fs::path& backup, mode_t mode) {
    // O_EXCL refuses a name that is taken, even by a dangling link. The copy starts at 0600, so
    // its content is not open to others before the final mode is set.
    const int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // The mode is set through the descriptor, where the umask has no effect, and the bytes are
    // flushed before the caller goes on to replace the original.
    const bool ok = writeAll(fd, text) && ::fchmod(fd, mode) == 0 && fsyncRetrying(fd) == 0;
    ::close(fd);
    // A partial copy must not stay: the next write would find the name taken and keep it as the
    // backup.
    if (!ok) ::unlink(backup.c_str());
    return ok;
}

// Why a write failed, in the system's words.
std::string writeFailureReason(const std::exception& error) {
    if (const auto* file = dynamic_cast<const FileError*>(&error)) return std::strerror(file->code());
    return error.what();
}

// Gives 0 for a missing or non-regular file, which sends writeText to the atomic replacement.
std::size_t hardLinkCount(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<std::size_t>(info.st_nlink);
}

// Offsets are explicit and start at 0 on each call, so the same descriptor can take the new bytes
// and then the old ones again.
bool writeAllAt(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure too, as repeating it could loop forever.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the bytes of a file that other hard links share, in its own inode. The space is
// reserved first; a write that fails half way puts the old bytes back.
void overwriteInPlace(const fs::path& path, std::string_view bytes) {
    // Read before the file is opened for writing: if this fails nothing has changed, and these
    // bytes are what a failed write restores.
    const std::string old = readFile(path, std::uint64_t(64) << 20);
    // Opened without O_TRUNC, so the old content stays until it is overwritten.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.fd < 0) throw FileError(path, "Could not open", errno);
    // Only growth needs space reserved. File systems that do not support fallocate are let through
    // and rely on the restore below.
    if (bytes.size() > old.size() && ::fallocate(file.fd, 0, 0, static_cast<off_t>(bytes.size())) != 0 &&
        errno != EOPNOTSUPP)
        throw FileError(path, "Could not make room in", errno);
    // ftruncate matters when the text shrinks: writing 80 bytes over 100 would otherwise leave the
    // last 20 old ones.
    if (!writeAllAt(file.fd, bytes) || ::ftruncate(file.fd, static_cast<off_t>(bytes.size())) != 0 ||
        fsyncRetrying(file.fd) != 0) {
        // Saved first, because the restoring calls below set errno anew.
        const int code = errno;
        if (writeAllAt(file.fd, old) && ::ftruncate(file.fd, static_cast<off_t>(old.size())) == 0)
            fsyncRetrying(file.fd);
        throw FileError(path, "Could not write", code);
    }
}

// A token file set aside by a disconnection: "." + its name + this + six letters or digits.
constexpr std::string_view tokenAsideMarker = ".qarn-aside-";

std::string tokenAsideStem(const fs::path& path) {
    return "." + path.filename().string() + std::string(tokenAsideMarker);
}

// The exact length and the character test keep other files from being taken for leftovers: after
// the stem, a1B2c3 matches, while a1B2c and a1-2c3 do not.
bool isStagedName(std::string_view name, std::string_view stem) {
    if (name.size() != stem.size() + 6 || name.substr(0, stem.size()) != stem) return false;
    // The cast is needed because isalnum is undefined for negative char values.
    for (const char c : name.substr(stem.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Whether the file (a link's target) already holds `content`, is this user's and private to it.
bool holdsPrivately(const fs::path& path, std::string_view content) {
    struct stat info {};
    // 077 covers the bits of group and others: 0600 passes, 0640 leaves 040 and fails. Comparing
    // sizes first avoids reading a file that cannot match.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0 || static_cast<std::size_t>(info.st_size) != content.size())
        return false;
    try {
        return readFile(path, content.size() + 1) == content;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::optional<std::string> AgentSetupWriter::readTextIfPresent(const fs::path& path) {
    std::error_code error;
    // exists follows links, so a dangling link counts as absent. An empty file gives an empty
    // string, which callers must keep apart from no value.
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
    const fs::path destination = setupWriteDestination(path);
    try {
        // An atomic replacement puts a new inode under this one name and would cut it off from its
        // other hard links, so a shared file is rewritten in place.
        if (hardLinkCount(destination) > 1) overwriteInPlace(destination, text);
        else writeFileAtomically(destination, text);
    } catch (const std::exception& error) {
        // Names the path the caller asked for, not the link target that was really written.
        throw AgentSetupWriteError::unwritable(path.string(), writeFailureReason(error));
    }
}

// Reads and edits in memory first, so an unreadable file or an editor error leaves the disk
// unchanged.
AgentSetupWriteReceipt AgentSetupWriter::write(
    std::string_view serverName, std::string_view command, const std::vector<std::string>& arguments,
    const AgentSetupFileTarget& target, const fs::path& home,
    const std::function<void(const AgentSetupWriteReceipt&)>& beforeWriting) {
    const fs::path path = target.expanded(home);
    // Whether the file that is written existed: a dangling link's target did not.
    std::error_code error;
    const bool existed = fs::exists(path, error);
    const std::optional<std::string> current = readTextIfPresent(path);

    AgentSetupConfigEdit edit;
    try {
        // A missing file is edited as empty text for TOML, but as an empty object for JSON, which
        // needs a root to insert into.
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
    // Nothing has been written, backed up or announced at this point, and planRevert leaves a
    // receipt with this outcome alone.
    if (!edit.changed) return {target, std::string(serverName), AgentSetupWriteOutcome::alreadyPresent};

    std::optional<std::string> backupPath;
    if (existed && current) backupPath = path.string() + ".bak";
    AgentSetupWriteReceipt receipt{target,   std::string(serverName), AgentSetupWriteOutcome::written, backupPath,
                                   !existed, edit.replacedEntry};
    receipt.createdContainers = edit.createdContainers;
    receipt.separatorLineFeeds = edit.separatorLineFeeds;
    // Called before the first change on disk, so the receipt can be recorded in time for a later
    // revert even if the write is cut short. An exception thrown here stops the write.
    if (beforeWriting) beforeWriting(receipt);

    fs::create_directories(path.parent_path(), error);
    if (error) throw AgentSetupWriteError::unwritable(path.string(), error.message());

    if (backupPath) {
        const fs::path backup = *backupPath;
        // An existing backup is kept, so repeated writes do not replace the earliest copy with
        // text that was already edited.
        if (!existsNoFollow(backup)) {
            if (!copyOnce(*current, backup, setupFileMode(path).value_or(0600)))
                throw AgentSetupWriteError::unwritable(path.string());
        }
    }
    try {
        writeText(edit.text, path);
    } catch (const AgentSetupWriteError&) {
        // The atomic replacement left an existing file as it was; a new one is not left behind.
        if (!existed) fs::remove(setupWriteDestination(path), error);
        throw;
    }
    return receipt;
}

// The plan is gone afterwards; a caller that may want undoRevert calls the two halves itself.
bool AgentSetupWriter::revert(const AgentSetupWriteReceipt& receipt, const fs::path& home) {
    return applyRevert(planRevert(receipt, home));
}

AgentSetupRevertPlan AgentSetupWriter::planRevert(const AgentSetupWriteReceipt& receipt, const fs::path& home) {
    AgentSetupRevertPlan plan;
    plan.path = receipt.target.expanded(home);
    plan.destination = setupWriteDestination(plan.path);
    // An entry that was there before the write is not this write's to take away.
    if (receipt.outcome != AgentSetupWriteOutcome::written) return plan;
    // Looks at the name itself, so a dangling link passes here and leaves at the next test, where
    // no text is found.
    if (!existsNoFollow(plan.path)) return plan;
    const auto text = readTextIfPresent(plan.path);
    if (!text) return plan;
    // Kept so that undoRevert can write back exactly what stood here.
    plan.previousText = *text;
    AgentSetupConfigEdit edit;
    // Stays empty for TOML, as a TOML file that write creates starts from nothing.
    std::string_view newFileText;
    if (const auto* toml = std::get_if<AgentSetupFileTarget::TOMLFormat>(&receipt.target.format)) {
        // An entry that the write replaced is put back; one that it added is removed, along with
        // the separating line feeds counted in the receipt.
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
    // A file the write created goes again when nothing but the entry was added to it since (a
    // link to it stays, as it was before the write).
    if (receipt.createdFile && (edit.changed ? edit.text : *text) == newFileText) {
        // Also reached when the editor changed nothing, for example after a user deleted the entry
        // by hand and only the starting text was left.
        plan.action = AgentSetupRevertPlan::Action::remove;
        if (receipt.backupPath) plan.backup = *receipt.backupPath;
        return plan;
    }
    // The entry is already as it should be after a revert, so there is nothing to apply.
    if (!edit.changed) return plan;
    plan.action = AgentSetupRevertPlan::Action::write;
    plan.text = std::move(edit.text);
    return plan;
}

// Returns whether the plan called for a change.
bool AgentSetupWriter::applyRevert(const AgentSetupRevertPlan& plan) {
    switch (plan.action) {
        case AgentSetupRevertPlan::Action::none: return false;
        case AgentSetupRevertPlan::Action::write: writeText(plan.text, plan.path); return true;
        case AgentSetupRevertPlan::Action::remove: {
            std::error_code error;
            // remove gives false without an error when the file is already gone, which counts as
            // done; only a real error throws.
            if (!fs::remove(plan.destination, error) && error)
                throw AgentSetupWriteError::unwritable(plan.path.string(), error.message());
            // The backup goes only with a removed file, and a failure to delete it is ignored.
            if (plan.backup) fs::remove(*plan.backup, error);
            return true;
        }
    }
    return false;
}

// Makes its best attempt and swallows exceptions, so it can run while another failure is being
// handled.
void AgentSetupWriter::undoRevert(const AgentSetupRevertPlan& plan) {
    if (plan.action == AgentSetupRevertPlan::Action::none) return;
    try {
        // The file was removed at the link's target, so it is created again there and the link in
        // front of it stays.
        if (plan.action == AgentSetupRevertPlan::Action::remove)
            writeFileAtomically(plan.destination, plan.previousText);
        else writeText(plan.previousText, plan.path);
    } catch (const std::exception&) {}
}

void AgentSetupTokenFile::write(std::string_view token, const fs::path& path) {
    // Comes first because it may put a set-aside token back under this name, and the comparison
    // below must see that one.
    recoverStaged(path);
    const std::string content = trimmedSetupText(token) + "\n";
    // A file holding this token already is left alone: its mode, its other hard links and a
    // symbolic link stay, and a re-connection that fails later has changed nothing.
    if (holdsPrivately(path, content)) return;
    std::error_code error;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
    if (error) throw AgentSetupWriteError::unwritable(path.string(), error.message());
    // A bare file name has an empty parent path, which would not open as a folder, so the current
    // one is named explicitly.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Created private from its first byte (mkostemp: O_EXCL, 0600), then renamed over the target,
    // so a wider file that was there never holds the token.
    std::string temporary = (folder / (temporaryFileStem(path.filename().string()) + "XXXXXX")).string();
    // mkostemp fills in the six X characters in place, giving a name that isStagedName recognises
    // if the process dies before the rename. Being in the same folder keeps the rename on one file
    // system.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) throw AgentSetupWriteError::unwritable(path.string(), std::strerror(errno));
    // Flushed before the rename; otherwise a crash could leave the final name on a file whose
    // content never reached the disk.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, content) && fsyncRetrying(fd) == 0;
    int code = ok ? 0 : errno;
    ::close(fd);
    // Unlike the configuration writer, this replaces a symbolic link at path itself and not the
    // file it points to.
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        throw AgentSetupWriteError::unwritable(path.string(), code ? std::strerror(code) : "");
    }
    // The rename is an entry in the folder, so the folder is synced for it to last through a power
    // loss.
    syncFolder(folder);
}

// A missing file and any system error both pass silently.
void AgentSetupTokenFile::remove(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
}

// Leftover temporary files are deleted, since the write they belong to did not finish. Files set
// aside are candidates for a return to path.
void AgentSetupTokenFile::recoverStaged(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string temporary = temporaryFileStem(path.filename().string());
    const std::string aside = tokenAsideStem(path);
    // Only collected during the scan, because which one returns depends on comparing them all.
    std::vector<fs::path> asides;
    bool changed = false;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // unlink stands before the ||, so it runs even when changed is already true.
        if (isStagedName(name, temporary)) changed = ::unlink(it->path().c_str()) == 0 || changed;
        else if (isStagedName(name, aside)) asides.push_back(it->path());
    }
    // The one set aside last goes back when nothing took the name since; the others are older.
    auto changedAt = [](const fs::path& file) {
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0) return timespec{};
        // A rename updates the change time on the usual Linux file systems but not the
        // modification time, so this tells when the file was set aside. One that cannot be
        // examined gets zero and sorts last.
        return info.st_ctim;
    };
    std::sort(asides.begin(), asides.end(), [&](const fs::path& a, const fs::path& b) {
        const timespec ta = changedAt(a), tb = changedAt(b);
        // Newest first, with nanoseconds deciding within one second: 10.5 comes before 10.2.
        return ta.tv_sec != tb.tv_sec ? ta.tv_sec > tb.tv_sec : ta.tv_nsec > tb.tv_nsec;
    });
    for (const auto& file : asides) {
        // The newest takes the free name, after which the others find it occupied and are deleted.
        // The rename does not replace, so a token written in the meantime is not overwritten.
        if (!existsNoFollow(path) && renameWithoutReplacing(file, path) == 0) changed = true;
        else changed = ::unlink(file.c_str()) == 0 || changed;
    }
    if (changed) syncFolder(folder);
}

std::optional<fs::path> AgentSetupTokenFile::setAside(const fs::path& path) {
    // Settles older leftovers first. If only a set-aside file exists, it returns to path here and
    // is then set aside anew.
    recoverStaged(path);
    if (!existsNoFollow(path)) return std::nullopt;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Only a name collision leads to another try; other errors leave the loop at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string suffix(6, 'a');
        // sizeof counts the terminating zero, so 63 - 1 leaves the 62 usable characters, index 0
        // to 61.
        for (char& c : suffix) c = letters[SecureRandom::next64() % (sizeof letters - 1)];
        const fs::path aside = folder / (tokenAsideStem(path) + suffix);
        // A rename keeps the file itself (its inode, so its mode and other links; a link stays a link).
        const int code = renameWithoutReplacing(path, aside);
        if (code == 0) return aside;
        // The file vanished between the test above and the rename, which is treated like a file
        // that was never there.
        if (code == ENOENT) return std::nullopt;
        if (code != EEXIST) throw AgentSetupWriteError::unwritable(path.string(), std::strerror(code));
    }
    throw AgentSetupWriteError::unwritable(path.string(), std::strerror(EEXIST));
}

// If another file has taken path since, that one stays and the set-aside file remains for
// recoverStaged to settle.
void AgentSetupTokenFile::giveBack(const fs::path& aside, const fs::path& path) {
    if (renameWithoutReplacing(aside, path) == 0) syncFolder(path.has_parent_path() ? path.parent_path() : ".");
}

void AgentSetupTokenFile::discard(const fs::path& aside) { ::unlink(aside.c_str()); }

// Follows links and drops the setuid, setgid and sticky bits: 04600 gives 0600.
std::optional<unsigned> AgentSetupTokenFile::permissions(const fs::path& path) {
    const auto mode = setupFileMode(path);
    if (!mode) return std::nullopt;
    return static_cast<unsigned>(*mode & 0777);
}

// Has three outcomes: empty when the file cannot be examined, true for 0600, and false for 0644,
// where 044 remains. Only the mode is looked at, not the owner.
std::optional<bool> AgentSetupTokenFile::isRestrictedToCurrentUser(const fs::path& path) {
    const auto bits = permissions(path);
    if (!bits) return std::nullopt;
    return (*bits & 077) == 0;
}

}  // namespace qarn
