#include "agent/executor/AgentPlacement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "agent/executor/AgentPlacementMark.h"
#include "foundation/Logger.h"
#include "platform/Files.h"
#include "platform/SHA256.h"
#include "platform/UUID.h"

namespace qarn::agent_export_detail {

namespace fs = std::filesystem;

namespace {

// Whether an older host's placement may still come back for a file it kept aside in `folder`:
// a living one holds it, or the folder cannot be read (a drive not mounted, say). Its note of
// folders stays until neither is so.
bool mayHoldKeptExports(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        if (!keptExportOrigin(it->path().filename().string())) continue;
        const FileDescriptor fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.fd >= 0 && ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return true;
    }
    return static_cast<bool>(error);
}

// The file at `path` itself (a link counting as itself): its device and inode.
std::optional<std::pair<std::uint64_t, std::uint64_t>> fileIdentity(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>(info.st_dev, info.st_ino);
}

// The SHA-256 digest of what `fd` holds, from its start; nothing when it cannot be read.
std::optional<std::string> contentDigest(int fd) {
    SHA256 digest;
    std::vector<char> piece(std::size_t{1} << 20);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, piece.data(), piece.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        digest.update(piece.data(), static_cast<std::size_t>(n));
        at += n;
    }
    return digest.finishHex();
}

// Whether the file at `path` is the export's file `entry` names: it carries the placement's mark,
// with the same size and (unless its disk renumbers files) the same device, inode and last change,
// so a file written over in place is no longer it. Another export of the same song writes the same
// bytes, maybe into the inode this one's file freed; only the mark tells the files apart. Records
// of older hosts know a file by its inode and content.
bool holdsPlacedFile(const fs::path& path, const PlacementEntry& entry) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const bool sameInode = std::pair<std::uint64_t, std::uint64_t>(info.st_dev, info.st_ino) ==
                           std::pair(entry.device, entry.inode);
    if (!entry.mark.empty()) {
        if (!entry.contentOnly && (!sameInode || modifiedNanoseconds(info) != entry.modified)) return false;
        const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        return fd.fd >= 0 && ::fstat(fd.fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
               static_cast<std::uint64_t>(opened.st_size) == entry.size && carriesPlacementMark(fd.fd, entry.mark);
    }
    if (entry.digest.empty()) return sameInode;
    if (!sameInode && !entry.contentOnly) return false;
    if (static_cast<std::uint64_t>(info.st_size) != entry.size) return false;
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (fd.fd < 0 || ::fstat(fd.fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        static_cast<std::uint64_t>(opened.st_size) != entry.size)
        return false;
    return contentDigest(fd.fd) == entry.digest;
}

// The user's earlier file of `destination`'s name, beside it.
std::optional<fs::path> keepBeside(const fs::path& kept, const fs::path& destination) {
    return moveBeside(kept, destination, "earlier");
}

// What settling a placement's record did that its user should hear of: the names given back their
// earlier file, and each line said as soon as it is known, so that a kill in the middle loses none
// that was true before it.
struct SettleReport {
    std::vector<fs::path> restored;
    std::function<void(const std::string&)> say;
    void notice(const std::string& line) const {
        if (say) say(line);
    }
};

// The line of a placement that waits, for `why`, with the earlier files it keeps in `folder`.
std::string waitingLine(const PlacementRecord& record, const fs::path& folder, const std::string& why,
                        const std::string& keptWhere = "it") {
    std::string kept;
    for (const PlacementEntry& entry : record.entries)
        if (!entry.kept.empty() && entry.destination.parent_path() == folder)
            kept += (kept.empty() ? "" : ", ") + entry.kept.filename().string();
    return "An export of stems into " + folder.string() + " was cut off and waits: " + why +
           (kept.empty() ? std::string(".") : "; your earlier files are kept in " + keptWhere + " as " + kept + ".");
}

// Removes the export's file at `path` when it is the one `entry` names: moved to its staging name
// first, so that a file the user puts there meanwhile is never the one removed. Whether the
// name holds nothing of the export's any more.
bool removePlacedFile(const fs::path& path, const PlacementEntry& entry) {
    const auto before = fileIdentity(path);
    if (!before) return true;
    if (!holdsPlacedFile(path, entry)) return true;
    // The name the record gave the file before it was placed: a start after a kill here removes it.
    const fs::path& aside = entry.staged;
    if (holdsPlacedFile(aside, entry)) ::unlink(aside.c_str());
    if (const int code = renameWithoutReplacing(path, aside); code != 0) {
        errno = code;
        return false;
    }
    if (fileIdentity(aside) == before) return ::unlink(aside.c_str()) == 0 || errno == ENOENT;
    // Replaced between the look and the move: that file goes back, or beside its name.
    if (renameWithoutReplacing(aside, path) != 0) keepBeside(aside, path);
    errno = EBUSY;
    return false;
}

// Brings the files a placement's record names to one of its two ends, never touching a file the
// placement did not put there. Committed: every kept file goes where its name still holds the
// export's file. Not committed: every name that holds the export's file or nothing gets back what
// it held before, and the export's files go. Where a name holds someone else's file, that file
// stays and the earlier file goes beside it under a visible name. Each step can be taken again
// after a kill in the middle. Whether every step was taken.
bool settlePlacement(const PlacementRecord& record, SettleReport& report) {
    std::set<fs::path> folders;
    for (const PlacementEntry& entry : record.entries) folders.insert(entry.destination.parent_path());
    const bool contentOnly = !record.entries.empty() && record.entries.front().contentOnly;
    for (const fs::path& folder : folders) {
        // A folder out of reach (a drive not mounted, a folder moved or deleted) waits for a later
        // start; so does one whose path now leads to another folder, made after the kill. A disk
        // that renumbers its files after a remount may renumber its folders too: there a folder
        // holding a file the placement kept or marked is it.
        const std::optional<FolderIdentity> found = folderIdentity(folder);
        if (!found) {
            report.notice(waitingLine(record, folder, "that folder cannot be reached now"));
            return false;
        }
        const auto holdsAFileOfIt = [&record] {
            return std::any_of(record.entries.begin(), record.entries.end(), [](const PlacementEntry& entry) {
                return (!entry.kept.empty() && fileIdentity(entry.kept)) || holdsPlacedFile(entry.destination, entry) ||
                       holdsPlacedFile(entry.staged, entry);
            });
        };
        if (record.folder && !isSameFolder(*record.folder, *found) && !(contentOnly && holdsAFileOfIt())) {
            report.notice(waitingLine(record, folder,
                                      "the folder now at that path is another one (the one it placed into was moved "
                                      "or replaced)",
                                      "the folder it placed into"));
            return false;
        }
    }
    bool committed = record.committed;
    if (record.form == 1) {
        // The older host removed kept files only once every name had its new file.
        bool allPlaced = true;
        for (const PlacementEntry& entry : record.entries) {
            const bool placed = holdsPlacedFile(entry.destination, entry);
            allPlaced = allPlaced && placed;
            if (placed && !entry.kept.empty() && !fileIdentity(entry.kept)) committed = true;
        }
        committed = committed || allPlaced;
    }
    // The first step that could not be taken: the record waits, and says why.
    int failure = 0;
    const auto fail = [&failure](int code) {
        if (failure == 0) failure = code != 0 ? code : EIO;
    };
    const auto remove = [&fail](const fs::path& path) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno);
    };
    const auto besideIt = [&](const PlacementEntry& entry, const char* why) {
        if (const std::optional<fs::path> beside = keepBeside(entry.kept, entry.destination))
            report.notice(entry.destination.string() + " " + why +
                          "; your earlier file of that name is kept beside it as " + beside->string() + ".");
        else fail(errno);
    };
    for (const PlacementEntry& entry : record.entries) {
        const auto kept = entry.kept.empty() ? std::nullopt : fileIdentity(entry.kept);
        const auto at = fileIdentity(entry.destination);
        if (kept && at == kept) {
            // Still at its name too (a second link): the name never changed.
            remove(entry.kept);
        } else if (committed) {
            if (kept) {
                if (holdsPlacedFile(entry.destination, entry)) remove(entry.kept);
                else if (at) besideIt(entry, "holds a file this export did not write");
                else besideIt(entry, "no longer holds the stem this export wrote");
            }
        } else if (kept) {
            if (at && holdsPlacedFile(entry.destination, entry) && !removePlacedFile(entry.destination, entry)) {
                // Its earlier file stays kept until a later start can take the export's file away.
                fail(errno);
                continue;
            }
            if (!fileIdentity(entry.destination)) {
                const int code = renameWithoutReplacing(entry.kept, entry.destination);
                if (code == 0) report.restored.push_back(entry.destination);
                else if (code == EEXIST) besideIt(entry, "holds a file this export did not write");
                else fail(code);
            } else {
                besideIt(entry, "holds a file this export did not write");
            }
        } else if (entry.kept.empty()) {
            // No earlier file: the name goes back to holding nothing. Where the earlier file is
            // gone from its kept name, the new one stays rather than the name losing both.
            if (!removePlacedFile(entry.destination, entry)) fail(errno);
        }
        if (holdsPlacedFile(entry.staged, entry)) remove(entry.staged);
    }
    for (const fs::path& folder : folders) syncFolder(folder);
    if (failure != 0)
        report.notice(waitingLine(record, *folders.begin(),
                                  "a step could not be taken in that folder (" +
                                      std::error_code(failure, std::generic_category()).message() + ")"));
    return failure == 0;
}

std::function<void(std::size_t)>& placementStepHook() {
    static std::function<void(std::size_t)> hook;
    return hook;
}

bool& placementWithoutLinks() {
    static bool without = false;
    return without;
}

bool& placementWithoutAttributes() {
    static bool without = false;
    return without;
}

// Whether the disk of `folder` may give its files new inode numbers after a remount: FAT, exFAT,
// FUSE mounts (exfat-fuse, ntfs-3g) and SMB shares.
bool renumbersFiles(const fs::path& folder) {
    if (placementWithoutLinks()) return true;
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return false;
    switch (static_cast<std::uint32_t>(info.f_type)) {
        case 0x4d44u:      // FAT
        case 0x2011bab0u:  // exFAT
        case 0x65735546u:  // FUSE
        case 0xff534d42u:  // CIFS
        case 0xfe534d42u:  // SMB2
            return true;
        default: return false;
    }
}

}  // namespace

bool placementMarksWithoutAttributes() { return placementWithoutAttributes(); }

std::optional<fs::path> moveBeside(const fs::path& from, const fs::path& destination, const std::string& word) {
    const std::string stem = destination.stem().string();
    const std::string extension = destination.extension().string();
    for (int n = 1; n < 1000; ++n) {
        const std::string label = n == 1 ? " (" + word + ")" : " (" + word + " " + std::to_string(n) + ")";
        const fs::path beside = destination.parent_path() / (stem + label + extension);
        const int code = renameWithoutReplacing(from, beside);
        if (code == 0) return beside;
        if (code != EEXIST) {
            errno = code;
            return std::nullopt;
        }
    }
    errno = EEXIST;
    return std::nullopt;
}

void placeAll(const std::vector<std::unique_ptr<StagedWAV>>& files, const PlacementFolderLock* held) {
    if (files.empty()) return;
    const fs::path folder = files.front()->destination().parent_path();
    std::optional<PlacementFolderLock> ownLock;
    if (!held) ownLock.emplace(folder);
    std::size_t step = 0;
    const auto nextStep = [&step] {
        if (const auto& hook = placementStepHook()) hook(step);
        ++step;
    };
    PlacementRecord record;
    record.folder = folderIdentity(folder);
    std::vector<PlacementEntry>& entries = record.entries;
    const bool contentOnly = renumbersFiles(folder);
    for (const std::unique_ptr<StagedWAV>& file : files) {
        if (!file->identified()) file->identify();
        PlacementEntry& entry = entries.emplace_back();
        entry.destination = file->destination();
        entry.staged = file->stagingName();
        struct stat info {};
        if (::fstat(file->fd(), &info) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
        entry.device = info.st_dev;
        entry.inode = info.st_ino;
        entry.size = file->size();
        entry.modified = file->modified();
        entry.mark = file->mark();
        entry.contentOnly = contentOnly;
        struct stat found {};
        // A folder in the way is not replaced: its placement fails below.
        if (::lstat(entry.destination.c_str(), &found) == 0 && !S_ISDIR(found.st_mode)) {
            // Taken while the export rendered, by a file it may not replace: no name changes.
            if (!file->mayReplace()) file->placeBeside();
            const auto name = keptExportName(entry.destination.filename().string());
            if (!name)
                throw std::system_error(ENAMETOOLONG, std::generic_category(), "keep " + entry.destination.string());
            entry.kept = entry.destination.parent_path() / *name;
            // A replaced file keeps who may read it.
            if (S_ISREG(found.st_mode)) ::fchmod(file->fd(), found.st_mode & 07777);
        }
    }
    // Written and synced before the first name changes: whatever moment the host dies in, the next
    // start finds every name as it was or every name with its new file.
    nextStep();
    const fs::path note = placementNotesFolder() / UUID::random().string();
    const FileDescriptor recordFile = writePlacementRecord(note, placementRecordText(record));
    // Held while kept, so that another host's start leaves the kept files be; another program's
    // lock is never waited for.
    std::vector<FileDescriptor> holds;
    try {
        for (size_t i = 0; i < files.size(); ++i) {
            const PlacementEntry& entry = entries[i];
            if (!entry.kept.empty()) {
                nextStep();
                FileDescriptor& hold = holds.emplace_back(
                    ::open(entry.destination.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (hold.fd >= 0) holdExportFile(hold.fd);
                // A second link keeps the name taken until the new file replaces it; where the
                // folder cannot hold one, the file itself moves aside.
                if (placementWithoutLinks() || ::link(entry.destination.c_str(), entry.kept.c_str()) != 0)
                    fs::rename(entry.destination, entry.kept);
            }
            nextStep();
            files[i]->place();
        }
        std::set<fs::path> folders;
        for (const PlacementEntry& entry : entries) folders.insert(entry.destination.parent_path());
        for (const fs::path& each : folders) syncFolder(each);
        nextStep();
        commitPlacementRecord(recordFile, note);
    } catch (...) {
        // What cannot be taken back now stays noted for the next start.
        SettleReport report;
        report.say = [](const std::string& line) { Logger::warn("[AgentExport] " + line); };
        if (settlePlacement(record, report)) {
            std::error_code ignored;
            fs::remove(note, ignored);
        }
        throw;
    }
    record.committed = true;
    // Every name has its new file: from here on a start completes the placement. A name that no
    // longer holds it (another program wrote there meanwhile) keeps its earlier file beside it.
    std::vector<fs::path> replaced;
    for (size_t i = 0; i < files.size(); ++i) {
        const PlacementEntry& entry = entries[i];
        const bool ours = fileIdentity(entry.destination) == std::pair(entry.device, entry.inode);
        if (!ours) replaced.push_back(entry.destination);
        if (entry.kept.empty()) continue;
        nextStep();
        if (ours) ::unlink(entry.kept.c_str());
        else if (const auto beside = keepBeside(entry.kept, entry.destination))
            Logger::warn("[AgentExport] " + entry.destination.string() +
                         " was replaced while the stems were placed; the earlier file is kept beside it as " +
                         beside->string());
    }
    nextStep();
    syncFolder(folder);
    std::error_code ignored;
    fs::remove(note, ignored);
    syncFolder(note.parent_path());
    if (!replaced.empty())
        throw std::system_error(EBUSY, std::generic_category(),
                                "another program replaced " + replaced.front().string() + " while it was placed");
}

void setPlacementStepHookForTesting(std::function<void(std::size_t step)> hook, bool withoutLinks,
                                    bool withoutAttributes) {
    placementStepHook() = std::move(hook);
    placementWithoutLinks() = withoutLinks;
    placementWithoutAttributes() = withoutAttributes;
}

std::size_t restoreKeptFilesOfKilledPlacements(const std::function<void(const std::string&)>& say) {
    std::size_t restoredCount = 0;
    // The user's files that records still waiting keep aside.
    std::vector<fs::path> waitingKept;
    const auto waits = [&waitingKept](const PlacementRecord& record) {
        for (const PlacementEntry& entry : record.entries)
            if (!entry.kept.empty()) waitingKept.push_back(entry.kept);
    };
    SettleReport report;
    report.say = [&say](const std::string& line) {
        Logger::warn("[AgentExport] " + line);
        if (say) say(line);
    };
    std::error_code error;
    const fs::path notes = placementNotesFolder();
    for (fs::directory_iterator it(notes, error), end; !error && it != end; it.increment(error)) {
        const fs::path path = it->path();
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.fd < 0) continue;
        const bool recordHeld = ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0;
        if (atomicWriteTarget(path.filename().string())) {
            // A record whose write was cut off: nothing was placed after it. One being written is
            // its placement's.
            if (!recordHeld) ::unlink(path.c_str());
            continue;
        }
        std::string text;
        try {
            text = readFile(path, 1 << 24);
        } catch (const std::exception&) {
            continue;
        }
        const std::optional<PlacementRecord> record = parsePlacementRecord(text);
        if (recordHeld) {
            // A placement under way in another process holds its record; so may another program,
            // which is never waited for.
            if (record && !record->entries.empty()) {
                waits(*record);
                report.notice(waitingLine(*record, record->entries.front().destination.parent_path(),
                                          "another program holds its record " + path.string()));
            }
            continue;
        }
        bool settled = true;
        if (record) {
            // Another placement into the same folder, by whichever host, finishes first; so the
            // record waits while any program holds that folder's lock.
            std::set<fs::path> folders;
            for (const PlacementEntry& entry : record->entries) folders.insert(entry.destination.parent_path());
            std::vector<FileDescriptor> locks;
            std::optional<fs::path> locked;
            for (const fs::path& folder : folders) {
                std::optional<FileDescriptor> lock = tryPlacementFolderLock(folder);
                if (!lock) {
                    locked = folder;
                    break;
                }
                locks.push_back(std::move(*lock));
            }
            if (locked) {
                report.notice(waitingLine(*record, *locked, "another program holds that folder's lock now"));
                settled = false;
            } else {
                report.restored.clear();
                settled = settlePlacement(*record, report);
                for (const fs::path& file : report.restored)
                    Logger::info("[AgentExport] 导出中断，已放回被替换的文件：" + file.string());
                restoredCount += report.restored.size();
            }
            if (!settled) waits(*record);
        } else if (startsAsPlacementRecord(text)) {
            Logger::warn("[AgentExport] 无法读取导出放置的记录: " + path.string());
            continue;
        } else {
            // An older host's note: the folders where it kept a user's file aside.
            for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
                const fs::path folder = text.substr(start, end - start);
                for (const std::string& name : restoreKeptExports(folder)) {
                    Logger::info("[AgentExport] 导出中断，已放回被替换的文件：" + (folder / name).string());
                    ++restoredCount;
                }
                // A file a living export still holds, or a folder out of reach, waits for a later start.
                if (mayHoldKeptExports(folder)) settled = false;
            }
        }
        std::error_code ignored;
        if (settled) fs::remove(path, ignored);
    }
    syncFolder(notes);
    holdKeptFilesOfWaitingRecords(waitingKept);
    return restoredCount;
}

}  // namespace qarn::agent_export_detail
