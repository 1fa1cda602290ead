#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qarn {

// The level of an entry as the system log records it: `warn` is logged at the "default" level.
enum class LogLevel { info, warn, error, debug };
// "info", "default", "error", "debug".
const char* toString(LogLevel level);

struct LogEntry {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string file;  // "QarnKit/SettingsStore"
    int line;
    std::string message;

    // "[file:line] message": the entry's text form, without a level mark.
    std::string text() const;
};

// Where a logging call was written; captured at the call site through the default arguments.
struct LogSite {
    const char* file;
    int line;
    static constexpr LogSite current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        return LogSite{file, line};
    }
};

// The single logging entry point. Each call is one entry on standard error: the level, the
// subsystem "com.qarn.app", the category "general" and the text form. Debug entries appear only
// while QARN_DEBUG is exactly "1". Any thread; the message is never read as a format.
class Logger {
public:
    static constexpr const char* subsystem = "com.qarn.app";
    static constexpr const char* category = "general";
    static constexpr const char* testLogPath = "/tmp/app_test.log";

    static void info(std::string_view message, LogSite where = LogSite::current());
    static void warn(std::string_view message, LogSite where = LogSite::current());
    static void error(std::string_view message, LogSite where = LogSite::current());
    static void debug(std::string_view message, LogSite where = LogSite::current());

    static void info(std::string_view message, std::string_view file, int line);
    static void warn(std::string_view message, std::string_view file, int line);
    static void error(std::string_view message, std::string_view file, int line);
    static void debug(std::string_view message, std::string_view file, int line);

    // QARN_DEBUG is exactly "1"; read at every query.
    static bool isDebugMode();
    // QARN_LOG_PATH when set (even empty), else "/tmp/app_debug.log"; read once and kept.
    static std::string debugLogPath();
    static bool isRunningTests();

    // "QarnKit/" and the source file's name without folder or extension.
    static std::string fileID(std::string_view sourcePath);

    // Once the mirror file holds `mirrorRotationBytes`, it is renamed to "<path>.1" (that one to
    // "<path>.2", the older "<path>.2" replaced) and a new file is begun: at most three files.
    static constexpr std::uint64_t mirrorRotationBytes = std::uint64_t(8) << 20;
    static constexpr int mirrorKeptFiles = 2;

    // Every entry written to standard error is also appended to this file (created with mode
    // 0600), rotated at `rotationBytes`; an empty path ends the mirror. False when the file cannot
    // be opened.
    static bool setMirrorFile(const std::string& path, std::uint64_t rotationBytes = mirrorRotationBytes);
    // While a sink is installed, entries go to it instead of standard error.
    using Sink = std::function<void(const LogEntry&)>;
    static void setSinkForTesting(Sink sink);
    // Forgets the kept debug-log path.
    static void resetForTesting();

private:
    static void submit(LogLevel level, std::string_view message, std::string_view file, int line);
};

}  // namespace qarn
