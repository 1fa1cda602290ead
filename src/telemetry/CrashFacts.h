#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Date.h"
#include "telemetry/TelemetryEvent.h"

namespace qarn {

// Facts about the last crash, as the bounded properties of the crash event.
namespace CrashDiagnosticsV11 {

namespace PropKey {
inline constexpr const char* build = "build";
inline constexpr const char* crashKind = "crashKind";
inline constexpr const char* signal = "signal";
inline constexpr const char* stackHash = "stackHash";
inline constexpr const char* module = "module";
inline constexpr const char* osVersion = "osVersion";
inline constexpr const char* uptimeS = "uptimeS";
inline constexpr const char* lastAction = "lastAction";
inline constexpr const char* all[] = {build, crashKind, signal, stackHash, module, osVersion, uptimeS, lastAction};
}  // namespace PropKey

enum class CrashKind { signal, exception, other };
enum class Module { app, sfizz, audioDriver, ui, plugin, other };
enum class LastAction { launch, play, record, exportProject, presetApply, settings, openProject, pluginScan, other };

std::string_view rawValue(CrashKind kind);
std::string_view rawValue(Module module);
std::string_view rawValue(LastAction action);
std::optional<CrashKind> crashKind(std::string_view raw);
std::optional<Module> module(std::string_view raw);
std::optional<LastAction> lastAction(std::string_view raw);

struct Facts {
    std::optional<std::string> build;
    std::optional<CrashKind> crashKind;
    std::optional<std::string> signal;
    std::optional<std::string> stackHash;
    std::optional<Module> module;
    std::optional<std::string> osVersion;
    std::optional<int64_t> uptimeS;
    std::optional<LastAction> lastAction;
    bool operator==(const Facts&) const = default;

    // Each field that passes its check, under its key.
    TelemetryProps props() const;
};

inline constexpr int64_t maxUptimeSeconds = 2592000;  // 30 days

bool isValidBuild(std::string_view text);
std::optional<std::string> sanitizeSignal(std::string_view text);
bool isValidStackHash(std::string_view text);
std::optional<std::string> sanitizeOSVersion(std::string_view text);

struct Frame {
    std::string module;
    std::optional<std::string> symbol;
};
// SHA-256 of "module!symbol" lines of the first 8 to 12 frames.
std::optional<std::string> stackHash(const std::vector<Frame>& frames, int maxFrames);
Module classifyModule(const std::vector<std::string>& imageNames);
// "yyyy-MM-dd HH:mm:ss[.SSSS|.SSS] Z" in en_US_POSIX, the whole text consumed.
std::optional<Date> parseIPSTimestamp(std::string_view text);
std::optional<int64_t> uptimeSeconds(std::string_view procLaunch, std::string_view captureTime);

}  // namespace CrashDiagnosticsV11

// The user's most recent kind of action, for a crash report. `launch` at process start; kept in
// memory only, so the next run starts from `launch` again. Each mark is handed to the shared
// telemetry core, when there is one, which keeps it with the running session for the next start.
namespace LastActionTracker {
void mark(CrashDiagnosticsV11::LastAction action);
CrashDiagnosticsV11::LastAction current();
// Lets a start of playback mark `play` and a start of recording `record` (the engine sits below
// this layer).
void installPlaybackMarks();
}  // namespace LastActionTracker

}  // namespace qarn
