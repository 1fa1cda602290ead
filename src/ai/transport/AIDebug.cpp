/*
 * Writes a message to a log file and to the logger while a process-wide switch is on. The line is
 * built first, the file is then appended to under one mutex, and the logger is called after that
 * mutex is released.
 */
#include "ai/transport/AIDebug.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "foundation/AppPaths.h"
#include "foundation/DebugLogFile.h"
#include "foundation/Logger.h"

namespace qarn {

namespace {

// A function-local static is built on first use, so logging during static initialisation finds a
// ready mutex.
std::mutex& fileLock() {
    static std::mutex m;
    return m;
}

// "MM-dd HH:mm:ss.SSS" in local time.
std::string timeStamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    // `tm_mon` counts from 0. The division truncates, so 999999999 ns prints as 999 and cannot
    // spill into a fourth digit.
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d.%03ld", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, now.tv_nsec / 1000000);
    return text;
}

}  // namespace

std::filesystem::path AIDebug::logFileURL() { return AppPaths::appSupportRoot() / "logs" / "ai-debug.log"; }

void AIDebug::log(std::string_view message) {
    if (!enabled.load(std::memory_order_relaxed)) return;
    std::string line = timeStamp();
    line += ' ';
    line += message;
    line += '\n';
    {
        std::lock_guard<std::mutex> guard(fileLock());
        const std::filesystem::path url = logFileURL();
        std::error_code ec;
        // The error-code overload does not throw on a file system error; the append is tried
        // regardless.
        std::filesystem::create_directories(url.parent_path(), ec);
        DebugLogFile::append(url.string(), line);
    }
    std::string entry = "[AI-Debug] ";
    entry += message;
    Logger::info(entry);
}

void AIDebug::resetForTesting() { enabled.store(false); }

}  // namespace qarn
