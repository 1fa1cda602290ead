#include "platform/Files.h"

#include "platform/AtomicFileWriter.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <system_error>

namespace qarn {

namespace {

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// The temporary names of writeFileAtomically: "." + target name (at most this long) + "." + the
// six characters mkostemp puts in place of "XXXXXX" (letters and digits).
constexpr size_t atomicTempNameKept = 200;
constexpr size_t atomicTempSuffixLength = 6;

std::string atomicTempPattern(const std::filesystem::path& path) {
    // Keep the temporary name within NAME_MAX whatever the target's name.
    std::string name = path.filename().string();
    if (name.size() > atomicTempNameKept) name.resize(atomicTempNameKept);
    return "." + name + "." + std::string(atomicTempSuffixLength, 'X');
}

bool isTempSuffixCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<std::string> atomicWriteTarget(std::string_view fileName) {
    const size_t fixed = 2 + atomicTempSuffixLength;  // the two dots and the suffix
    if (fileName.size() <= fixed || fileName.size() > fixed + atomicTempNameKept) return std::nullopt;
    if (fileName.front() != '.') return std::nullopt;
    const size_t dot = fileName.size() - atomicTempSuffixLength - 1;
    if (fileName[dot] != '.') return std::nullopt;
    for (char c : fileName.substr(dot + 1))
        if (!isTempSuffixCharacter(c)) return std::nullopt;
    return std::string(fileName.substr(1, dot - 1));
}

std::vector<std::string> removeAtomicWriteLeftovers(const std::filesystem::path& folder) {
    std::vector<std::string> removed;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!atomicWriteTarget(name)) continue;
        std::error_code statusError;
        const std::filesystem::file_status status = it->symlink_status(statusError);
        if (statusError || !std::filesystem::is_regular_file(status)) continue;
        if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
    }
    return removed;
}

FileDescriptor::~FileDescriptor() {
    if (fd >= 0) ::close(fd);
}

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

int fsyncRetrying(int fd) {
    int r;
    do r = ::fsync(fd);
    while (r < 0 && errno == EINTR);
    return r;
}

FileError::FileError(std::filesystem::path path, std::string operation, int code, std::string detail)
    : Error(operation + " " + quoted(path) + ": " + (detail.empty() ? std::system_category().message(code) : detail)),
      path_(std::move(path)),
      operation_(std::move(operation)),
      code_(code) {}

std::string FileError::describe() const {
    return "fileError(path: " + quoted(path_) + ", operation: \"" + operation_ + "\", code: " + std::to_string(code_) + ")";
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path path, std::optional<unsigned> newFileMode)
    : path_(std::move(path)) {
    const std::filesystem::path folder = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
    temp_ = (folder / atomicTempPattern(path_)).string();

    mode_t mode = static_cast<mode_t>(newFileMode.value_or(0644) & 07777);
    struct stat existing {};
    if (::stat(path_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777;

    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) throw FileError(path_, "Could not create a temporary file for", errno);
    if (::fchmod(fd_, mode) != 0) failAndRemove("Could not set the permissions of", errno);
}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

void AtomicFileWriter::abandon() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
}

void AtomicFileWriter::failAndRemove(const char* operation, int code) {
    abandon();
    throw FileError(path_, operation, code);
}

void AtomicFileWriter::flushBuffer() {
    if (!writeAll(fd_, buffer_)) failAndRemove("Could not write", errno);
    buffer_.clear();
}

void AtomicFileWriter::append(std::string_view bytes) {
    // Pieces are gathered to about this size before each write call.
    constexpr size_t bufferSize = size_t(1) << 20;
    if (fd_ < 0) throw FileError(path_, "Could not write", EBADF);
    if (buffer_.size() + bytes.size() < bufferSize) {
        buffer_.append(bytes);
        return;
    }
    if (!buffer_.empty()) flushBuffer();
    if (bytes.size() >= bufferSize) {
        if (!writeAll(fd_, bytes)) failAndRemove("Could not write", errno);
    } else {
        buffer_.append(bytes);
    }
}

void AtomicFileWriter::commit() {
    if (fd_ < 0) throw FileError(path_, "Could not write", EBADF);
    if (!buffer_.empty()) flushBuffer();
    if (fsyncRetrying(fd_) != 0) failAndRemove("Could not flush", errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        const int code = errno;
        ::unlink(temp_.c_str());
        throw FileError(path_, "Could not write", code);
    }
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        const int code = errno;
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

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, std::optional<unsigned> newFileMode) {
    AtomicFileWriter file(path, newFileMode);
    file.append(bytes);
    file.commit();
}

bool existsNoFollow(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link fails on an existing target just the same.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno != EPERM) return errno;
    // Folders cannot be linked: check, then move.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void syncFolder(const std::filesystem::path& folder) {
    FileDescriptor dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) fsyncRetrying(dir.fd);
}

std::string readFile(const std::filesystem::path& path, uint64_t maxBytes) {
    FileDescriptor file;
    // Non-blocking so that a FIFO in the file's place cannot stall the open.
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) throw FileError(path, "Could not open", errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) throw FileError(path, "Could not read", errno);
    if (S_ISDIR(info.st_mode)) throw FileError(path, "Could not read", EISDIR);
    if (!S_ISREG(info.st_mode)) throw FileError(path, "Could not read", EINVAL, "not a regular file");
    const auto tooLarge = [&] {
        return FileError(path, "Could not read", EFBIG, "larger than " + std::to_string(maxBytes) + " bytes");
    };
    if (static_cast<uint64_t>(info.st_size) > maxBytes) throw tooLarge();

    // Sized from the file's status, with room past the end for parsers that read ahead in blocks.
    constexpr size_t readAheadRoom = 64;
    std::string out;
    // A file too large for memory is a read failure like any other, named as such.
    try {
        out.reserve(static_cast<size_t>(info.st_size) + readAheadRoom);
        out.resize(static_cast<size_t>(info.st_size));
    } catch (const std::bad_alloc&) {
        throw FileError(path, "Could not read", ENOMEM);
    } catch (const std::length_error&) {
        throw FileError(path, "Could not read", ENOMEM);
    }
    size_t used = 0;
    for (;;) {
        // The file may have grown or shrunk since: read on to the end through a small buffer
        // once the size it had is filled.
        char more[4096];
        const bool filling = used < out.size();
        char* into = filling ? out.data() + used : more;
        const size_t room = filling ? out.size() - used : sizeof more;
        const ssize_t n = ::read(file.fd, into, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(path, "Could not read", errno);
        }
        if (n == 0) break;
        if (!filling) {
            if (used + static_cast<size_t>(n) > maxBytes) throw tooLarge();
            try {
                out.append(more, static_cast<size_t>(n));
            } catch (const std::bad_alloc&) {
                throw FileError(path, "Could not read", ENOMEM);
            } catch (const std::length_error&) {
                throw FileError(path, "Could not read", ENOMEM);
            }
        }
        used += static_cast<size_t>(n);
    }
    if (used > maxBytes) throw tooLarge();
    out.resize(used);
    return out;
}

std::string readFile(const std::filesystem::path& path) { return readFile(path, UINT64_MAX); }

}  // namespace qarn
