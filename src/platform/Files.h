#pragma once
// Whole-file reads and atomic replacement.
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace qarn {

// A file operation that failed: the file, what was being done and the system's error number.
class FileError : public Error {
public:
    // `detail` replaces the system's text for `code` in the message when given.
    FileError(std::filesystem::path path, std::string operation, int code, std::string detail = {});

    const std::filesystem::path& path() const { return path_; }
    const std::string& operation() const { return operation_; }
    int code() const { return code_; }
    std::string describe() const override;

private:
    std::filesystem::path path_;
    std::string operation_;
    int code_;
};

// Replaces `path` with `bytes` so that readers see either the old or the new content, never a
// mixture: a temporary file in the same folder is written, flushed to disk and renamed over the
// target, then the folder is flushed. An existing target keeps its permission bits; a new file
// gets `newFileMode` (0644 when not given). On failure the temporary file is removed, the old
// target is left as it was, and FileError is thrown. The folder must exist.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<unsigned> newFileMode = std::nullopt);

// What every temporary file the system writes carries in its name, and no user file does.
inline constexpr std::string_view temporaryFileMarker = ".qarn-tmp-";

// The start of the name of a temporary file that will replace a file named `targetName`: "." +
// the name (cut to 200 bytes) + temporaryFileMarker. Writers add letters or digits to make it
// unique (mkostemp's "XXXXXX").
std::string temporaryFileStem(std::string_view targetName);

// The name of the target a temporary file named `fileName` was to replace (temporaryFileStem and
// letters or digits). Nothing for any other name.
std::optional<std::string> atomicWriteTarget(std::string_view fileName);

// The same for the form older writers used: "." + target + "." + six (or eight) letters or
// digits. User files can look like that (".notes.txt.backup"), so this alone proves nothing.
std::optional<std::string> legacyAtomicWriteTarget(std::string_view fileName);

// What the name of an export's file carries in the folder it was written to until it takes its
// destination's name: this prefix, a UUID and ".wav". No user file is named so either.
inline constexpr std::string_view stagedExportPrefix = ".qarn-export-";

// Whether `fileName` is such a name.
bool isStagedExportName(std::string_view fileName);

// What the name of a user's file carries while an export that replaces it keeps it (a second link
// to it, or the file itself where the folder cannot hold one): this prefix, a UUID, "-" and the
// file's own name, so that whoever finds it knows where it belongs. No sweep removes such a file.
inline constexpr std::string_view keptExportPrefix = ".qarn-kept-";

// A new such name for the file named `fileName`; nothing when it would be longer than a name may
// be (255 bytes).
std::optional<std::string> keptExportName(std::string_view fileName);

// The name of the file that `fileName`, a name keptExportName gave, was kept aside from; nothing
// for any other name.
std::optional<std::string> keptExportOrigin(std::string_view fileName);

// Takes a shared lock on `fd` that a sweep asks for before it touches a staged or kept export's
// file: the files of a living export stay, whichever process or folder runs the sweep, while
// those of a killed one, whose locks went with it, go at once. Never waits: false when it cannot
// be taken now (another program's exclusive lock, a file system without locks).
bool holdExportFile(int fd);

// How much older than a cut-off a file's modification time must be for the file to count as
// written before it. File systems stamp in steps of up to 2 s (FAT, ext4 with small inodes), and a
// network share stamps by the server's clock: a write started just after the cut-off can carry an
// earlier time.
inline constexpr int fileTimeMarginSeconds = 10;

// Removes what interrupted writes left in `folder` (not below it): regular files named as
// atomicWriteTarget or isStagedExportName recognises, and those named in the older form for a
// target `writes` accepts (a name the system writes in that folder). Links, folders and other
// names stay. Without `writtenBefore`, only for a folder no write is under way in; with it, only
// files last modified more than fileTimeMarginSeconds before that time go, so that the writes this
// process started since then (on any thread) stay. An export's files go whatever their age unless
// a living export holds them (holdExportFile). A user's file an export kept (keptExportOrigin)
// goes back to its name when nothing is there (its name then joins `restored`), and otherwise
// stays for the placement's record to settle. Best effort; the names removed.
std::vector<std::string> removeAtomicWriteLeftovers(const std::filesystem::path& folder,
                                                    const std::function<bool(std::string_view)>& writes = {},
                                                    std::optional<timespec> writtenBefore = std::nullopt,
                                                    std::vector<std::string>* restored = nullptr);

// Only the kept files of removeAtomicWriteLeftovers, for a folder whose other files are not the
// system's to remove (one the user chose for an export): the names put back. `removed` is left
// empty: a kept file is never removed.
std::vector<std::string> restoreKeptExports(const std::filesystem::path& folder,
                                            std::vector<std::string>* removed = nullptr);

// Now on the clock the system stamps file times from (its coarse real-time clock): a file
// modified later has a modification time no earlier than this.
timespec fileClockNow();

// An owned file descriptor, closed when it goes.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd(other.release()) {}
    ~FileDescriptor();
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// writeFileAtomically in pieces, for content too large to hold in memory: bytes are buffered and
// written to the temporary file as they come; nothing replaces `path` until `commit`, and a writer
// destroyed uncommitted removes its temporary file. Throws FileError with writeFileAtomically's
// operations.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(const std::filesystem::path& path, std::optional<unsigned> newFileMode = std::nullopt);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    void write(std::string_view bytes);
    // Overwrites bytes already written (a header whose sizes are known only afterwards).
    void writeAt(uint64_t offset, std::string_view bytes);
    // Drops everything from `offset` on.
    void truncate(uint64_t offset);
    // Bytes written so far.
    uint64_t size() const { return size_; }
    // Flushes to disk and renames over the target, then flushes the folder.
    void commit();
    // Removes the temporary file now; the target stays as it was.
    void abandon();

private:
    void flush();
    [[noreturn]] void fail(const char* operation, int code);

    std::filesystem::path path_;
    std::string temp_;
    int fd_ = -1;
    std::string buffer_;
    uint64_t flushed_ = 0;  // bytes of the file before the buffer
    uint64_t size_ = 0;
};

// Opens a regular file for reading as readFile does (a FIFO cannot stall it) and gives its size.
// Throws FileError as readFile does, also when the size is above `maxBytes`.
FileDescriptor openRegularFile(const std::filesystem::path& path, uint64_t maxBytes, uint64_t& size);

// Writes every byte, retrying interrupted writes; false (errno set) on failure.
bool writeAll(int fd, std::string_view bytes);
// The same at `offset`, the file's position left alone.
bool writeAllAt(int fd, const void* data, size_t size, uint64_t offset);
// Reads `size` bytes at `offset`, retrying interrupted reads; false on failure (errno set) or at the
// file's end first (errno 0).
bool readAllAt(int fd, void* data, size_t size, uint64_t offset);

// fsync(2), retried while interrupted; its result.
int fsyncRetrying(int fd);

// Whether anything is at `path`, a symbolic link counting as itself (dangling or not).
bool existsNoFollow(const std::filesystem::path& path);

// Renames `from` to `to` unless something already exists at `to`, which is never replaced.
// 0, or the error number (EEXIST when the target exists).
int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Brings a written file's bytes to the disk (open, fsync, close); 0, or the error number.
int syncFile(const std::filesystem::path& file);

// Makes the renames and creations inside `folder` durable; best effort.
void syncFolder(const std::filesystem::path& folder);

// The whole content of a regular file. Throws FileError when it cannot be read, is not a regular
// file, or holds more than `maxBytes` bytes.
std::string readFile(const std::filesystem::path& path, uint64_t maxBytes);
// The whole content of a regular file, whatever its size: for files the system wrote itself,
// which no bound below their writers' own could read back. Throws FileError like the above.
std::string readFile(const std::filesystem::path& path);

}  // namespace qarn
