#include "agent/executor/AgentPlacement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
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

bool& placementDiskKeepsOneTime() {
    static bool one = false;
    return one;
}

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

// A file's last change as its disk keeps it, in nanoseconds since the epoch: its change time, which
// no copy carries and no program sets (the stand-in for a disk that keeps one time for both gives
// its modification time, as FAT does).
std::uint64_t changeNanoseconds(const struct stat& info) {
    if (placementDiskKeepsOneTime()) return modifiedNanoseconds(info);
    return static_cast<std::uint64_t>(info.st_ctim.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(info.st_ctim.tv_nsec);
}

// Whether the time `found`, as a disk gives it back, is `recorded` at the disk's resolution: a disk
// that keeps times more coarsely than the kernel gave them (FAT two seconds, exFAT ten
// milliseconds, an SMB server a tenth of a microsecond) cuts them off when the file is read anew.
bool sameTime(std::uint64_t found, std::uint64_t recorded) {
    if (found == recorded) return true;
    for (const std::uint64_t unit : {2000000000ull, 1000000000ull, 10000000ull, 1000000ull, 1000ull, 100ull})
        if (found % unit == 0) return found == recorded - recorded % unit;
    return false;
}

// Disk kinds by statfs's magic number.
constexpr std::uint32_t fatDisk = 0x4d44u, exfatDisk = 0x2011bab0u, fuseDisk = 0x65735546u, cifsDisk = 0xff534d42u,
                        smb2Disk = 0xfe534d42u;

// The kind of disk `folder` is on; none where statfs cannot tell.
std::optional<std::uint32_t> diskKind(const fs::path& folder) {
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(info.f_type);
}

// Whether the disk of `folder` keeps a change time of its own: not FAT nor exFAT, which give the
// modification time for it, nor a FUSE mount, which may be either (exfat-fuse).
bool keepsItsOwnChangeTime(const fs::path& folder) {
    if (placementDiskKeepsOneTime()) return false;
    const auto kind = diskKind(folder);
    return kind && *kind != fatDisk && *kind != exfatDisk && *kind != fuseDisk;
}

// Whether a name holds the export's file: yes, no, or that its disk cannot tell.
enum class Placed { no, yes, unsure };

// What a start knows of the folder a record's files are in.
struct FolderLook {
    // It is seen in the mount the files were placed in: where the disk numbers its files anew at
    // each mount, a file's number tells it only then.
    bool sameMount = false;
    // Its disk keeps a change time of its own, which no copy carries and no program sets; FAT and
    // exFAT give the modification time for it, and a FUSE mount may be one of them.
    bool ownChangeTime = true;
};

// Whether the file at `path` is the export's file `entry` names: it carries the placement's mark,
// with the same size and last modification, so a file written over in place is no longer it.
// Another export of the same song writes the same bytes, maybe into the inode this one's file
// freed; only the mark tells the files apart. At the name it was placed at (`atItsName`), the
// change time noted once it had that name tells it from a copy written into it again or put back
// with its times and attributes (the mark among them), and from an edit whose time was set back.
// Where the disk keeps its numbers, the same device and inode too. Where it numbers files anew at
// each mount, the modification time counts at the disk's resolution, and where its change time is
// not its own, the file's number tells it, within the mount it was placed in (`look`). Where
// neither tells it (no change time noted, one that differs on a disk that keeps none of its own
// across a remount, or a remount on a disk whose change time is its modification time), the disk
// cannot tell. Records of older hosts know a file by its inode and content.
Placed placedFileAt(const fs::path& path, const PlacementEntry& entry, bool atItsName, const FolderLook& look) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return Placed::no;
    const bool sameInode = std::pair<std::uint64_t, std::uint64_t>(info.st_dev, info.st_ino) ==
                           std::pair(entry.device, entry.inode);
    if (!entry.mark.empty()) {
        if (!entry.contentOnly && (!sameInode || modifiedNanoseconds(info) != entry.modified)) return Placed::no;
        const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (fd.fd < 0 || ::fstat(fd.fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
            static_cast<std::uint64_t>(opened.st_size) != entry.size || !carriesPlacementMark(fd.fd, entry.mark))
            return Placed::no;
        if (entry.contentOnly && !sameTime(modifiedNanoseconds(opened), entry.modified)) return Placed::no;
        if (!atItsName) return Placed::yes;
        const bool changeNoted = entry.changed != 0;
        if (!entry.contentOnly) {
            if (!changeNoted) return Placed::unsure;
            return changeNanoseconds(opened) == entry.changed ? Placed::yes : Placed::no;
        }
        if (look.ownChangeTime)
            return changeNoted && sameTime(changeNanoseconds(opened), entry.changed) ? Placed::yes : Placed::unsure;
        return look.sameMount && sameInode ? Placed::yes : Placed::unsure;
    }
    if (entry.digest.empty()) return sameInode ? Placed::yes : Placed::no;
    if (!sameInode && !entry.contentOnly) return Placed::no;
    if (static_cast<std::uint64_t>(info.st_size) != entry.size) return Placed::no;
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (fd.fd < 0 || ::fstat(fd.fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        static_cast<std::uint64_t>(opened.st_size) != entry.size)
        return Placed::no;
    return contentDigest(fd.fd) == entry.digest ? Placed::yes : Placed::no;
}

// The export's file, without a doubt. The staging name is a hidden one of the export's, which no
// user edits; a removal moves the file there, which changes its change time.
bool holdsPlacedFile(const fs::path& path, const PlacementEntry& entry, const FolderLook& look) {
    return placedFileAt(path, entry, path == entry.destination, look) == Placed::yes;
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
    // The record being settled, open for writing; -1 where it cannot be written.
    int record = -1;
    void notice(const std::string& line) const {
        if (say) say(line);
    }
};

// "<stem> (<word>)<extension>" beside `destination`, the `n`th from 1.
fs::path besideName(const fs::path& destination, const std::string& word, int n) {
    const std::string label = n == 1 ? " (" + word + ")" : " (" + word + " " + std::to_string(n) + ")";
    return destination.parent_path() / (destination.stem().string() + label + destination.extension().string());
}

// Moves the user's earlier file `kept` beside `destination` under a visible name and says so, the
// name `destination` followed by `why`. The line is noted in the record before the move and marked
// said once said, so that a start after a kill between the two says it. Whether it was moved
// (errno set otherwise).
bool keepBesideSaying(const fs::path& kept, const fs::path& destination, const std::string& why,
                      const SettleReport& report) {
    return moveBeside(kept, destination, "earlier",
                      [&](const fs::path& beside) {
                          struct stat info {};
                          // A taken name is passed over before its line is noted.
                          if (::lstat(beside.c_str(), &info) == 0) return EEXIST;
                          const std::string line = destination.string() + " " + why +
                                                   "; your earlier file of that name is kept beside it as " +
                                                   beside.string() + ".";
                          const std::optional<std::size_t> noted = notePlacementLine(report.record, kept, line);
                          const int code = renameWithoutReplacing(kept, beside);
                          if (code == 0) report.notice(line);
                          if (noted) markPlacementLineSaid(report.record, *noted);
                          return code;
                      })
        .has_value();
}

// Says the lines of `record` that a kill kept from being said: those whose file has moved.
void sayLinesLeft(const PlacementRecord& record, const SettleReport& report) {
    for (const PlacementLine& line : record.lines) {
        if (line.said) continue;
        struct stat info {};
        if (::lstat(line.from.c_str(), &info) != 0 && errno == ENOENT) report.notice(line.text);
        if (report.record >= 0) markPlacementLineSaid(report.record, line.stateOffset);
    }
}

// Whether anything is at `path` (what cannot be looked at counts as there).
bool somethingAt(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// The hidden files a record names in `folder`, by name: the user's earlier files it keeps, and the
// export's stems it had not placed yet. `there`: only those at their names now, as the folder at
// that path holds them (the stems are then named too); otherwise every kept file.
struct HiddenFiles {
    std::string kept;
    std::string staged;
    bool empty() const { return kept.empty() && staged.empty(); }
};
HiddenFiles hiddenFilesOf(const PlacementRecord& record, const fs::path& folder, bool there) {
    HiddenFiles hidden;
    const auto add = [](std::string& list, const fs::path& file) {
        list += (list.empty() ? "" : ", ") + file.filename().string();
    };
    for (const PlacementEntry& entry : record.entries) {
        if (entry.destination.parent_path() != folder) continue;
        if (!entry.kept.empty() && (!there || somethingAt(entry.kept))) add(hidden.kept, entry.kept);
        if (there && somethingAt(entry.staged)) add(hidden.staged, entry.staged);
    }
    return hidden;
}

// The line of a placement that waits, for `why`, with the hidden files it left in `folder`: the
// kept ones said to be in `keptWhere`; those at their names now where `there`. `then` ends it.
std::string waitingLine(const PlacementRecord& record, const fs::path& folder, const std::string& why,
                        const std::string& keptWhere = "it", bool there = true, const std::string& then = {}) {
    const HiddenFiles hidden = hiddenFilesOf(record, folder, there);
    std::string line = "An export of stems into " + folder.string() + " was cut off and waits: " + why;
    if (!hidden.kept.empty()) line += "; your earlier files are kept in " + keptWhere + " as " + hidden.kept;
    if (!hidden.staged.empty()) line += "; the stems it had not placed are hidden in it as " + hidden.staged;
    return line + (then.empty() ? "" : "; " + then) + ".";
}

// Removes the export's file at `path` when it is the one `entry` names: moved to its staging name
// first, so that a file the user puts there meanwhile is never the one removed. Whether the
// name holds nothing of the export's any more.
bool removePlacedFile(const fs::path& path, const PlacementEntry& entry, const FolderLook& look) {
    const auto before = fileIdentity(path);
    if (!before) return true;
    if (!holdsPlacedFile(path, entry, look)) return true;
    // The name the record gave the file before it was placed: a start after a kill here removes it.
    const fs::path& aside = entry.staged;
    if (holdsPlacedFile(aside, entry, look)) ::unlink(aside.c_str());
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
bool settlePlacement(const PlacementRecord& record, SettleReport& report, bool byItsPlacement = false) {
    std::set<fs::path> folders;
    for (const PlacementEntry& entry : record.entries) folders.insert(entry.destination.parent_path());
    const bool contentOnly = !record.entries.empty() && record.entries.front().contentOnly;
    std::map<fs::path, FolderLook> looks;
    // Folders whose record lets go: nothing in them is touched.
    std::set<fs::path> letGo;
    for (const fs::path& folder : folders) {
        // A folder out of reach (a drive not mounted, a folder moved or deleted) waits for a later
        // start; so does one whose path now leads to another folder, made after the kill. A disk
        // that renumbers its files at each mount renumbers its folders too: after a remount only
        // the folder's birth time shows it is the same one, and where the disk keeps none, nothing
        // does (a file of the placement in it may be a copy). Such a record lets go once none of
        // the files it hid is left there, the user having put them back or deleted them.
        const std::optional<FolderIdentity> found = folderIdentity(folder);
        if (!found) {
            report.notice(waitingLine(record, folder, "that folder cannot be reached now", "it", false));
            return false;
        }
        FolderLook& look = looks[folder];
        look.ownChangeTime = keepsItsOwnChangeTime(folder);
        if (!record.folder) continue;
        // The placement taking itself back holds the folder open, in the mount it placed in.
        look.sameMount = byItsPlacement || sameMount(*record.folder, *found);
        const FolderMatch match = matchFolder(*record.folder, *found, contentOnly, look.sameMount);
        if (match == FolderMatch::same) continue;
        if (match == FolderMatch::other) {
            report.notice(waitingLine(record, folder,
                                      "the folder now at that path is another one (the one it placed into was "
                                      "moved or replaced)",
                                      "the folder it placed into", false));
            return false;
        }
        const std::string unprovable =
            "the folder now at that path cannot be shown to be the one it placed into (its disk numbers folders "
            "anew at each mount, or once forgotten, and keeps no birth times)";
        if (!hiddenFilesOf(record, folder, true).empty()) {
            report.notice(waitingLine(record, folder, unprovable + ", so it may have been moved or replaced", "it",
                                      true,
                                      "once none of these files is left there (put back under its name or "
                                      "deleted), the record lets go"));
            return false;
        }
        const HiddenFiles kept = hiddenFilesOf(record, folder, false);
        report.notice("An export of stems into " + folder.string() + " was cut off: " + unprovable +
                      ", and none of the files it hid is left in it, so its record lets go and changes nothing there" +
                      (kept.kept.empty() ? std::string(".")
                                         : "; had the folder it placed into been moved, the earlier files it kept "
                                           "aside may be in that one as " +
                                               kept.kept + "."));
        letGo.insert(folder);
    }
    bool committed = record.committed;
    if (record.form == 1) {
        // The older host removed kept files only once every name had its new file.
        bool allPlaced = true;
        for (const PlacementEntry& entry : record.entries) {
            const bool placed = holdsPlacedFile(entry.destination, entry, looks[entry.destination.parent_path()]);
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
        if (!keepBesideSaying(entry.kept, entry.destination, why, report)) fail(errno);
    };
    // A name whose file the disk cannot tell from the export's: it stays, and so does the earlier
    // file, beside it.
    constexpr const char* mayBeChanged =
        "may have been changed since this export placed it, which its disk cannot tell, so it stays";
    for (const PlacementEntry& entry : record.entries) {
        const fs::path folder = entry.destination.parent_path();
        if (letGo.count(folder) != 0) continue;
        const FolderLook& look = looks[folder];
        const auto kept = entry.kept.empty() ? std::nullopt : fileIdentity(entry.kept);
        const auto at = fileIdentity(entry.destination);
        // Read only where a branch asks: an older record's look reads the whole file.
        std::optional<Placed> looked;
        const auto placed = [&] {
            if (!looked) looked = at ? placedFileAt(entry.destination, entry, true, look) : Placed::no;
            return *looked;
        };
        if (kept && at == kept) {
            // Still at its name too (a second link): the name never changed.
            remove(entry.kept);
        } else if (committed) {
            if (kept) {
                if (placed() == Placed::yes) remove(entry.kept);
                else if (placed() == Placed::unsure) besideIt(entry, mayBeChanged);
                else if (at) besideIt(entry, "holds a file this export did not write");
                else besideIt(entry, "no longer holds the stem this export wrote");
            }
        } else if (placed() == Placed::unsure) {
            if (kept) besideIt(entry, mayBeChanged);
            else report.notice(entry.destination.string() + " " + mayBeChanged + ".");
        } else if (kept) {
            if (placed() == Placed::yes && !removePlacedFile(entry.destination, entry, look)) {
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
            if (!removePlacedFile(entry.destination, entry, look)) fail(errno);
        }
        if (holdsPlacedFile(entry.staged, entry, look)) remove(entry.staged);
    }
    for (const fs::path& folder : folders) syncFolder(folder);
    if (failure != 0)
        report.notice(waitingLine(record, *folders.begin(),
                                  "a step could not be taken in that folder (" +
                                      std::error_code(failure, std::generic_category()).message() + ")"));
    return failure == 0;
}

// Whether the disk of `folder` may give its files new inode numbers at each mount (and, within
// one, once the kernel forgot them): FAT, exFAT, FUSE mounts (exfat-fuse, ntfs-3g) and SMB shares.
bool renumbersFiles(const fs::path& folder) {
    if (placementWithoutLinks()) return true;
    const auto kind = diskKind(folder);
    return kind &&
           (*kind == fatDisk || *kind == exfatDisk || *kind == fuseDisk || *kind == cifsDisk || *kind == smb2Disk);
}

}  // namespace

bool placementMarksWithoutAttributes() { return placementWithoutAttributes(); }

std::optional<fs::path> moveBeside(const fs::path& from, const fs::path& destination, const std::string& word,
                                   const std::function<int(const fs::path& beside)>& move) {
    for (int n = 1; n < 1000; ++n) {
        const fs::path beside = besideName(destination, word, n);
        const int code = move ? move(beside) : renameWithoutReplacing(from, beside);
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
    std::vector<std::size_t> changeOffsets;
    const FileDescriptor recordFile = writePlacementRecord(note, placementRecordText(record, &changeOffsets));
    // What settling says here goes to the log, noted in the record until said.
    SettleReport report;
    report.say = [](const std::string& line) { Logger::warn("[AgentExport] " + line); };
    report.record = recordFile.fd;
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
            // Its last change, now that it has its name: what a start knows it by where the disk
            // renumbers files.
            struct stat placed {};
            if (::fstat(files[i]->fd(), &placed) == 0) {
                entries[i].changed = changeNanoseconds(placed);
                notePlacedChange(recordFile, changeOffsets[i], entries[i].changed);
            }
        }
        std::set<fs::path> folders;
        for (const PlacementEntry& entry : entries) folders.insert(entry.destination.parent_path());
        for (const fs::path& each : folders) syncFolder(each);
        nextStep();
        commitPlacementRecord(recordFile, note);
    } catch (...) {
        // What cannot be taken back now stays noted for the next start.
        if (settlePlacement(record, report, true)) {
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
        else
            keepBesideSaying(entry.kept, entry.destination,
                             "was replaced by another program while the stems were placed", report);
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

void setPlacementDiskKeepsOneTimeForTesting(bool one) { placementDiskKeepsOneTime() = one; }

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
        // Open for writing where it can be, so that the lines it is to say stay noted until said.
        int opened = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const bool writable = opened >= 0;
        if (!writable) opened = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const FileDescriptor fd(opened);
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
                report.record = writable ? fd.fd : -1;
                sayLinesLeft(*record, report);
                settled = settlePlacement(*record, report);
                report.record = -1;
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
