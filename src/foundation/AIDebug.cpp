/*
 * Appends each message to a private file through one descriptor that stays open between calls,
 * then passes it to the logger. Before each append, log() compares the file on disk with that
 * descriptor and reopens it if the file was deleted, emptied or cut short. One mutex covers the
 * check, the emptying and the write, so lines from several threads do not mix.
 */
#include "foundation/AIDebug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "foundation/AppPaths.h"
#include "foundation/Logger.h"
#include "platform/Environment.h"
#include "platform/Files.h"

namespace qarn {

namespace {

struct LogFile {
    std::mutex lock;
    int fd = -1;  // kept open between appends

    // Resetting to -1 is what makes the next append open the file again.
    void closeKept() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

LogFile& logFile() {
    static LogFile file;
    return file;
}

// "MM-dd HH:mm:ss.SSS" in local time.
std::string timeStamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    // tm_mon counts from 0, hence the + 1. Nanoseconds are cut to milliseconds, not rounded:
    // 45,600,000 becomes 045.
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d.%03ld", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, now.tv_nsec / 1000000);
    return text;
}

// Never through a planted link, never into another user's file; owner-only.
int openForAppend(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a pipe that has no reader; it fails instead.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    // Asks the open descriptor rather than the path, so the file checked is the very file that
    // will be written.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        ::close(fd);
        return -1;
    }
    // The mode given to open applies only to a file it creates; an older file with wider rights is
    // narrowed here.
    if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
    return fd;
}

bool writeLine(int fd, const std::string& bytes) { return writeAll(fd, bytes); }

}  // namespace

std::filesystem::path AIDebug::logFileURL() {
    const std::filesystem::path folder = AppPaths::appSupportRoot() / "logs";
    if (environment::isRunningTests()) return folder / ("ai-debug-test-" + std::to_string(::getpid()) + ".log");
    return folder / "ai-debug.log";
}

void AIDebug::ensurePrivateFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    struct stat st {};
    // lstat does not follow a link, so a linked folder keeps its mode.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
        ::chmod(folder.c_str(), 0700);
}

void AIDebug::log(std::string_view message) {
    if (!enabled.load(std::memory_order_relaxed)) return;
    std::string line = timeStamp();
    line += ' ';
    line += message;
    line += '\n';
    {
        LogFile& file = logFile();
        std::lock_guard<std::mutex> guard(file.lock);
        const std::filesystem::path url = logFileURL();
        ensurePrivateFolder(url.parent_path());
        struct stat st {};
        if (::lstat(url.c_str(), &st) != 0) {
            // A new (or deleted) file: the kept handle points elsewhere.
            file.closeKept();
            const int created = openForAppend(url);
            if (created >= 0) ::close(created);
            st = {};
        }
        uint64_t size = ::lstat(url.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        // Checked before the append, so the file can pass the limit by the last line written: at
        // exactly 2097152 bytes it still grows.
        if (size > sizeLimit) {
            file.closeKept();
            try {
                writeFileAtomically(url, "", 0600);
            } catch (const std::exception&) {}
            size = 0;
        }
        if (file.fd >= 0) {
            const off_t offset = ::lseek(file.fd, 0, SEEK_CUR);
            // After an append the offset stands at the end of what was written. If it is 5000 and
            // the file now has 1200 bytes, the file was emptied or replaced, and the handle is
            // dropped. A fresh handle has offset 0 and passes.
            if (offset >= 0 && size < static_cast<uint64_t>(offset)) file.closeKept();
        }
        if (file.fd < 0) file.fd = openForAppend(url);
        if (file.fd >= 0 && !writeLine(file.fd, line)) {
            // One retry on a new handle; if that fails too, the line is missing from the file but
            // still reaches the logger below.
            file.closeKept();
            file.fd = openForAppend(url);
            if (file.fd >= 0) (void)writeLine(file.fd, line);
        }
    }
    std::string entry = "[AI-Debug] ";
    entry += message;
    Logger::info(entry);
}

void AIDebug::resetForTesting() {
    enabled.store(false);
    LogFile& file = logFile();
    std::lock_guard<std::mutex> guard(file.lock);
    file.closeKept();
}

}  // namespace qarn
