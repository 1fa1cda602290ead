/*
 * Keeps the latest playback events and the last audio heartbeat in memory and writes them to a
 * file from a signal handler when the process crashes. Events pass through record or recordStatic
 * into store, which fills a ring under a spin lock; lines and heartbeat read it back under the
 * same lock. install opens the ring first and then prepares path, alternate stack and handlers, so
 * that the handler itself only has to open and write. The handler reads the ring without the lock,
 * adds the machine facts if they were given, and passes the signal on to the earlier handler.
 * uninstall reverses this and empties the ring.
 */
#include "audio/playback/PlaybackCrashDiagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/AppPaths.h"
#include "platform/Environment.h"

namespace qarn {
namespace {

// `next` is the slot written next and `filled` the number of valid lines, so the oldest line sits
// `filled` slots before `next`, modulo the slot count.
struct Ring {
    SpinLock lock;
    std::atomic<bool> installed{false};
    std::array<std::array<char, PlaybackCrashDiagnostics::slotBytes>, PlaybackCrashDiagnostics::slotCount> slots{};
    std::array<std::uint16_t, PlaybackCrashDiagnostics::slotCount> lengths{};
    std::size_t next = 0;
    std::size_t filled = 0;
    PlaybackCrashDiagnostics::Heartbeat heartbeat;
};

// install() calls this before it sets a handler, so the first-time construction does not fall into
// the signal handler.
Ring& ring() {
    static Ring instance;
    return instance;
}

// What the signal handler reads: prepared by install() and never freed while a handler is in place.
struct CrashFile {
    char path[4096] = {};
    bool hasPath = false;
    // Indexed by signal number. An entry is valid only where `handled` is true for the same
    // number.
    struct sigaction earlier[NSIG] = {};
    bool handled[NSIG] = {};
    // Allocated at the first installation that gets that far and kept through uninstall(), since a
    // thread may still have it set as its signal stack.
    void* altStack = nullptr;
    // The build and machine lines, whole before their length is published, and the process's
    // start in seconds since 1970.
    char facts[1024] = {};
    std::atomic<std::size_t> factsLength{0};
    std::atomic<std::int64_t> started{0};
};

CrashFile& crashFile() {
    static CrashFile* file = new CrashFile;  // never freed: a late signal may still read it
    return *file;
}

constexpr int handledSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGILL};

// write() may take only part of the bytes, so the loop goes on with the rest. An interrupted call
// is repeated; after any other error the rest is dropped, as a crash handler has no one to report
// to.
void put(int fd, const char* text, std::size_t length) noexcept {
    while (length > 0) {
        const ssize_t wrote = ::write(fd, text, length);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += wrote;
        length -= static_cast<std::size_t>(wrote);
    }
}

void put(int fd, const char* text) noexcept { put(fd, text, std::strlen(text)); }

// Digits come out lowest first and are then reversed: -42 collects '2' and '4' and is written as
// "-42". The loop runs at least once, so 0 is written as "0".
void putDecimal(int fd, std::int64_t value) noexcept {
    char digits[24];
    std::size_t n = 0;
    // Negated as an unsigned number, because the smallest 64-bit value has no positive counterpart
    // and negating it signed would overflow.
    auto magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    char text[26];
    std::size_t length = 0;
    if (value < 0) text[length++] = '-';
    while (n > 0) text[length++] = digits[--n];
    put(fd, text, length);
}

// The machine's lines, when given, and how long the process ran; clock_gettime is
// async-signal-safe.
void putMachine(int fd, const CrashFile& file) noexcept {
    // Pairs with the release store in setMachineFacts: a length above 0 means that the text and
    // the start time written before it can be seen too.
    const std::size_t length = file.factsLength.load(std::memory_order_acquire);
    if (length == 0) return;
    put(fd, "--- machine ---\n");
    put(fd, file.facts, length);
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return;
    put(fd, "uptime_s=");
    // The wall clock may have been set back since the start; the result is then 0 rather than
    // negative.
    putDecimal(fd, std::max<std::int64_t>(
                       0, static_cast<std::int64_t>(now.tv_sec) - file.started.load(std::memory_order_relaxed)));
    put(fd, "\n", 1);
}

const char* signalLine(int signal) noexcept {
    switch (signal) {
        case SIGILL: return "SIGILL (4)\n";
        case SIGABRT: return "SIGABRT (6)\n";
        case SIGBUS: return "SIGBUS (7)\n";
        case SIGSEGV: return "SIGSEGV (11)\n";
        default: return "signal unknown\n";
    }
}

// Writes with raw system calls only: no lock, no allocation, no library formatting.
extern "C" void crashSignalHandler(int signal) {
    CrashFile& file = crashFile();
    Ring& r = ring();
    // Without a path no file is written, but the signal is still passed on below.
    if (file.hasPath) {
        const int fd = ::open(file.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            put(fd, "=== Qarn playback crash context ===\n");
            put(fd, signalLine(signal));
            put(fd, "--- last events (newest at bottom) ---\n");
            // Read once, because other threads may still be recording: the start index and the
            // loop bound then use the same count.
            const std::size_t filled = r.filled;
            // The slot count is added before the subtraction so that the unsigned value cannot
            // wrap. With next 3 and filled 3 the first slot is 0; with next 5 and a full ring it
            // is 5, the slot that would be overwritten next.
            const std::size_t first = (r.next + PlaybackCrashDiagnostics::slotCount - filled) %
                                      PlaybackCrashDiagnostics::slotCount;
            for (std::size_t i = 0; i < filled; ++i) {
                const std::size_t index = (first + i) % PlaybackCrashDiagnostics::slotCount;
                put(fd, r.slots[index].data(),
                    std::min<std::size_t>(r.lengths[index], PlaybackCrashDiagnostics::slotBytes - 1));
                put(fd, "\n", 1);
            }
            put(fd, "--- audio heartbeat --- pointer=0x");
            char digits[32];
            std::size_t n = 0;
            auto address = reinterpret_cast<std::uintptr_t>(r.heartbeat.pointer);
            // Upper-case hexadecimal without leading zeros, lowest digit first and then reversed;
            // a null pointer is written as a single 0.
            do {
                digits[n++] = "0123456789ABCDEF"[address & 0xF];
                address >>= 4;
            } while (address != 0);
            char text[48];
            std::size_t length = 0;
            while (n > 0) text[length++] = digits[--n];
            put(fd, text, length);
            put(fd, " voices=");
            const std::int64_t voices = r.heartbeat.voices;
            auto magnitude = voices < 0 ? 0 - static_cast<std::uint64_t>(voices) : static_cast<std::uint64_t>(voices);
            // The reversal above has counted `n` back to 0, so the digit buffer can be used again.
            do {
                digits[n++] = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
            length = 0;
            if (voices < 0) text[length++] = '-';
            while (n > 0) text[length++] = digits[--n];
            text[length++] = '\n';
            put(fd, text, length);
            putMachine(fd, file);
            ::close(fd);
        }
    }
    // With the earlier action back in place, the signal raised next reaches the earlier handler or
    // the default action. It is blocked while this handler runs, so it is delivered once the
    // handler returns.
    if (signal > 0 && signal < NSIG && file.handled[signal]) ::sigaction(signal, &file.earlier[signal], nullptr);
    ::raise(signal);
}

// Only the exact text "0" switches the diagnostics off; an unset variable or another value such as
// "1" leaves them on.
bool switchedOff() {
    const char* value = std::getenv("QARN_PLAYBACK_CRASH_DIAG");
    return value && std::strcmp(value, "0") == 0;
}

// The path is made here because building it allocates, which a signal handler must not do. Each
// early return comes before the handlers are set, so without a usable path the earlier handlers
// stay in force.
void installCrashFile() {
    CrashFile& file = crashFile();
    // A test run writes only into a folder it made for itself, never into the user's.
    if (environment::isRunningTests() && !std::getenv("QARN_APP_SUPPORT_HOME")) return;
    const std::string path =
        (AppPaths::ensureAppSupportRoot() / ("crash_context_" + std::to_string(std::time(nullptr)) + ".txt")).string();
    // Leaves room for the closing zero: 4095 characters fit, 4096 do not.
    if (path.size() >= sizeof file.path) return;
    std::memcpy(file.path, path.c_str(), path.size() + 1);
    file.hasPath = true;
    if (!file.altStack) {
        const std::size_t size = std::max<std::size_t>(static_cast<std::size_t>(SIGSTKSZ), 64 * 1024);
        file.altStack = std::malloc(size);
        stack_t current{};
        // Set only if this thread has no alternate stack yet; one installed by other code is left
        // in place.
        if (file.altStack && ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
            stack_t stack{};
            stack.ss_sp = file.altStack;
            stack.ss_size = size;
            ::sigaltstack(&stack, nullptr);
        }
    }
    for (const int signal : handledSignals) {
        struct sigaction action {};
        action.sa_handler = crashSignalHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_ONSTACK;
        // Saves the earlier action in the same call. Only signals that succeeded are marked, and
        // only those are restored later.
        if (::sigaction(signal, &action, &file.earlier[signal]) == 0) file.handled[signal] = true;
    }
}

}  // namespace

// The flag is set before the file is prepared, so the ring records even when no crash file can be
// written; isInstalled() is then true and crashFilePath() empty.
void PlaybackCrashDiagnostics::install() {
    Ring& r = ring();
    if (r.installed.load(std::memory_order_acquire) || switchedOff()) return;
    r.installed.store(true, std::memory_order_release);
    installCrashFile();
}

void PlaybackCrashDiagnostics::uninstall() {
    CrashFile& file = crashFile();
    // Handlers go back first, so that a crash during the steps below reaches the earlier handler
    // and not half-cleared state.
    for (const int signal : handledSignals) {
        if (!file.handled[signal]) continue;
        ::sigaction(signal, &file.earlier[signal], nullptr);
        file.handled[signal] = false;
    }
    file.hasPath = false;
    file.path[0] = '\0';
    file.factsLength.store(0, std::memory_order_release);
    Ring& r = ring();
    // Waits for a store in progress. A later one takes the same lock, sees the flag cleared and
    // writes nothing.
    std::lock_guard guard(r.lock);
    r.installed.store(false, std::memory_order_release);
    // The old text stays in the slots, but with both counters at 0 no reader gets to it.
    r.next = 0;
    r.filled = 0;
    r.heartbeat = {};
}

void PlaybackCrashDiagnostics::setMachineFacts(std::string_view lines, std::chrono::system_clock::time_point started) {
    CrashFile& file = crashFile();
    // A crash while they change writes none.
    file.factsLength.store(0, std::memory_order_release);
    // Cut to the size of the buffer without a closing zero, because the length tells the reader
    // where the text ends.
    const std::size_t length = std::min(lines.size(), sizeof file.facts);
    std::memcpy(file.facts, lines.data(), length);
    file.started.store(std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count(),
                       std::memory_order_relaxed);
    // Comes last and publishes the text and the start time together, which is why the time itself
    // can be stored relaxed.
    file.factsLength.store(length, std::memory_order_release);
}

std::string PlaybackCrashDiagnostics::crashFilePath() {
    const CrashFile& file = crashFile();
    return file.hasPath ? std::string(file.path) : std::string();
}

bool PlaybackCrashDiagnostics::isInstalled() noexcept { return ring().installed.load(std::memory_order_acquire); }

void PlaybackCrashDiagnostics::store(const char* text, std::size_t length) noexcept {
    Ring& r = ring();
    // Keeps one byte for the closing zero: a line of 300 bytes is cut to 255.
    if (length > slotBytes - 1) length = slotBytes - 1;
    std::lock_guard guard(r.lock);
    // Checked again under the lock, because uninstall() may have run since the caller's own check.
    if (!r.installed.load(std::memory_order_relaxed)) return;
    auto& slot = r.slots[r.next];
    std::memcpy(slot.data(), text, length);
    slot[length] = '\0';
    r.lengths[r.next] = static_cast<std::uint16_t>(length);
    r.next = (r.next + 1) % slotCount;
    // Stops at the slot count; from then on each new line replaces the oldest.
    if (r.filled < slotCount) ++r.filled;
}

void PlaybackCrashDiagnostics::record(std::string_view message) {
    if (!isInstalled()) return;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char stamp[48];
    // The width of nine includes the point and the decimals: 12.5 gives "[00012.500] ".
    const int stampLength = std::snprintf(stamp, sizeof stamp, "[%09.3f] ", now);
    std::string line(stamp, stampLength > 0 ? static_cast<std::size_t>(stampLength) : 0);
    // Cut before it is appended, so a huge message is not copied whole; store then limits the
    // line, stamp included.
    line.append(message.substr(0, slotBytes));
    store(line.data(), line.size());
}

void PlaybackCrashDiagnostics::recordStatic(const char* message) noexcept {
    if (!message || !isInstalled()) return;
    // The bounded length stops reading after 255 bytes, however long the text is.
    store(message, strnlen(message, slotBytes - 1));
}

void PlaybackCrashDiagnostics::audioHeartbeat(const void* pointer, std::int64_t voices) noexcept {
    Ring& r = ring();
    std::lock_guard guard(r.lock);
    if (!r.installed.load(std::memory_order_relaxed)) return;
    // Pointer and voices change together under the lock, so heartbeat() cannot see a mixed pair.
    // Without a pointer the count passed in is ignored and -1 kept.
    r.heartbeat = Heartbeat{pointer, pointer ? voices : -1};
}

std::vector<std::string> PlaybackCrashDiagnostics::lines() {
    Ring& r = ring();
    std::vector<std::string> out;
    out.reserve(slotCount);
    std::lock_guard guard(r.lock);
    const std::size_t first = (r.next + slotCount - r.filled) % slotCount;
    for (std::size_t i = 0; i < r.filled; ++i) {
        const std::size_t index = (first + i) % slotCount;
        out.emplace_back(r.slots[index].data(), r.lengths[index]);
    }
    return out;
}

PlaybackCrashDiagnostics::Heartbeat PlaybackCrashDiagnostics::heartbeat() noexcept {
    Ring& r = ring();
    std::lock_guard guard(r.lock);
    return r.heartbeat;
}

// Two characters of prefix, sixteen digits and the closing zero take 19 of the 24 bytes.
std::string PlaybackCrashDiagnostics::address(const void* pointer) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
    return text;
}

}  // namespace qarn
