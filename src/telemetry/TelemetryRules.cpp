/*
 * Holds the rules for what telemetry may contain, which day it is filed under, where it is sent
 * and when it counts as internal. The functions keep no changing state: settings, environment and
 * arguments are passed in, and results depend on them alone. Unusable input mostly leads to a
 * fixed fallback instead of an error, such as the default address or a day of zeros.
 */
#include "telemetry/TelemetryRules.h"

#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "platform/SHA256.h"
#include "platform/URLParts.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// Tells an absent variable (nothing) from one that is set but blank (an empty string); callers
// that need a real value test for both.
std::optional<std::string> trimmedValue(const std::map<std::string, std::string>& environment, const char* key) {
    const auto found = environment.find(key);
    if (found == environment.end()) return std::nullopt;
    return unicode::trimmed(found->second);
}

struct CalendarCloser {
    void operator()(UCalendar* calendar) const { ucal_close(calendar); }
};

// Returns null when the zone is unknown or ICU fails, and the caller picks the fallback.
std::unique_ptr<UCalendar, CalendarCloser> gregorianCalendar(std::string_view timeZone) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString zone = icu::UnicodeString::fromUTF8(std::string(timeZone));
    // An unknown zone makes ICU fall back to GMT silently; check the name first.
    UBool isSystem = false;
    // Only the status of this call matters, not the canonical name or isSystem. A custom zone such
    // as "GMT+08:00" therefore passes although it is not a system zone.
    UChar canonical[64];
    ucal_getCanonicalTimeZoneID(zone.getBuffer(), zone.length(), canonical, 64, &isSystem, &status);
    if (U_FAILURE(status)) return nullptr;
    // Ownership is taken before the status is checked, so a calendar that came with an error is
    // still closed.
    std::unique_ptr<UCalendar, CalendarCloser> calendar(
        ucal_open(zone.getBuffer(), zone.length(), "en_US_POSIX", UCAL_GREGORIAN, &status));
    if (U_FAILURE(status)) return nullptr;
    return calendar;
}

}  // namespace

const std::vector<std::string>& TelemetryRules::allowedPropKeys() {
    static const std::vector<std::string> keys = {
        "format",    "durationBucket", "trackCount", "source", "layerCount", "templateIDHash", "loggedIn",   "build",
        "crashKind", "signal",         "stackHash",  "module", "osVersion",  "uptimeS",        "lastAction",
    };
    return keys;
}

bool TelemetryRules::isAllowedPropKey(std::string_view key) {
    for (const auto& allowed : allowedPropKeys())
        if (allowed == key) return true;
    return false;
}

// Trimming comes before the cut, so leading blanks do not use up the 64 characters, and a text of
// blanks alone is dropped. Integers and booleans under an allowed key pass unchanged.
TelemetryProps TelemetryRules::sanitize(const TelemetryProps& props) {
    TelemetryProps out;
    for (const auto& [key, value] : props) {
        if (!isAllowedPropKey(key)) continue;
        if (const auto* text = std::get_if<std::string>(&value)) {
            const std::string trimmed = unicode::trimmed(*text);
            if (trimmed.empty()) continue;
            out.emplace(key, unicode::truncated(trimmed, maxPropStringLength));
        } else {
            out.emplace(key, value);
        }
    }
    return out;
}

// The day depends on the zone: 57600 seconds after the epoch is 16:00 UTC on 1 January 1970 but
// midnight in Beijing, giving "1970-01-02". A non-finite date, an unknown zone or an ICU error
// leaves the zeros, giving "0000-00-00".
std::string TelemetryRules::dayString(Date date, std::string_view timeZone) {
    const double millis = date.timeIntervalSince1970() * 1000.0;
    int year = 0, month = 0, day = 0;
    if (std::isfinite(millis)) {
        auto calendar = gregorianCalendar(timeZone);
        // Only the Beijing zone has a fixed-offset substitute; another zone that cannot be opened
        // gets no calendar.
        if (!calendar && timeZone == beijingTimeZone) calendar = gregorianCalendar("GMT+08:00");
        if (calendar) {
            UErrorCode status = U_ZERO_ERROR;
            ucal_setMillis(calendar.get(), millis, &status);
            const int y = ucal_get(calendar.get(), UCAL_EXTENDED_YEAR, &status);
            // ICU counts months from 0, so January needs the 1 added.
            const int m = ucal_get(calendar.get(), UCAL_MONTH, &status) + 1;
            const int d = ucal_get(calendar.get(), UCAL_DATE, &status);
            // ICU calls do nothing once the status holds an error, so this one check covers all
            // four calls above.
            if (U_SUCCESS(status)) year = y, month = m, day = d;
        }
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

std::string TelemetryRules::sha256Hex(std::string_view text) { return SHA256::hashHex(text); }

// Keeps the first 16 hex digits, which is 64 of the 256 bits.
std::string TelemetryRules::templateIDHash(std::string_view templateID) { return sha256Hex(templateID).substr(0, 16); }

// Each lower bound belongs to its bucket: 30 gives "30s-1m" and 600 gives "10m+". Negative values
// land in "0-30s", and NaN fails every comparison and ends in "10m+".
std::string TelemetryRules::durationBucket(double seconds) {
    if (seconds < 30) return "0-30s";
    if (seconds < 60) return "30s-1m";
    if (seconds < 180) return "1-3m";
    if (seconds < 600) return "3-10m";
    return "10m+";
}

std::string TelemetryRules::sourceLabel(PresetSource source) {
    switch (source) {
        case PresetSource::factory: return "factory";
        case PresetSource::user: return "user";
        case PresetSource::cloud: return "official";
    }
    return "factory";
}

bool TelemetryRules::hasConsent(bool telemetryEnabled, bool noticeShown) { return telemetryEnabled && noticeShown; }

bool TelemetryRules::shouldShowExperienceProgramNotice(bool noticeShown, bool internalMode) {
    return !noticeShown && !internalMode;
}

bool TelemetryEndpoints::isWebAddress(std::string_view text) {
    const auto parts = URLParts::parse(text);
    return parts && (parts->scheme == "http" || parts->scheme == "https");
}

// The override is returned trimmed; a blank or non-web value counts as not set.
std::string TelemetryEndpoints::baseURL(const std::map<std::string, std::string>& environment) {
    const auto value = trimmedValue(environment, baseURLEnvironmentKey);
    if (value && !value->empty() && isWebAddress(*value)) return *value;
    return defaultBaseURLString;
}

// For example, a base ending in "/v1/api?k=1" becomes "/v1/api/telemetry/events?k=1", and one
// ending in "/v1" becomes "/v1/api/telemetry/events".
std::string TelemetryEndpoints::eventsURL(std::string_view base) {
    // Work on the path alone: the query and fragment stay where they are.
    std::string text(base);
    std::string tail;
    if (const auto cut = text.find_first_of("?#"); cut != std::string::npos) {
        tail = text.substr(cut);
        text.resize(cut);
    }
    const auto schemeEnd = text.find("://");
    // The search starts behind "://", so a host that is itself called "api" is not mistaken for a
    // path ending in "/api". Without a scheme or a path, the suffix test sees an empty string.
    const auto pathStart = schemeEnd == std::string::npos ? std::string::npos : text.find('/', schemeEnd + 3);
    const std::string path = pathStart == std::string::npos ? std::string() : text.substr(pathStart);
    const auto endsWith = [&](std::string_view suffix) {
        return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    const std::string_view component = endsWith("/api") || endsWith("/api/") ? "telemetry/events"
                                                                             : "api/telemetry/events";
    if (text.empty() || text.back() != '/') text += '/';
    return text + std::string(component) + tail;
}

bool TelemetryInternalMode::isActive(const std::map<std::string, std::string>& environment,
                                     const std::vector<std::string>& arguments) {
    // Only "1" counts, after trimming; "true" does not. An absent variable compares unequal.
    if (trimmedValue(environment, environmentKey) == "1") return true;
    for (const auto& argument : arguments)
        if (argument == launchArgument) return true;
    return false;
}

bool TelemetryInternalMode::isIsolatedTestDomain(const std::map<std::string, std::string>& environment) {
    const auto value = trimmedValue(environment, "QARN_APP_SUPPORT_HOME");
    return value && !value->empty();
}

bool TelemetryInternalMode::shouldBeInternal(const std::map<std::string, std::string>& environment,
                                             const std::vector<std::string>& arguments) {
    return isActive(environment, arguments) || isIsolatedTestDomain(environment);
}

}  // namespace qarn
