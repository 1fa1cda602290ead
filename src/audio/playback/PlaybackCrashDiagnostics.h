#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SpinLock.h"

namespace qarn {

// The last things live playback did, kept in memory for the crash report: a ring of 128 lines of at
// most 255 bytes and the audio heartbeat (the instance rendered last and its voices). Nothing is
// kept until the diagnostics are installed.
class PlaybackCrashDiagnostics {
public:
    static constexpr std::size_t slotCount = 128;
    static constexpr std::size_t slotBytes = 256;

    struct Heartbeat {
        const void* pointer = nullptr;
        std::int64_t voices = -1;
        bool operator==(const Heartbeat&) const = default;
    };

    // Once per process, unless QARN_PLAYBACK_CRASH_DIAG is "0": keeps the ring and installs a
    // handler for SIGSEGV, SIGBUS, SIGABRT and SIGILL, chained to the handler that was there before,
    // that writes "crash_context_<seconds since 1970>.txt" into the application-support folder.
    // The handler runs on an alternate stack of the installing thread, so a stack overflow there
    // still writes the file.
    static void install();
    // Forgets everything and gives the earlier handlers back.
    static void uninstall();
    static void resetForTesting() { uninstall(); }
    static bool isInstalled() noexcept;
    // The file a crash writes; empty when no handler is installed.
    static std::string crashFilePath();
    // Lines about the build and the machine ("key=value", each ending in a line feed, at most 1024
    // bytes) that the file ends with after "--- machine ---", followed by "uptime_s=" and the
    // whole seconds since `started`. The file of a crash before this has no such part.
    static void setMachineFacts(std::string_view lines, std::chrono::system_clock::time_point started);

    // "[" + seconds since the epoch with three decimals, padded to nine characters + "] " + message.
    // Formats text: never on the render thread.
    static void record(std::string_view message);
    // A fixed text without time stamp; allocation-free, so the render thread may call it.
    static void recordStatic(const char* message) noexcept;
    // The instance last rendered and its active voices; no pointer and −1 when nothing is published.
    static void audioHeartbeat(const void* pointer, std::int64_t voices) noexcept;

    // The recorded lines, oldest first, and the heartbeat (for the crash report and tests).
    static std::vector<std::string> lines();
    static Heartbeat heartbeat() noexcept;
    // "0x" and sixteen lower-case hexadecimal digits.
    static std::string address(const void* pointer);

private:
    static void store(const char* text, std::size_t length) noexcept;
};

}  // namespace qarn
