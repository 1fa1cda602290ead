/*
 * Writes an AI exchange to disk for debugging, as one pretty-printed request file and one text
 * file of response lines. Both dump functions ask the cached switch first, build their bytes in
 * memory, then hand them to a shared writer that turns a standard exception into a log line and an
 * empty result. Passing the same stamp to both is what lets the two files be matched later. The
 * switch is the only state kept between calls, and each access to it holds the mutex.
 */
#include "ai/transport/AIRequestDump.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "foundation/AIDebug.h"
#include "platform/Environment.h"
#include "platform/Files.h"

namespace qarn::AIService::AIRequestDump {

namespace {

std::mutex& switchLock() {
    static std::mutex m;
    return m;
}
std::optional<bool>& switchValue() {
    static std::optional<bool> value;
    return value;
}

// Dumps carry whole conversations, images included: owner-only file in an owner-only folder.
std::optional<std::filesystem::path> writeDump(const std::filesystem::path& path, const std::string& bytes,
                                               const char* failureLine) {
    try {
        AIDebug::ensurePrivateFolder(path.parent_path());
        writeFileAtomically(path, bytes, 0600);
        return path;
    } catch (const std::exception& error) {
        AIDebug::log(std::string(failureLine) + error.what());
        return std::nullopt;
    }
}

}  // namespace

bool enabled() {
    std::lock_guard guard(switchLock());
    auto& value = switchValue();
    // The environment is consulted only while the cache is empty, so a later change to the
    // variable goes unnoticed until resetForTesting clears it.
    if (!value) value = environment::get("QARN_DEBUG_AI_DUMP").has_value();
    return *value;
}

void resetForTesting() {
    std::lock_guard guard(switchLock());
    switchValue().reset();
}

std::string stamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    // Integer division truncates to whole milliseconds, so 987654321 ns gives 987 and the field
    // never exceeds three digits.
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d.%03ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000);
    return text;
}

std::optional<std::filesystem::path> dumpRequest(const Json& body, const std::string& stamp,
                                                 const std::filesystem::path& directory) {
    if (!enabled()) return std::nullopt;
    std::string bytes;
    try {
        bytes = json::write(body, json::Style::pretty);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return writeDump(directory / ("ai-req-" + stamp + ".json"), bytes, "TD-954 请求导出失败：");
}

std::optional<std::filesystem::path> dumpResponse(const std::vector<std::string>& lines, const std::string& stamp,
                                                  const std::filesystem::path& directory) {
    if (!enabled()) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The separator goes between lines only: "a" and "b" give "a\nb", with no trailing line
        // feed.
        if (i > 0) bytes += '\n';
        bytes += lines[i];
    }
    return writeDump(directory / ("ai-resp-" + stamp + ".sse.txt"), bytes, "TD-954 响应导出失败：");
}

}  // namespace qarn::AIService::AIRequestDump
