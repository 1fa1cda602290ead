#pragma once
// The assistant debug log: while switched on, every message becomes a time-stamped line of
// "<app support>/logs/ai-debug.log" and an info entry of the logger. The file holds conversation
// text, so it and its folder are readable by the owner only; it is emptied once it passes 2 MiB.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qarn {

class AIDebug {
public:
    AIDebug() = delete;

    static constexpr uint64_t sizeLimit = 2097152;

    // Process-wide, off until the assistant subsystem turns it on.
    static inline std::atomic<bool> enabled{false};

    // Appends "MM-dd HH:mm:ss.SSS <message>\n" (local time) and logs "[AI-Debug] " + message at
    // info level; does nothing while switched off. File errors are swallowed. Not for the render
    // thread: it formats, locks and writes.
    static void log(std::string_view message);

    // "<app support>/logs/ai-debug.log"; in the test programs "<app support>/logs/ai-debug-test-<pid>.log",
    // so parallel test processes never share a file.
    static std::filesystem::path logFileURL();

    // Creates `folder` (with missing parents) and narrows it to its owner (0700).
    static void ensurePrivateFolder(const std::filesystem::path& folder);

    // Switches the log off again and closes the kept file.
    static void resetForTesting();
};

}  // namespace qarn
