#include "platform/CrashSignalNote.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/Files.h"
#include "platform/ThreadSignals.h"

namespace qarn {

namespace {

struct NotedSignal {
    int number;
    const char* name;
};

// Symbols, never numbers: SIGBUS is 7 on Linux, 10 elsewhere.
constexpr NotedSignal notedSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}, {SIGABRT, "SIGABRT"},
};
constexpr std::size_t notedCount = sizeof notedSignals / sizeof notedSignals[0];
constexpr std::size_t maxLineBytes = 256;

// Everything the handler touches, prepared by install before any handler is in place.
char preparedLines[notedCount][maxLineBytes];
std::size_t preparedLengths[notedCount];
struct sigaction previousActions[notedCount];
std::atomic<int> noteDescriptor{-1};

std::mutex installMutex;
bool installed = false;
std::filesystem::path installedNote;  // guarded by installMutex

int indexOfSignal(int signal) noexcept {
    for (std::size_t i = 0; i < notedCount; ++i)
        if (notedSignals[i].number == signal) return static_cast<int>(i);
    return -1;
}

void dieByDefault(int signal) noexcept {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // The signal stays blocked while this handler runs; it is delivered, with the default action,
    // when the handler returns (or at once for a fault that repeats).
    raise(signal);
}

void noteHandler(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    const int index = indexOfSignal(signal);
    if (index < 0) {
        dieByDefault(signal);
        return;
    }
    const int fd = noteDescriptor.load(std::memory_order_acquire);
    if (fd >= 0 && preparedLengths[index] > 0) {
        const ssize_t written = ::write(fd, preparedLines[index], preparedLengths[index]);
        (void)written;
    }
    const struct sigaction& previous = previousActions[index];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
    }
    // Whatever ran before us returned (or there was nothing): end the process by this signal.
    dieByDefault(signal);
    errno = saved;
}

int openNote(const std::filesystem::path& note) noexcept {
    return ::open(note.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

std::filesystem::path CrashSignalNote::notePath(const std::filesystem::path& root) {
    return root / "Telemetry" / fileName;
}

std::chrono::system_clock::time_point CrashSignalNote::processStart() {
    static const auto start = std::chrono::system_clock::now();
    return start;
}

void CrashSignalNote::install(const std::filesystem::path& root, const std::string& build) {
    std::lock_guard lock(installMutex);
    if (installed) return;
    std::error_code ignored;
    std::filesystem::create_directories(root / "Telemetry", ignored);
    const auto note = notePath(root);
    const int fd = openNote(note);
    if (fd < 0) return;

    for (std::size_t i = 0; i < notedCount; ++i) {
        const std::string line = std::string(notedSignals[i].name) + " build=" + build;
        const std::size_t length = std::min(line.size(), maxLineBytes - 1);
        std::memcpy(preparedLines[i], line.data(), length);
        preparedLines[i][length] = '\n';
        preparedLengths[i] = length + 1;
    }
    noteDescriptor.store(fd, std::memory_order_release);
    installedNote = note;

    // Leaked on purpose: the calling (normally the main) thread keeps it to its end.
    static auto* mainStack = new AlternateSignalStack;
    (void)mainStack;

    struct sigaction action {};
    action.sa_sigaction = noteHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;  // no SA_NODEFER: a fault inside the handler is not re-entered
    for (std::size_t i = 0; i < notedCount; ++i) sigaction(notedSignals[i].number, &action, &previousActions[i]);
    installed = true;
}

void CrashSignalNote::reopenIfMissing() {
    std::lock_guard lock(installMutex);
    if (!installed) return;
    struct stat info {};
    if (::stat(installedNote.c_str(), &info) == 0) return;
    std::error_code ignored;
    std::filesystem::create_directories(installedNote.parent_path(), ignored);
    const int fd = openNote(installedNote);
    if (fd < 0) return;
    const int old = noteDescriptor.exchange(fd, std::memory_order_acq_rel);
    if (old >= 0) ::close(old);
}

std::optional<CrashSignalNote::Note> CrashSignalNote::readAndConsume(const std::filesystem::path& root,
                                                                     std::chrono::system_clock::time_point before) {
    const auto note = notePath(root);
    struct stat info {};
    if (::stat(note.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (modified > before) return std::nullopt;
    std::string text;
    try {
        // A note grows by one short line per unread crash; anything bigger is not ours.
        text = readFile(note, 1 << 20);
    } catch (...) {
        return std::nullopt;
    }
    std::error_code ignored;
    std::filesystem::remove(note, ignored);
    // When this process's handler wrote to the note just deleted, it gets a new one: a crash later
    // in this run must still leave its line.
    reopenIfMissing();

    std::string_view last;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) last = line;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    const std::string_view line = last;
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    const auto name = line.substr(start, line.find(' ', start) - start);
    if (name.empty() || name.substr(0, 3) != "SIG") return std::nullopt;
    Note result{std::string(name), std::nullopt};
    // The build is the rest of the line after " build=", so a build text with blanks survives.
    constexpr std::string_view key = " build=";
    if (const auto at = line.find(key); at != std::string_view::npos) {
        auto value = std::string(line.substr(at + key.size()));
        while (!value.empty() && value.back() == '\r') value.pop_back();
        if (!value.empty()) result.build = std::move(value);
    }
    return result;
}

}  // namespace qarn
