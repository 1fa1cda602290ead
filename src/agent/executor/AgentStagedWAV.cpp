#include "agent/executor/AgentStagedWAV.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "agent/executor/AgentExportSupport.h"
#include "agent/executor/AgentPlacementMark.h"
#include "foundation/AppPaths.h"
#include "foundation/AudioFileFace.h"
#include "foundation/Logger.h"
#include "foundation/PCMSampleBuffer.h"
#include "foundation/WAVFileStream.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "platform/NetworkError.h"
#include "platform/SHA256.h"
#include "platform/Thread.h"
#include "platform/UUID.h"

namespace qarn::agent_export_detail {

namespace fs = std::filesystem;

namespace {

// Frames written at a time (so a cancellation is heard within one piece), and how many are
// written before the kernel is asked to start putting them on the disk, so the sync at the end
// finds little left to do.
constexpr std::size_t stagedPieceFrames = std::size_t{1} << 16;
constexpr std::size_t stagedFlushFrames = std::size_t{1} << 18;

std::function<void(const fs::path&, const CancellationToken&)>& finalWriteHook() {
    static std::function<void(const fs::path&, const CancellationToken&)> hook;
    return hook;
}

// What exports under way hold in folders: files with a name of their own and folders they made.
// Never destroyed: a write thread may still use it while the process exits.
struct UnfinishedExports {
    std::mutex mutex;
    std::set<fs::path> files;
    std::multiset<fs::path> folders;
    bool discarded = false;
};

UnfinishedExports& unfinishedExports() {
    static auto* exports = new UnfinishedExports;
    return *exports;
}

// Creates `file` for writing, known to the exit's clean-up before anything can be written to it.
int createNamedFile(const fs::path& file, const fs::path& destination) {
    UnfinishedExports& exports = unfinishedExports();
    std::lock_guard lock(exports.mutex);
    if (exports.discarded) throw CancelledError();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + destination.string());
    // Held, so that the start of another host sweeping this folder leaves it (where the file
    // system has locks); one that swept it before the hold left it without a name.
    holdExportFile(fd);
    struct stat info {};
    const int code = ::fstat(fd, &info) != 0 ? errno : info.st_nlink == 0 ? ENOENT : 0;
    if (code != 0) {
        ::close(fd);
        throw std::system_error(code, std::generic_category(), "open " + destination.string());
    }
    exports.files.insert(file);
    return fd;
}

void forgetNamedFile(const fs::path& file, bool remove) {
    UnfinishedExports& exports = unfinishedExports();
    std::lock_guard lock(exports.mutex);
    exports.files.erase(file);
    if (remove) ::unlink(file.c_str());
}

// Where placements keep their records: one file each, while it runs and after a kill, until a
// start has settled what it left.
fs::path placementNotesFolder() { return AppPaths::appSupportRoot() / ".qarn-placing"; }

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

// What a placement's record says of one file: its destination, where the user's file of that
// name is kept while the placement runs (empty when there was none), the name the export's file
// carries before it takes the destination's, and that file's identity: device and inode, and
// its size with (in the second form) its SHA-256 digest, or (from the third on) its mark and last
// change.
struct PlacementEntry {
    fs::path destination;
    fs::path kept;
    fs::path staged;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::string digest;
    std::uint64_t modified = 0;
    std::string mark;
    // Its disk numbers files anew after a remount (vfat, exFAT): only the content tells it.
    bool contentOnly = false;
};

struct PlacementRecord {
    // 1: written by an older host, without a commit mark nor content identity; 2: without marks.
    int form = 3;
    bool committed = false;
    // The folder placed into (from the third form on).
    std::optional<FolderIdentity> folder;
    std::vector<PlacementEntry> entries;
};

// The first field of a placement's record; an older host's note of folders has none. The second
// form's next field is its state, one byte rewritten in place at the commit, so that the record
// stays the file its placement holds locked; then how its files are known ("inode" and content,
// or "content" alone where the disk's inode numbers change). The third form then names the folder:
// its device, inode and birth time.
constexpr std::string_view placementRecordHeader = "qarn-placement 1";
constexpr std::string_view placementRecordHeader2 = "qarn-placement 2";
constexpr std::string_view placementRecordHeader3 = "qarn-placement 3";
constexpr char placementPlacing = '0';
constexpr char placementCommitted = '1';
constexpr std::size_t placementStateOffset = placementRecordHeader2.size() + 1;
constexpr std::string_view knownByInode = "inode";
constexpr std::string_view knownByContent = "content";

// Fields ended by NUL: a path may hold any byte but that one.
std::string placementRecord(const PlacementRecord& record) {
    const std::vector<PlacementEntry>& entries = record.entries;
    std::string text(placementRecordHeader3);
    text += '\0';
    text += placementPlacing;
    text += '\0';
    text += !entries.empty() && entries.front().contentOnly ? knownByContent : knownByInode;
    text += '\0';
    const FolderIdentity folder = record.folder.value_or(FolderIdentity{});
    for (const std::uint64_t number : {folder.device, folder.inode, folder.birth})
        text += std::to_string(number) + '\0';
    for (const PlacementEntry& entry : entries)
        for (const std::string& field :
             {entry.destination.string(), entry.kept.string(), entry.staged.string(), std::to_string(entry.device),
              std::to_string(entry.inode), std::to_string(entry.size), std::to_string(entry.modified), entry.mark})
            text += field + '\0';
    return text;
}

std::optional<std::uint64_t> recordNumber(const std::string& text) {
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0) return std::nullopt;
    return value;
}

bool isDigest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A placement's record; nothing when it is not one (an older host's note, or a damaged file).
std::optional<PlacementRecord> parsePlacementRecord(const std::string& text) {
    std::vector<std::string> fields;
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        fields.push_back(text.substr(start, end - start));
    if (fields.empty()) return std::nullopt;
    PlacementRecord record;
    size_t first = 1;
    size_t width = 5;
    if (fields.front() == placementRecordHeader) {
        record.form = 1;
    } else if ((fields.front() == placementRecordHeader2 || fields.front() == placementRecordHeader3) &&
               fields.size() >= 3 && fields[1].size() == 1 &&
               (fields[1][0] == placementPlacing || fields[1][0] == placementCommitted) &&
               (fields[2] == knownByInode || fields[2] == knownByContent)) {
        record.committed = fields[1][0] == placementCommitted;
        record.form = fields.front() == placementRecordHeader3 ? 3 : 2;
        first = 3;
        width = 7;
        if (record.form == 3) {
            if (fields.size() < 6) return std::nullopt;
            const std::optional<std::uint64_t> device = recordNumber(fields[3]);
            const std::optional<std::uint64_t> inode = recordNumber(fields[4]);
            const std::optional<std::uint64_t> birth = recordNumber(fields[5]);
            if (!device || !inode || !birth) return std::nullopt;
            // A folder that could not be looked at when placed into is known by its path alone.
            if (*inode != 0) record.folder = FolderIdentity{*device, *inode, *birth};
            first = 6;
            width = 8;
        }
    } else {
        return std::nullopt;
    }
    if ((fields.size() - first) % width != 0) return std::nullopt;
    for (size_t i = first; i < fields.size(); i += width) {
        const std::optional<std::uint64_t> device = recordNumber(fields[i + 3]);
        const std::optional<std::uint64_t> inode = recordNumber(fields[i + 4]);
        if (fields[i].empty() || fields[i + 2].empty() || !device || !inode) return std::nullopt;
        PlacementEntry entry;
        entry.destination = fields[i];
        entry.kept = fields[i + 1];
        entry.staged = fields[i + 2];
        entry.device = *device;
        entry.inode = *inode;
        if (record.form == 2) {
            const std::optional<std::uint64_t> size = recordNumber(fields[i + 5]);
            if (!size || !isDigest(fields[i + 6])) return std::nullopt;
            entry.size = *size;
            entry.digest = fields[i + 6];
            entry.contentOnly = fields[2] == knownByContent;
        } else if (record.form == 3) {
            const std::optional<std::uint64_t> size = recordNumber(fields[i + 5]);
            const std::optional<std::uint64_t> modified = recordNumber(fields[i + 6]);
            if (!size || !modified || fields[i + 7].empty()) return std::nullopt;
            entry.size = *size;
            entry.modified = *modified;
            entry.mark = fields[i + 7];
            entry.contentOnly = fields[2] == knownByContent;
        }
        record.entries.push_back(std::move(entry));
    }
    return record;
}

// Writes `text` as the record `note`, synced with its folder before anything is placed, and holds
// it locked while the placement runs, so that a start of another host in the same application-
// support folder leaves it be. Throws the file system's error.
FileDescriptor writePlacementRecord(const fs::path& note, const std::string& text) {
    const fs::path folder = note.parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    std::string temporary = (folder / (temporaryFileStem(note.filename().string()) + "XXXXXX")).string();
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.fd < 0) throw PlacementRecordError(errno, folder);
    int code = 0;
    if (::fchmod(fd.fd, 0600) != 0 || !writeAll(fd.fd, text) || fsyncRetrying(fd.fd) != 0) code = errno;
    if (code == 0 && ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) code = errno;
    if (code == 0 && ::rename(temporary.c_str(), note.c_str()) != 0) code = errno;
    if (code != 0) {
        ::unlink(temporary.c_str());
        throw PlacementRecordError(code, folder);
    }
    syncFolder(folder);
    return fd;
}

// The commit: from the moment this byte is on the disk, a start keeps the placed files.
void commitPlacementRecord(const FileDescriptor& record, const fs::path& note) {
    const char state = placementCommitted;
    if (!writeAllAt(record.fd, &state, 1, placementStateOffset) || fsyncRetrying(record.fd) != 0)
        throw std::system_error(errno, std::generic_category(), "write " + note.string());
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

std::uint64_t modifiedNanoseconds(const struct stat& info) {
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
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

// A visible name beside `destination`: "<stem> (<word>)<extension>", numbered when taken. Moves
// `from` there without replacing anything; the name it got, or nothing.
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

std::function<void()>& placementLockWaitHook() {
    static std::function<void()> hook;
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

void throwIfCancelled(const CancellationToken& cancellation) {
    if (cancellation.isCancelled()) throw CancelledError();
}

void syncDescriptor(int fd) {
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
}

}  // namespace

void setFinalWriteHookForTesting(std::function<void(const fs::path&, const CancellationToken&)> hook) {
    finalWriteHook() = std::move(hook);
}

void callFinalWriteHook(const fs::path& destination, const CancellationToken& cancellation) {
    if (const auto& hook = finalWriteHook()) hook(destination, cancellation);
}

std::unique_ptr<StagedWAV> StagedWAV::create(const fs::path& destination) {
    std::unique_ptr<StagedWAV> staged(new StagedWAV());
    staged->destination_ = destination;
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    // Unnamed until placed: nothing of an export that does not finish stays in the folder, even
    // when the process ends in the middle of the write.
    staged->fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (staged->fd_ < 0) {
        const fs::path named = exportTemporaryPath(destination);
        staged->fd_ = createNamedFile(named, destination);
        staged->named_ = named;
    }
    return staged;
}

StagedWAV::~StagedWAV() {
    if (fd_ >= 0) ::close(fd_);
    if (!named_.empty()) forgetNamedFile(named_, true);
}

std::unique_ptr<StagedWAV> StagedWAV::write(const PCMSampleBuffer& buffer, const fs::path& destination, int bitDepth,
                                            const CancellationToken& cancellation) {
    throwIfCancelled(cancellation);
    std::unique_ptr<StagedWAV> staged = create(destination);
    const std::size_t channels = buffer.channelCount();
    const std::size_t frames = buffer.frameCount();
    bool whole = false;
    {
        WAVFileStream stream(staged->fd_, buffer.sampleRate(), static_cast<int>(channels), bitDepth);
        std::vector<float> interleaved(std::min(frames, stagedPieceFrames) * channels);
        std::size_t unflushed = 0;
        for (std::size_t done = 0; done < frames;) {
            callFinalWriteHook(destination, cancellation);
            throwIfCancelled(cancellation);
            const std::size_t n = std::min(stagedPieceFrames, frames - done);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < channels; ++c) interleaved[i * channels + c] = buffer.channels[c][done + i];
            stream.append(interleaved.data(), n);
            done += n;
            unflushed += n;
            if (unflushed >= stagedFlushFrames) {
                unflushed = 0;
                ::sync_file_range(staged->fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
            }
        }
        if (frames == 0) callFinalWriteHook(destination, cancellation);
        throwIfCancelled(cancellation);
        stream.finish();
        whole = !stream.matchesWholeWrite();
    }
    if (whole) {
        // Samples the pieces cannot write as the whole-buffer writer does: that writer writes them
        // over the same file, reached through its descriptor, so the file gets no other name.
        AudioFileFace::writeWAV(buffer, "/proc/self/fd/" + std::to_string(staged->fd_), bitDepth);
    }
    throwIfCancelled(cancellation);
    syncDescriptor(staged->fd_);
    return staged;
}

const fs::path& StagedWAV::stagingName() {
    if (!named_.empty()) return named_;
    if (reserved_.empty()) reserved_ = exportTemporaryPath(destination_);
    return reserved_;
}

void StagedWAV::name() {
    if (!named_.empty()) return;
    const fs::path temporary = stagingName();
    holdExportFile(fd_);
    const std::string source = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
        throw std::system_error(errno, std::generic_category(), "link " + temporary.string());
    named_ = temporary;
}

void StagedWAV::place() {
    const bool unnamed = named_.empty();
    name();
    try {
        if (mayReplace_) {
            // A replaced file keeps who may read it.
            std::error_code error;
            const fs::file_status previous = fs::status(destination_, error);
            if (!error && fs::is_regular_file(previous)) fs::permissions(named_, previous.permissions(), error);
            fs::rename(named_, destination_);
        } else if (const int code = renameWithoutReplacing(named_, destination_); code == EEXIST) {
            placeBeside();
        } else if (code != 0) {
            throw std::system_error(code, std::generic_category(), "rename " + destination_.string());
        }
        if (!unnamed) forgetNamedFile(named_, false);
    } catch (...) {
        // Unnamed again (unless kept beside): nothing of it stays in the folder.
        if (unnamed && !named_.empty()) {
            std::error_code ignored;
            fs::remove(named_, ignored);
            named_.clear();
        }
        throw;
    }
    named_.clear();
}

void StagedWAV::placeBeside() {
    const bool unnamed = named_.empty();
    // Kept beside its name, it is the user's: no start takes it for the placement's own.
    if (!mark_.empty()) unmarkPlacedFile(fd_, mark_);
    name();
    const std::optional<fs::path> beside = moveBeside(named_, destination_, "export");
    if (beside) {
        if (!unnamed) forgetNamedFile(named_, false);
        named_.clear();
    } else if (unnamed) {
        std::error_code ignored;
        fs::remove(named_, ignored);
        named_.clear();
    }
    throw NameTakenError(destination_, beside.value_or(fs::path()));
}

NameTakenError::NameTakenError(fs::path destination, fs::path beside)
    : std::system_error(EEXIST, std::generic_category(), "place " + destination.string()),
      destination_(std::move(destination)), beside_(std::move(beside)) {}

MadeExportFolder::MadeExportFolder(fs::path folder) : folder_(std::move(folder)) {
    UnfinishedExports& exports = unfinishedExports();
    std::lock_guard lock(exports.mutex);
    exports.folders.insert(folder_);
}

MadeExportFolder::~MadeExportFolder() {
    if (kept_) return;
    UnfinishedExports& exports = unfinishedExports();
    std::lock_guard lock(exports.mutex);
    if (const auto it = exports.folders.find(folder_); it != exports.folders.end()) exports.folders.erase(it);
    // Only an empty folder goes: what anyone else put into it meanwhile stays.
    ::rmdir(folder_.c_str());
}

void MadeExportFolder::keep() {
    if (kept_) return;
    kept_ = true;
    UnfinishedExports& exports = unfinishedExports();
    std::lock_guard lock(exports.mutex);
    if (const auto it = exports.folders.find(folder_); it != exports.folders.end()) exports.folders.erase(it);
}

std::size_t discardUnfinishedExports() {
    UnfinishedExports& exports = unfinishedExports();
    std::lock_guard lock(exports.mutex);
    exports.discarded = true;
    std::size_t removed = 0;
    for (const fs::path& file : exports.files)
        if (::unlink(file.c_str()) == 0) ++removed;
    exports.files.clear();
    // A folder made inside another one goes first.
    for (auto it = exports.folders.rbegin(); it != exports.folders.rend(); ++it) ::rmdir(it->c_str());
    exports.folders.clear();
    return removed;
}

void StagedWAV::identify() {
    std::string mark = markPlacedFile(fd_, placementWithoutAttributes());
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
        throw std::system_error(errno, std::generic_category(), "fstat " + destination_.string());
    size_ = static_cast<std::uint64_t>(info.st_size);
    modified_ = modifiedNanoseconds(info);
    mark_ = std::move(mark);
}

namespace {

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

PlacementFolderLock::PlacementFolderLock(const fs::path& folder) : folder_(folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 || tryLockFolder(fd_)) return;
    if (const auto& hook = placementLockWaitHook()) hook();
    int r;
    do r = ::flock(fd_, LOCK_EX);
    while (r != 0 && errno == EINTR);
}

namespace {

// What every export's wait for a folder shares: the host's quit, which ends them all, and how long
// each waits.
struct PlacementLockWaits {
    std::mutex mutex;
    CancellationToken quit;
    double patience = defaultPlacementLockPatience;
};

PlacementLockWaits& placementLockWaits() {
    static auto* waits = [] {
        auto* made = new PlacementLockWaits;
        // Tests of a whole host set the wait longer than they wait themselves.
        if (const char* given = std::getenv("QARN_TEST_PLACEMENT_LOCK_PATIENCE")) {  // NOLINT(concurrency-mt-unsafe)
            char* end = nullptr;
            const double seconds = std::strtod(given, &end);
            if (end != given && *end == '\0' && seconds >= 0 && seconds < 1e9) made->patience = seconds;
        }
        return made;
    }();
    return *waits;
}

}  // namespace

PlacementFolderLock::PlacementFolderLock(const fs::path& folder, const CancellationToken& cancellation)
    : folder_(folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 || tryLockFolder(fd_)) return;
    CancellationToken quit;
    double patience = 0;
    {
        PlacementLockWaits& waits = placementLockWaits();
        std::lock_guard lock(waits.mutex);
        quit = waits.quit;
        patience = waits.patience;
    }
    if (const auto& hook = placementLockWaitHook()) hook();
    const CancellationToken ended = cancellation.child();
    const CancellationToken::Registration quitting = quit.onCancel([ended] { ended.cancel(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(patience);
    // Looked at again soon at first (another placement is over in moments), then less often.
    double pause = 0.01;
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (ended.isCancelled() || left <= 0) {
            ::close(fd_);
            fd_ = -1;
            if (ended.isCancelled()) throw CancelledError();
            throw PlacementFolderBusyError(folder, patience);
        }
        if (!ended.sleep(std::min(pause, left))) continue;
        pause = std::min(pause * 2, 0.25);
        if (tryLockFolder(fd_)) return;
    }
}

PlacementFolderLock::~PlacementFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

PlacementFolderBusyError::PlacementFolderBusyError(fs::path folder, double waited)
    : std::system_error(EWOULDBLOCK, std::generic_category(), "lock " + folder.string()), folder_(std::move(folder)),
      waited_(waited) {}

double placementLockPatience() {
    PlacementLockWaits& waits = placementLockWaits();
    std::lock_guard lock(waits.mutex);
    return waits.patience;
}

void endPlacementLockWaits() {
    CancellationToken quit;
    {
        PlacementLockWaits& waits = placementLockWaits();
        std::lock_guard lock(waits.mutex);
        quit = waits.quit;
    }
    quit.cancel();
}

bool placementLockWaitsEnded() {
    PlacementLockWaits& waits = placementLockWaits();
    std::lock_guard lock(waits.mutex);
    return waits.quit.isCancelled();
}

void setPlacementLockPatienceForTesting(double seconds) {
    PlacementLockWaits& waits = placementLockWaits();
    std::lock_guard lock(waits.mutex);
    waits.patience = seconds < 0 ? defaultPlacementLockPatience : seconds;
    waits.quit = CancellationToken();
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
    const FileDescriptor recordFile = writePlacementRecord(note, placementRecord(record));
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

PlacementRecordError::PlacementRecordError(int code, fs::path folder)
    : std::system_error(code, std::generic_category(), "write a record in " + folder.string()),
      folder_(std::move(folder)) {}

void setPlacementStepHookForTesting(std::function<void(std::size_t step)> hook, bool withoutLinks,
                                    bool withoutAttributes) {
    placementStepHook() = std::move(hook);
    placementWithoutLinks() = withoutLinks;
    placementWithoutAttributes() = withoutAttributes;
}

void setPlacementLockWaitHookForTesting(std::function<void()> hook) { placementLockWaitHook() = std::move(hook); }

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
        } else if (text.starts_with(placementRecordHeader) || text.starts_with(placementRecordHeader2) ||
                   text.starts_with(placementRecordHeader3)) {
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

void runOffMainLoop(std::function<void()> work, std::function<void(std::exception_ptr)> then) {
    struct Job {
        Thread thread;
        std::function<void()> work;
        std::function<void(std::exception_ptr)> then;
        std::exception_ptr error;
    };
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    job->then = std::move(then);
    Job* raw = job.get();
    const auto finish = [job]() mutable {
        job->thread.join();
        auto then = std::move(job->then);
        const std::exception_ptr error = job->error;
        job.reset();
        if (then) then(error);
    };
    try {
        job->thread = Thread("export-write", [raw, finish]() mutable {
            try {
                raw->work();
            } catch (...) {
                raw->error = std::current_exception();
            }
            // What the work held goes with its thread, not with the main loop.
            raw->work = nullptr;
            auto deliver = std::move(finish);
            if (!MainLoop::post(deliver)) raw->thread.detach();
        });
    } catch (...) {
        MainLoop::post([then = std::move(job->then), error = std::current_exception()] {
            if (then) then(error);
        });
    }
}

}  // namespace qarn::agent_export_detail
