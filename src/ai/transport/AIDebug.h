#pragma once
// The assistant debug log: while switched on, every message becomes a time-stamped line of
// "<app support>/logs/ai-debug.log" and an info entry of the logger.
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace qarn {

class AIDebug {
public:
    AIDebug() = delete;

    // Process-wide, off until the assistant subsystem turns it on.
    static inline std::atomic<bool> enabled{false};

    // Appends "MM-dd HH:mm:ss.SSS <message>\n" (local time) and logs "[AI-Debug] " + message at
    // info level; does nothing while switched off. File errors are swallowed. Not for the render
    // thread: it formats, locks and writes.
    static void log(std::string_view message);

    // "<app support>/logs/ai-debug.log".
    static std::filesystem::path logFileURL();

    // Switches the log off again.
    static void resetForTesting();
};

}  // namespace qarn
