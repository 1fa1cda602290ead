#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/catalogue/PresetSource.h"
#include "platform/Date.h"
#include "telemetry/TelemetryEvent.h"

namespace qarn {

namespace TelemetryPlatform {
inline constexpr const char* mac = "mac";
inline constexpr const char* windows = "win";
inline constexpr const char* linuxOS = "linux";  // the label of this build
}  // namespace TelemetryPlatform

namespace TelemetryRules {

inline constexpr std::size_t maxPropStringLength = 64;
inline constexpr int64_t maxBatchSize = 50;
inline constexpr int64_t queueLimit = 500;
inline constexpr int64_t maxConsecutiveFailures = 3;
inline constexpr const char* beijingTimeZone = "Asia/Shanghai";

// The only property keys an event may carry (case-sensitive), for every event alike.
const std::vector<std::string>& allowedPropKeys();
bool isAllowedPropKey(std::string_view key);

// Drops keys outside the allow-list; trims text values, drops empty ones and cuts the rest to 64
// user-perceived characters (never splitting one).
TelemetryProps sanitize(const TelemetryProps& props);

// "YYYY-MM-DD" of `date` in the Gregorian calendar of `timeZone` (Beijing by default: +8 hours
// when the zone database is missing).
std::string dayString(Date date, std::string_view timeZone = beijingTimeZone);

std::string sha256Hex(std::string_view text);
std::string templateIDHash(std::string_view templateID);
std::string durationBucket(double seconds);
std::string sourceLabel(PresetSource source);

// Consent is the setting switched on together with the notice having been shown: a settings file
// of an earlier build, which always wrote the setting on, is no consent.
bool hasConsent(bool telemetryEnabled, bool noticeShown);
// The notice asks for consent, so it shows whenever it has not been shown outside internal mode.
bool shouldShowExperienceProgramNotice(bool noticeShown, bool internalMode);

}  // namespace TelemetryRules

namespace TelemetryEndpoints {
// A placeholder in a reserved domain: the deployment supplies the real service.
inline constexpr const char* defaultBaseURLString = "https://telemetry.qarn.invalid/api";
inline constexpr const char* baseURLEnvironmentKey = "QARN_TELEMETRY_BASE_URL";

// The override when it is an absolute http or https address, else the default.
std::string baseURL(const std::map<std::string, std::string>& environment);
// The base with "telemetry/events" below a path ending in "/api" or "/api/", else
// "api/telemetry/events"; exactly one "/" between the parts.
std::string eventsURL(std::string_view base);
// Only http and https addresses are ever used.
bool isWebAddress(std::string_view text);
}  // namespace TelemetryEndpoints

namespace TelemetryInternalMode {
inline constexpr const char* environmentKey = "QARN_TELEMETRY_INTERNAL";
inline constexpr const char* launchArgument = "-QarnInternalTelemetry";
bool isActive(const std::map<std::string, std::string>& environment, const std::vector<std::string>& arguments);
bool isIsolatedTestDomain(const std::map<std::string, std::string>& environment);
bool shouldBeInternal(const std::map<std::string, std::string>& environment, const std::vector<std::string>& arguments);
}  // namespace TelemetryInternalMode

}  // namespace qarn
