/*
 * Sends each log entry either to a test sink or to standard error and an optional mirror file. The
 * level methods feed submit, which picks the destination, formats one line and, when a mirror is
 * open, writes it there and then checks whether the file must be rotated. The sink, the mirror's
 * descriptor and place, and the kept debug path are function-local statics guarded by one mutex.
 * It is not recursive, so code that holds it must not call a function that takes it.
 */
#include "foundation/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Environment.h"

namespace qarn {

namespace {

std::mutex& stateLock() {
    static std::mutex lock;
    return lock;
}
std::shared_ptr<Logger::Sink>& sink() {
    static std::shared_ptr<Logger::Sink> current;
    return current;
}
// The mirror's descriptor; -1 when there is none. Replaced only under stateLock(), with its path
// and size limit.
int& mirrorFD() {
    static int fd = -1;
    return fd;
}
struct MirrorPlace {
    std::string path;
    std::uint64_t rotationBytes = Logger::mirrorRotationBytes;
};
MirrorPlace& mirrorPlace() {
    static MirrorPlace place;
    return place;
}

int openMirror(const std::string& path) {
    // O_APPEND puts each write at the current end of the file, which lets several processes share
    // it. O_CLOEXEC keeps the descriptor out of programs started by exec.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Under stateLock(). The file's own size counts, so entries of other processes sharing the log do
// too; when one of them has rotated it already, the mirror only moves to the new file.
void rotateMirrorIfFull() {
    const MirrorPlace& place = mirrorPlace();
    struct stat own {};
    // Checked after an entry is written, so a file can exceed the limit by the entry that filled
    // it.
    if (::fstat(mirrorFD(), &own) != 0 || static_cast<std::uint64_t>(own.st_size) < place.rotationBytes) return;
    struct stat named {};
    // Device and inode tell whether the path still names the file that is open here. If not,
    // shifting the names would push a newer file aside.
    if (::stat(place.path.c_str(), &named) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino) {
        // Goes from the highest number down, because rename replaces its target: with 3 kept
        // files, .2 becomes .3, then .1 becomes .2. The other order would overwrite files not yet
        // moved.
        for (int n = Logger::mirrorKeptFiles; n > 1; --n) {
            ::rename((place.path + "." + std::to_string(n - 1)).c_str(),
                     (place.path + "." + std::to_string(n)).c_str());
        }
        ::rename(place.path.c_str(), (place.path + ".1").c_str());
    }
    const int fresh = openMirror(place.path);
    // The old descriptor stays in use, so entries still land in the renamed file. The next entry
    // tries again, and shifts no names while the path does not lead to that file.
    if (fresh < 0) return;
    ::close(mirrorFD());
    mirrorFD() = fresh;
}
std::optional<std::string>& keptDebugLogPath() {
    static std::optional<std::string> path;
    return path;
}

// One line per entry on standard error: line breaks inside the message are escaped.
void appendEscaped(std::string& out, std::string_view text) {
    for (char ch : text) {
        if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else out += ch;
    }
}

}  // namespace

const char* toString(LogLevel level) {
    switch (level) {
        case LogLevel::info: return "info";
        // Entries of level warn carry the word "default" in the output, which matters when
        // searching a log.
        case LogLevel::warn: return "default";
        case LogLevel::error: return "error";
        case LogLevel::debug: return "debug";
    }
    return "info";
}

std::string LogEntry::text() const { return "[" + file + ":" + std::to_string(line) + "] " + message; }

std::string Logger::fileID(std::string_view sourcePath) {
    std::string_view name = sourcePath;
    if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // Cuts at the first dot unless it leads the name: "src/Foo.test.cpp" gives "QarnKit/Foo",
    // while ".env" stays whole.
    if (auto dot = name.find('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return "QarnKit/" + std::string(name);
}

void Logger::submit(LogLevel level, std::string_view message, std::string_view file, int line) {
    std::shared_ptr<Sink> target;
    {
        std::lock_guard guard(stateLock());
        // Copied under the lock and called after its release, so a sink may itself log, and it
        // stays alive if it is replaced meanwhile.
        target = sink();
    }
    if (target) {
        (*target)(LogEntry{level, subsystem, category, std::string(file), line, std::string(message)});
        return;
    }
    std::string out;
    out.reserve(message.size() + file.size() + 64);
    out += toString(level);
    out += ' ';
    out += subsystem;
    out += ' ';
    out += category;
    out += " [";
    out += file;
    out += ':';
    out += std::to_string(line);
    out += "] ";
    appendEscaped(out, message);
    out += '\n';
    // One write per entry keeps concurrent entries from interleaving.
    const auto writeAll = [&out](int fd) {
        const char* p = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            // Any other failure drops the rest of the entry for this descriptor; logging reports
            // no error to its caller.
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    };
    writeAll(STDERR_FILENO);
    // Held during the write and the rotation, so that setMirrorFile cannot close the descriptor in
    // between.
    std::lock_guard guard(stateLock());
    if (mirrorFD() < 0) return;
    writeAll(mirrorFD());
    rotateMirrorIfFull();
}

bool Logger::setMirrorFile(const std::string& path, std::uint64_t rotationBytes) {
    const int fd = path.empty() ? -1 : openMirror(path);
    std::lock_guard guard(stateLock());
    // The old mirror is closed even when the new file failed to open; mirroring then stops and the
    // result is false. An empty path turns it off and returns true.
    if (mirrorFD() >= 0) ::close(mirrorFD());
    mirrorFD() = fd;
    mirrorPlace() = MirrorPlace{path, rotationBytes};
    return path.empty() || fd >= 0;
}

void Logger::info(std::string_view message, LogSite where) {
    submit(LogLevel::info, message, fileID(where.file), where.line);
}
void Logger::warn(std::string_view message, LogSite where) {
    submit(LogLevel::warn, message, fileID(where.file), where.line);
}
void Logger::error(std::string_view message, LogSite where) {
    submit(LogLevel::error, message, fileID(where.file), where.line);
}
void Logger::debug(std::string_view message, LogSite where) {
    // Checked before submit, so without debug mode a test sink receives no debug entries either.
    if (!isDebugMode()) return;
    submit(LogLevel::debug, message, fileID(where.file), where.line);
}

// These overloads pass `file` on as given, without fileID.
void Logger::info(std::string_view message, std::string_view file, int line) {
    submit(LogLevel::info, message, file, line);
}
void Logger::warn(std::string_view message, std::string_view file, int line) {
    submit(LogLevel::warn, message, file, line);
}
void Logger::error(std::string_view message, std::string_view file, int line) {
    submit(LogLevel::error, message, file, line);
}
void Logger::debug(std::string_view message, std::string_view file, int line) {
    if (!isDebugMode()) return;
    submit(LogLevel::debug, message, file, line);
}

// Reads the environment on each call; only the exact value "1" counts.
bool Logger::isDebugMode() {
    const char* value = std::getenv("QARN_DEBUG");
    return value && std::strcmp(value, "1") == 0;
}

std::string Logger::debugLogPath() {
    std::lock_guard guard(stateLock());
    auto& kept = keptDebugLogPath();
    // The first call fixes the path: later changes of QARN_LOG_PATH have no effect until
    // resetForTesting.
    if (!kept) kept = environment::get("QARN_LOG_PATH").value_or("/tmp/app_debug.log");
    return *kept;
}

bool Logger::isRunningTests() { return environment::isRunningTests(); }

void Logger::setSinkForTesting(Sink newSink) {
    std::lock_guard guard(stateLock());
    // An empty function removes the sink and brings back standard error and the mirror.
    sink() = newSink ? std::make_shared<Sink>(std::move(newSink)) : nullptr;
}

// Forgets only the kept path; the sink and the mirror remain.
void Logger::resetForTesting() {
    std::lock_guard guard(stateLock());
    keptDebugLogPath().reset();
}

}  // namespace qarn
