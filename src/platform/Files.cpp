/*
 * Reads whole files, replaces files by way of temporary ones and clears up what interrupted writes
 * and exports left in a folder. The name functions build and recognise the names of temporary,
 * staged and kept files, and the sweeps decide by them what to touch, so a change to a builder
 * needs the same change in its recogniser. Writing runs through AtomicFileWriter, reading through
 * openRegularFile and readToEnd. Those paths report failure as FileError, whereas the sweeps pass
 * over an entry they cannot handle.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/FileBuffer.h"
#include "platform/HugePages.h"
#include "platform/UUID.h"

namespace qarn {

namespace {

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// The temporary names the system gives files it replaces: "." + target name (at most this long)
// + the marker + letters or digits (the six mkostemp puts in place of "XXXXXX"). Files named
// "." + target + "." + six such characters came from older writers.
constexpr size_t atomicTempNameKept = 200;
constexpr size_t legacyTempSuffixLength = 6;
constexpr size_t legacyConfinedSuffixLength = 8;

// mkostemp requires the six X at the very end of the pattern. For "a.txt" this gives
// ".a.txt.qarn-tmp-XXXXXX".
std::string atomicTempPattern(const std::filesystem::path& path) {
    return temporaryFileStem(path.filename().string()) + "XXXXXX";
}

// Plain ranges keep the answer independent of the locale, and a negative char simply falls outside
// them.
bool isTempSuffixCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isTempSuffix(std::string_view suffix) {
    return !suffix.empty() && std::all_of(suffix.begin(), suffix.end(), isTempSuffixCharacter);
}

}  // namespace

// The stem takes at most 1 + 200 + 10 bytes, which makes 217 with the six random characters. For a
// longer target name, atomicWriteTarget can give back only the first 200 bytes.
std::string temporaryFileStem(std::string_view targetName) {
    // Keep the temporary name within NAME_MAX whatever the target's name.
    return "." + std::string(targetName.substr(0, atomicTempNameKept)) + std::string(temporaryFileMarker);
}

std::optional<std::string> atomicWriteTarget(std::string_view fileName) {
    if (fileName.empty() || fileName.front() != '.') return std::nullopt;
    // The last marker counts, so a target whose own name contains the marker is still recovered
    // whole. A position of 0 or 1 would mean an empty target name and is refused.
    const size_t marker = fileName.rfind(temporaryFileMarker);
    if (marker == std::string_view::npos || marker <= 1 || marker - 1 > atomicTempNameKept) return std::nullopt;
    if (!isTempSuffix(fileName.substr(marker + temporaryFileMarker.size()))) return std::nullopt;
    return std::string(fileName.substr(1, marker - 1));
}

std::optional<std::string> legacyAtomicWriteTarget(std::string_view fileName) {
    if (fileName.empty() || fileName.front() != '.') return std::nullopt;
    // At most one of the two lengths can match: the dot before a six-character suffix would fall
    // inside an eight-character one, where dots are not allowed. ".notes.txt.abc123" has 17
    // characters, so its dot is at 10 and the target is the 9 characters from 1, "notes.txt".
    for (const size_t suffix : {legacyTempSuffixLength, legacyConfinedSuffixLength}) {
        const size_t fixed = 2 + suffix;  // the two dots and the suffix
        if (fileName.size() <= fixed || fileName.size() > fixed + atomicTempNameKept) continue;
        const size_t dot = fileName.size() - suffix - 1;
        if (fileName[dot] != '.' || !isTempSuffix(fileName.substr(dot + 1))) continue;
        return std::string(fileName.substr(1, dot - 1));
    }
    return std::nullopt;
}

bool isStagedExportName(std::string_view fileName) {
    constexpr std::string_view extension = ".wav";
    // With the exact length checked first, the prefix, the UUID and the extension must fill the
    // name with nothing between them.
    if (fileName.size() != stagedExportPrefix.size() + UUID::textLength + extension.size()) return false;
    if (!fileName.starts_with(stagedExportPrefix) || !fileName.ends_with(extension)) return false;
    return UUID::fromString(fileName.substr(stagedExportPrefix.size(), UUID::textLength)).has_value();
}

// A name that is too long is refused rather than cut, because keptExportOrigin has to give the
// whole original name back.
std::optional<std::string> keptExportName(std::string_view fileName) {
    constexpr size_t nameMax = 255;
    std::string name = std::string(keptExportPrefix) + UUID::random().string() + "-" + std::string(fileName);
    if (fileName.empty() || name.size() > nameMax) return std::nullopt;
    return name;
}

std::optional<std::string> keptExportOrigin(std::string_view fileName) {
    const size_t fixed = keptExportPrefix.size() + UUID::textLength + 1;
    if (fileName.size() <= fixed || !fileName.starts_with(keptExportPrefix) || fileName[fixed - 1] != '-')
        return std::nullopt;
    if (!UUID::fromString(fileName.substr(keptExportPrefix.size(), UUID::textLength))) return std::nullopt;
    const std::string_view origin = fileName.substr(fixed);
    // settleKeptExport joins this name to the folder and renames to it, so anything that could
    // lead out of the folder is refused.
    if (origin == "." || origin == ".." || origin.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(origin);
}

// The lock belongs to the open file description and lasts until its last descriptor is closed, so
// the caller must keep `fd` open for as long as the file is to be held. Shared locks do not
// exclude each other, but they block the exclusive one exportFileHeld asks for.
bool holdExportFile(int fd) {
    int r;
    do r = ::flock(fd, LOCK_SH | LOCK_NB);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

namespace {

// Whether a living export holds the file at `path` (holdExportFile); nothing on a file system
// without locks, where nobody can tell. `fd` gets the file, locked, while the caller acts on it; a
// file that cannot be opened counts as held.
std::optional<bool> exportFileHeld(const std::filesystem::path& path, FileDescriptor& fd) {
    // O_NOFOLLOW makes a symbolic link fail to open, so it counts as held and is left alone.
    // O_NONBLOCK keeps a FIFO under that name from stalling the sweep.
    fd.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd.fd < 0) return true;
    int r;
    // An exclusive lock is granted only when nobody holds a shared one, so getting it shows that
    // no export has the file.
    do r = ::flock(fd.fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r == 0) return false;
    if (errno == EWOULDBLOCK) return true;
    return std::nullopt;
}

// A user's file kept aside as `name` in `folder`, unless a living export holds it: back to its
// name `origin` when nothing is there. Never removed: only the placement's record tells whether
// the file at its name is the export's or the user's own.
void settleKeptExport(const std::filesystem::path& folder, const std::string& name, const std::string& origin,
                      std::vector<std::string>* restored) {
    const std::filesystem::path kept = folder / name;
    struct stat info {};
    if (::lstat(kept.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    FileDescriptor held;
    // Where locks are not available the file counts as free, since the move below neither removes
    // nor replaces anything. `held` stays in scope so that the lock lasts until the rename is
    // done.
    if (exportFileHeld(kept, held).value_or(false)) return;
    if (renameWithoutReplacing(kept, folder / origin) != 0) return;
    syncFolder(folder);
    if (restored) restored->push_back(origin);
}

}  // namespace

std::vector<std::string> restoreKeptExports(const std::filesystem::path& folder, std::vector<std::string>* removed) {
    if (removed) removed->clear();
    std::vector<std::string> restored;
    std::error_code ec;
    // The error-code forms do not throw: a folder that cannot be opened yields an empty list, and
    // an error midway ends the loop with the names restored so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (const std::optional<std::string> origin = keptExportOrigin(name))
            settleKeptExport(folder, name, *origin, &restored);
    }
    return restored;
}

std::vector<std::string> removeAtomicWriteLeftovers(const std::filesystem::path& folder,
                                                    const std::function<bool(std::string_view)>& writes,
                                                    std::optional<timespec> writtenBefore,
                                                    std::vector<std::string>* restored) {
    std::vector<std::string> removed;
    timespec cutOff{};
    if (writtenBefore) {
        // The cut-off moves back by the margin: with a cut-off at second 1000, only files stamped
        // before second 990 count as old.
        cutOff = *writtenBefore;
        cutOff.tv_sec -= fileTimeMarginSeconds;
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool staged = isStagedExportName(name);
        const std::optional<std::string> origin = staged ? std::nullopt : keptExportOrigin(name);
        // The current name forms are proof enough by themselves. The older form can also be a
        // user's file, so it needs `writes` to accept its target, and without `writes` such files
        // all stay.
        if (!staged && !origin && !atomicWriteTarget(name)) {
            const std::optional<std::string> legacy = writes ? legacyAtomicWriteTarget(name) : std::nullopt;
            if (!legacy || !writes(*legacy)) continue;
        }
        struct stat info {};
        // lstat looks at the entry itself, so a symbolic link with a matching name is not taken
        // for the regular file it points to.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (origin) {
            settleKeptExport(folder, name, *origin, restored);
            continue;
        }
        const auto stamp = [](const timespec& t) { return std::pair(t.tv_sec, t.tv_nsec); };
        // Pairs compare by seconds and then nanoseconds. A stamp equal to the cut-off counts as
        // recent, so in doubt the file stays.
        const bool recent = writtenBefore && !(stamp(info.st_mtim) < stamp(cutOff));
        if (staged) {
            // Without locks, only its age tells that no export still writes it: a running export
            // writes it all the time.
            FileDescriptor held;
            // `held` lives until the end of this block, so the exclusive lock is still in place
            // when the file is unlinked.
            const std::optional<bool> hold = exportFileHeld(it->path(), held);
            if (!hold) {
                // This second limit is taken from the present, so a file changed within the last
                // ten seconds stays even when the caller gave no cut-off.
                timespec live = fileClockNow();
                live.tv_sec -= fileTimeMarginSeconds;
                if (recent || !(stamp(info.st_mtim) < stamp(live))) continue;
            } else if (*hold) {
                continue;
            }
            if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
            continue;
        }
        if (recent) continue;
        if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
    }
    return removed;
}

// The fine clock runs slightly ahead of the coarse one, so a time taken from it could be later
// than the stamp of a file written just afterwards.
timespec fileClockNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

FileDescriptor::~FileDescriptor() {
    if (fd >= 0) ::close(fd);
}

// A write may take only part of the bytes, so the loop goes on from where it stopped: if 60 of 100
// are accepted, the next call gets the other 40. Empty input succeeds without a call.
bool writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAllAt(int fd, const void* data, size_t size, uint64_t offset) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool readAllAt(int fd, void* data, size_t size, uint64_t offset) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // Reaching the end sets no error number, so an old value is cleared here to let the
            // caller tell a short file from a failed read.
            errno = 0;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

int fsyncRetrying(int fd) {
    int r;
    do r = ::fsync(fd);
    while (r < 0 && errno == EINTR);
    return r;
}

// The base class is initialised before the members, so the message is built while `path` and
// `operation` still hold their values. Moving them any earlier would leave the message empty.
FileError::FileError(std::filesystem::path path, std::string operation, int code, std::string detail)
    : Error(operation + " " + quoted(path) + ": " + (detail.empty() ? systemErrorText(code) : detail)),
      path_(std::move(path)), operation_(std::move(operation)), code_(code) {}

std::string FileError::describe() const {
    return "fileError(path: " + quoted(path_) + ", operation: \"" + operation_ + "\", code: " + std::to_string(code_) +
           ")";
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<unsigned> newFileMode) {
    AtomicFileWriter writer(path, newFileMode);
    writer.write(bytes);
    writer.commit();
}

namespace {
constexpr size_t atomicWriterBufferBytes = 1 << 20;
}

AtomicFileWriter::AtomicFileWriter(const std::filesystem::path& path, std::optional<unsigned> newFileMode)
    : path_(path) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // The temporary file must be in the target's own folder because rename cannot move a file
    // between file systems.
    temp_ = (folder / atomicTempPattern(path)).string();

    mode_t mode = static_cast<mode_t>(newFileMode.value_or(0644) & 07777);
    struct stat existing {};
    // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the permission bits.
    // An existing regular file's mode wins over `newFileMode`.
    if (::stat(path_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777;

    // mkostemp writes the final name into temp_ itself, which the later unlink and rename calls
    // rely on. It creates the file for its owner alone, hence the fchmod that follows, which the
    // umask does not affect.
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) throw FileError(path, "Could not create a temporary file for", errno);
    // The destructor does not run when a constructor throws, so fail() has to close and remove the
    // temporary file itself.
    if (::fchmod(fd_, mode) != 0) fail("Could not set the permissions of", errno);
}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

// A negative fd_ marks a writer that has finished, through commit, fail or an earlier abandon.
// Calling this again then does nothing, while write, writeAt, truncate and commit throw EBADF.
void AtomicFileWriter::abandon() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
}

// The error number comes in as a value because close and unlink may overwrite errno before the
// exception is built.
void AtomicFileWriter::fail(const char* operation, int code) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
    throw FileError(path_, operation, code);
}

// Moves the buffer to the file's end. Between calls, flushed_ + buffer_.size() equals size_, and
// the descriptor's position is at flushed_; writeAt and truncate depend on both.
void AtomicFileWriter::flush() {
    if (buffer_.empty()) return;
    if (!writeAll(fd_, buffer_)) fail("Could not write", errno);
    flushed_ += buffer_.size();
    buffer_.clear();
}

void AtomicFileWriter::write(std::string_view bytes) {
    if (fd_ < 0) throw FileError(path_, "Could not write", EBADF);
    size_ += bytes.size();
    if (buffer_.size() + bytes.size() <= atomicWriterBufferBytes) {
        if (buffer_.capacity() < atomicWriterBufferBytes) buffer_.reserve(atomicWriterBufferBytes);
        buffer_.append(bytes);
        return;
    }
    // What is buffered must go out first to keep the bytes in order. With 1,000,000 bytes
    // buffered, 100,000 more exceed the 1,048,576 allowed, so the buffer is flushed and the new
    // bytes start the next one. A piece as large as the buffer skips it and goes straight to the
    // file.
    flush();
    if (bytes.size() >= atomicWriterBufferBytes) {
        if (!writeAll(fd_, bytes)) fail("Could not write", errno);
        flushed_ += bytes.size();
    } else {
        buffer_.append(bytes);
    }
}

void AtomicFileWriter::writeAt(uint64_t offset, std::string_view bytes) {
    if (fd_ < 0) throw FileError(path_, "Could not write", EBADF);
    // Only bytes already written can be replaced, so the size never changes here. This throw
    // leaves the writer open and usable, unlike fail().
    if (offset + bytes.size() > size_) throw FileError(path_, "Could not write", EINVAL, "past the end");
    // A range that starts in the file may run on into the buffer. With 1000 bytes flushed and 200
    // buffered, 20 bytes at 990 touch both; after the flush all 1200 are in the file and one
    // positioned write covers the range.
    if (offset < flushed_) flush();
    if (offset >= flushed_) {
        buffer_.replace(static_cast<size_t>(offset - flushed_), bytes.size(), bytes);
        return;
    }
    // The positioned write leaves the descriptor at the file's end, where the next flush
    // continues.
    if (!writeAllAt(fd_, bytes.data(), bytes.size(), offset)) fail("Could not write", errno);
}

void AtomicFileWriter::truncate(uint64_t offset) {
    if (fd_ < 0) throw FileError(path_, "Could not write", EBADF);
    // An offset at or past the end changes nothing, so this never lengthens the file.
    if (offset >= size_) return;
    if (offset >= flushed_) {
        buffer_.resize(static_cast<size_t>(offset - flushed_));
    } else {
        // The cut lies before everything buffered, so the buffer goes entirely.
        buffer_.clear();
        if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) fail("Could not write", errno);
        // ftruncate does not move the position. Without the seek, the next write would land at the
        // old end and leave a gap of zeros after the cut.
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) fail("Could not write", errno);
        flushed_ = offset;
    }
    size_ = offset;
}

void AtomicFileWriter::commit() {
    if (fd_ < 0) throw FileError(path_, "Could not write", EBADF);
    flush();
    // The bytes must be on the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (fsyncRetrying(fd_) != 0) fail("Could not flush", errno);
    const int fd = fd_;
    // Cleared before the close so that the destructor cannot close the same number again, which
    // another thread may have been given by then.
    fd_ = -1;
    // On Linux the descriptor is gone even when close is interrupted, and fsync has already
    // succeeded, so EINTR is not a failure here.
    if (::close(fd) != 0 && errno != EINTR) {
        int code = errno;
        ::unlink(temp_.c_str());
        throw FileError(path_, "Could not write", code);
    }
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        int code = errno;
        ::unlink(temp_.c_str());
        throw FileError(path_, "Could not replace", code);
    }

    // The rename is durable only once the folder is flushed. Some file systems cannot flush a
    // folder at all; that is no failure of the write.
    const std::filesystem::path folder = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
    FileDescriptor dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0 && fsyncRetrying(dir.fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS)
        throw FileError(path_, "Could not flush the folder of", errno);
}

bool existsNoFollow(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL comes from a file system that does not know the flag and ENOSYS from a kernel without
    // the call. Any other error, EEXIST among them, is the answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link fails on an existing target just the same.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    // link gives EPERM for a folder and also on a file system without hard links, so both go on to
    // the check below.
    if (errno != EPERM) return errno;
    // Folders cannot be linked: check, then move.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int syncFile(const std::filesystem::path& file) {
    FileDescriptor handle;
    handle.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // The return value is read from errno before `handle` is destroyed, so its close cannot change
    // the number reported.
    if (handle.fd < 0 || fsyncRetrying(handle.fd) != 0) return errno;
    return 0;
}

void syncFolder(const std::filesystem::path& folder) {
    FileDescriptor dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) fsyncRetrying(dir.fd);
}

namespace {
FileError fileTooLarge(const std::filesystem::path& path, uint64_t maxBytes) {
    return FileError(path, "Could not read", EFBIG, "larger than " + std::to_string(maxBytes) + " bytes");
}
}  // namespace

FileDescriptor openRegularFile(const std::filesystem::path& path, uint64_t maxBytes, uint64_t& size) {
    FileDescriptor file;
    // Non-blocking so that a FIFO in the file's place cannot stall the open.
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) throw FileError(path, "Could not open", errno);
    struct stat info {};
    // The status is taken from the open descriptor rather than the path, so the checks and the
    // size concern the very file that will be read, even if the name is given to another one
    // meanwhile.
    if (::fstat(file.fd, &info) != 0) throw FileError(path, "Could not read", errno);
    if (S_ISDIR(info.st_mode)) throw FileError(path, "Could not read", EISDIR);
    if (!S_ISREG(info.st_mode)) throw FileError(path, "Could not read", EINVAL, "not a regular file");
    if (static_cast<uint64_t>(info.st_size) > maxBytes) throw fileTooLarge(path, maxBytes);
    size = static_cast<uint64_t>(info.st_size);
    return file;
}

// A file too large for memory is a read failure like any other, named as such.
template <typename Allocate> auto allocateOrFail(const std::filesystem::path& path, Allocate allocate) {
    try {
        return allocate();
    } catch (const std::bad_alloc&) {
        throw FileError(path, "Could not read", ENOMEM);
    } catch (const std::length_error&) {
        // A string asked to grow beyond its maximum size throws length_error instead of bad_alloc.
        throw FileError(path, "Could not read", ENOMEM);
    }
}

// Reads to the end of `file`, first straight into the `size` bytes at `into`. The file may have
// grown since its status was read: the rest comes through a small buffer handed to `append`.
// Returns the number of bytes read.
template <typename Append> size_t readToEnd(const FileDescriptor& file, const std::filesystem::path& path,
                                            uint64_t maxBytes, char* into, size_t size, Append append) {
    size_t used = 0;
    for (;;) {
        char more[4096];
        // For a file of 10,000 bytes that has grown to 10,500, the first 10,000 go straight to
        // `into` and the other 500 through `more`, with `used` at 10,000. A file whose status
        // reports size 0 comes entirely through `more`.
        const bool filling = used < size;
        const ssize_t n = ::read(file.fd, filling ? into + used : more, filling ? size - used : sizeof more);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(path, "Could not read", errno);
        }
        // Only a read of zero bytes shows the end, so a file of exactly `size` bytes still takes
        // one more read. A file that shrank ends here with `used` below `size`.
        if (n == 0) break;
        if (!filling) {
            // Checked before `append`, so a file that keeps growing cannot make the caller's
            // memory grow past the limit.
            if (used + static_cast<size_t>(n) > maxBytes) throw fileTooLarge(path, maxBytes);
            append(more, static_cast<size_t>(n), used);
        }
        used += static_cast<size_t>(n);
    }
    if (used > maxBytes) throw fileTooLarge(path, maxBytes);
    return used;
}

std::string readFile(const std::filesystem::path& path, uint64_t maxBytes) {
    uint64_t size = 0;
    FileDescriptor file = openRegularFile(path, maxBytes, size);
    // Sized from the file's status, with room past the end for parsers that read ahead in blocks.
    constexpr size_t readAheadRoom = 64;
    std::string out;
    allocateOrFail(path, [&] {
        out.reserve(static_cast<size_t>(size) + readAheadRoom);
        // The advice is given between reserve and resize, before resize writes zeros into the
        // memory for the first time. The reserved capacity also keeps that resize from moving the
        // string.
        adviseHugePages(out.data(), out.capacity());
        out.resize(static_cast<size_t>(size));
        return 0;
    });
    const size_t used = readToEnd(
        file, path, maxBytes, out.data(), out.size(),
        [&](const char* more, size_t n, size_t) { allocateOrFail(path, [&] { return &out.append(more, n); }); });
    // Cuts off the zeros left over when the file turned out shorter than its status said;
    // otherwise the size is already right.
    out.resize(used);
    return out;
}

std::string readFile(const std::filesystem::path& path) { return readFile(path, UINT64_MAX); }

FileBuffer readFileBuffer(const std::filesystem::path& path, uint64_t maxBytes, size_t padding) {
    uint64_t size = 0;
    FileDescriptor file = openRegularFile(path, maxBytes, size);
    const auto allocate = [&](size_t bytes) {
        // Keeps bytes + padding from wrapping around to a small allocation.
        if (bytes > SIZE_MAX - padding) throw FileError(path, "Could not read", ENOMEM);
        return allocateOrFail(path, [&] { return std::make_unique_for_overwrite<char[]>(bytes + padding); });
    };
    size_t capacity = static_cast<size_t>(size);
    std::unique_ptr<char[]> bytes = allocate(capacity);
    adviseHugePages(bytes.get(), capacity + padding);
    const size_t used = readToEnd(file, path, maxBytes, bytes.get(), capacity,
                                  [&](const char* more, size_t n, size_t at) {
                                      if (at + n > capacity) {
                                          // With a capacity of 10,000 already full and 4,096 bytes
                                          // more, the new capacity is 20,000. When the capacity is
                                          // 0, doubling gives nothing and at + n decides.
                                          const size_t grown = std::max(capacity * 2, at + n);
                                          std::unique_ptr<char[]> larger = allocate(grown);
                                          std::memcpy(larger.get(), bytes.get(), at);
                                          // This frees the memory readToEnd was given as `into`.
                                          // It writes there only until the first `size` bytes are
                                          // filled, and growth starts after that, so the old
                                          // pointer is no longer used.
                                          bytes = std::move(larger);
                                          capacity = grown;
                                      }
                                      std::memcpy(bytes.get() + at, more, n);
                                  });
    // Every allocation has `padding` bytes beyond its capacity and `used` never exceeds the
    // capacity, so the zeros fit. They start right after the last byte read, also when the file
    // came out shorter than expected.
    std::memset(bytes.get() + used, 0, padding);
    return FileBuffer(std::move(bytes), used, padding);
}

}  // namespace qarn
