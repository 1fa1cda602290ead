/*
 * Counts tool calls and rejections, keeps them in a JSON file and formats them as a one-line
 * report. The constructor loads the file, and each recorded event updates the maps in memory and
 * then rewrites the whole file. Recording, reporting and resetting hold the instance lock for
 * their full length, and saving relies on its caller holding it. Daily counts are keyed by
 * calendar day text, which lets both loading and reporting select the recent window by plain
 * string comparison. A file that could not be read or parsed is copied aside before the first save
 * replaces it.
 */
#include "ai/tools/ToolUsageCounter.h"

#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "foundation/AppPaths.h"
#include "foundation/UndecodableFileCopy.h"
#include "platform/Files.h"
#include "platform/Json.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* usageFileName = "tool_usage.json";
// Far above the counts of any number of tools over 30 days.
constexpr uint64_t maxUsageFileBytes = 16ull << 20;
// The window includes today, so its first day lies 29 days back.
constexpr int windowDays = 30;

// Guards only the shared pointer; the counts inside a counter have their own lock.
std::mutex sharedLock;
std::shared_ptr<ToolUsageCounter> sharedCounter;

struct CalendarCloser {
    void operator()(UCalendar* calendar) const { ucal_close(calendar); }
};
using CalendarHandle = std::unique_ptr<UCalendar, CalendarCloser>;

// An empty locale or time zone is passed as null, which makes ICU use its default. The result is
// null for a date that is not finite or when ICU reports a failure, so callers must test it.
CalendarHandle openCalendar(const std::string& locale, const std::string& timeZone, Date date) {
    const double millis = date.timeIntervalSince1970() * 1000.0;
    if (!std::isfinite(millis)) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString zone = icu::UnicodeString::fromUTF8(timeZone);
    CalendarHandle calendar(ucal_open(timeZone.empty() ? nullptr : zone.getTerminatedBuffer(),
                                      timeZone.empty() ? 0 : -1, locale.empty() ? nullptr : locale.c_str(),
                                      UCAL_DEFAULT, &status));
    if (U_FAILURE(status) || !calendar) return nullptr;
    ucal_setMillis(calendar.get(), millis, &status);
    if (U_FAILURE(status)) return nullptr;
    return calendar;
}

std::map<std::string, int64_t> countsOf(const Json& object, const std::string& path) {
    if (!object.is_object()) throw JsonError(path, "expected an object");
    std::map<std::string, int64_t> out;
    for (const auto& [key, value] : object.items()) out[key] = json::as<int64_t>(value, path + "." + key);
    return out;
}

Json toJson(const std::map<std::string, int64_t>& counts) {
    Json object = Json::object();
    for (const auto& [key, value] : counts) object[key] = value;
    return object;
}

// Higher count first, equal counts by name.
std::vector<std::pair<std::string, int64_t>> ordered(const std::map<std::string, int64_t>& counts) {
    std::vector<std::pair<std::string, int64_t>> list(counts.begin(), counts.end());
    // The map already yields names in ascending order, and the stable sort keeps that order among
    // equal counts.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return list;
}

std::string usageList(const std::vector<std::pair<std::string, int64_t>>& list, const char* mark,
                      const char* separator) {
    std::string out;
    for (const auto& [name, count] : list) {
        if (!out.empty()) out += separator;
        out += name + mark + std::to_string(count);
    }
    return out;
}

}  // namespace

ToolUsageCounter::Calendar ToolUsageCounter::Calendar::current() { return Calendar(); }

ToolUsageCounter::Calendar ToolUsageCounter::Calendar::named(std::string locale, std::string timeZone) {
    Calendar calendar;
    calendar.locale_ = std::move(locale);
    calendar.timeZone_ = std::move(timeZone);
    return calendar;
}

std::optional<ToolUsageCounter::Calendar::Day> ToolUsageCounter::Calendar::day(Date date) const {
    CalendarHandle calendar = openCalendar(locale_, timeZone_, date);
    if (!calendar) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    Day day;
    day.year = ucal_get(calendar.get(), UCAL_YEAR, &status);
    // ICU months start at zero, so January becomes 1 here.
    day.month = ucal_get(calendar.get(), UCAL_MONTH, &status) + 1;
    day.day = ucal_get(calendar.get(), UCAL_DATE, &status);
    // One check covers the three reads, since ICU calls do nothing once the status holds a
    // failure.
    if (U_FAILURE(status)) return std::nullopt;
    return day;
}

std::optional<Date> ToolUsageCounter::Calendar::addingDays(Date date, int days) const {
    CalendarHandle calendar = openCalendar(locale_, timeZone_, date);
    if (!calendar) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // Adding calendar days keeps the local time of day across a daylight saving change, which
    // adding multiples of 24 hours would not.
    ucal_add(calendar.get(), UCAL_DATE, days, &status);
    const UDate millis = ucal_getMillis(calendar.get(), &status);
    if (U_FAILURE(status)) return std::nullopt;
    return Date::fromUnix(millis / 1000.0);
}

std::shared_ptr<ToolUsageCounter> ToolUsageCounter::shared() {
    // Held while the counter is built and its file loaded, so simultaneous first callers get the
    // same instance.
    std::lock_guard guard(sharedLock);
    if (!sharedCounter)
        sharedCounter = std::make_shared<ToolUsageCounter>(AppPaths::ensureAppSupportRoot() / usageFileName);
    return sharedCounter;
}

void ToolUsageCounter::resetForTesting() {
    std::lock_guard guard(sharedLock);
    // Drops only this reference: existing holders keep their counter, and the next shared() call
    // loads the file anew.
    sharedCounter.reset();
}

ToolUsageCounter::ToolUsageCounter(fs::path storageURL, Clock clock, Calendar calendar)
    : storageURL_(std::move(storageURL)), clock_(clock ? std::move(clock) : Clock(&Date::now)),
      calendar_(std::move(calendar)) {
    // Loading computes the cutoff with the clock and calendar, so both members must be set by now.
    loadFromDisk();
}

std::string ToolUsageCounter::dayKey(Date date) const {
    const std::optional<Calendar::Day> day = calendar_.day(date);
    if (!day) return {};
    char text[48];
    // Zero padding makes text order equal date order: the 9th of March ends in "0309" and sorts
    // before "0310".
    std::snprintf(text, sizeof text, "%04d%02d%02d", day->year, day->month, day->day);
    return text;
}

std::string ToolUsageCounter::cutoffKey(Date now) const {
    // On the 30th of a month the cutoff is the 1st, and both days count. If the subtraction fails,
    // today is used.
    return dayKey(calendar_.addingDays(now, -(windowDays - 1)).value_or(now));
}

void ToolUsageCounter::loadFromDisk() {
    std::string bytes;
    try {
        bytes = readFile(storageURL_, maxUsageFileBytes);
    } catch (const FileError& error) {
        // A file that does not exist is the normal first start. After any other read error there
        // may be contents that were not loaded, so the next save has to copy them first.
        if (error.code() != ENOENT && error.code() != ENOTDIR) keepFileAside_ = true;
        return;
    }
    try {
        const Json root = json::parse(bytes);
        const JsonReader reader(root);
        const auto member = [&](const char* key) -> const Json& {
            const Json* value = reader.find(key);
            if (!value) throw JsonError(key, "missing");
            return *value;
        };
        // Everything is parsed into locals first, so a file with one bad member does not leave its
        // other counts loaded.
        std::map<std::string, int64_t> totals = countsOf(member("totals"), "totals");
        std::map<std::string, int64_t> rejected = countsOf(member("rejected"), "rejected");
        const Json& daily = member("daily");
        if (!daily.is_object()) throw JsonError("daily", "expected an object");
        std::map<std::string, std::map<std::string, int64_t>> days;
        for (const auto& [tool, perDay] : daily.items()) days[tool] = countsOf(perDay, "daily." + tool);

        counts_ = std::move(totals);
        rejectedCounts_ = std::move(rejected);
        const std::string cutoff = cutoffKey(clock_());
        for (auto& [tool, perDay] : days) {
            // Old days are dropped from memory here and leave the file with the next save. Days
            // that age out while the program runs stay in the map, and report() filters them.
            std::erase_if(perDay, [&](const auto& entry) { return entry.first < cutoff; });
            dailyCounts_[tool] = std::move(perDay);
        }
    } catch (const JsonError&) {
        counts_.clear();
        rejectedCounts_.clear();
        dailyCounts_.clear();
        keepFileAside_ = true;
        // The bytes already read are kept for the copy made before the first save.
        unusableBytes_ = std::move(bytes);
    }
}

void ToolUsageCounter::persistLocked() {
    // The counts of a file that could not be read are not in memory: keep it before it goes.
    if (keepFileAside_) {
        try {
            if (existsNoFollow(storageURL_))
                (void)keepUndecodableCopy(storageURL_, storageURL_.filename().string() + ".corrupt-", unusableBytes_);
        } catch (const FileError&) {
            // The flag stays set, so the original file is not overwritten and the next save tries
            // the copy again.
            return;
        }
        keepFileAside_ = false;
        unusableBytes_.reset();
    }
    try {
        Json daily = Json::object();
        for (const auto& [tool, perDay] : dailyCounts_) daily[tool] = toJson(perDay);
        const Json store{
            {"totals", toJson(counts_)}, {"rejected", toJson(rejectedCounts_)}, {"daily", std::move(daily)}};
        // The whole store is written each time, so a later save also carries counts that an
        // earlier failed one missed.
        writeFileAtomically(storageURL_, json::write(store));
    } catch (const Error&) {
        // Silent: the counts stay in memory and the next save writes them all.
    }
}

void ToolUsageCounter::record(const std::string& tool) {
    std::lock_guard guard(lock_);
    counts_[tool] += 1;
    dailyCounts_[tool][dayKey(clock_())] += 1;
    persistLocked();
}

void ToolUsageCounter::recordRejected(const std::string& tool) {
    std::lock_guard guard(lock_);
    // Rejections are counted apart and add nothing to the totals or the daily counts.
    rejectedCounts_[tool] += 1;
    persistLocked();
}

std::optional<std::string> ToolUsageCounter::report() {
    std::lock_guard guard(lock_);
    // Rejections alone therefore produce no report.
    if (counts_.empty()) return std::nullopt;
    std::string out = "工具用量: " + usageList(ordered(counts_), "=", " ");

    // Computed afresh on each call, because the day may have changed since the file was loaded.
    const std::string cutoff = cutoffKey(clock_());
    std::map<std::string, int64_t> recent;
    for (const auto& [tool, perDay] : dailyCounts_) {
        int64_t sum = 0;
        for (const auto& [day, count] : perDay) {
            if (day >= cutoff) sum += count;
        }
        if (sum >= 1) recent[tool] = sum;
    }
    if (!recent.empty()) out += " | 近" + std::to_string(windowDays) + "天: " + usageList(ordered(recent), "=", " ");
    // With two tools a and b, the full text could read "工具用量: a=5 b=2 | 近30天: a=3 | 拒绝=b×1".
    if (!rejectedCounts_.empty()) out += " | 拒绝=" + usageList(ordered(rejectedCounts_), "\u00D7", ",");
    return out;
}

void ToolUsageCounter::reset() {
    std::lock_guard guard(lock_);
    counts_.clear();
    rejectedCounts_.clear();
    dailyCounts_.clear();
    // Clearing the flag cancels the pending copy: the file is about to be deleted, and the next
    // recorded event starts a new one.
    keepFileAside_ = false;
    unusableBytes_.reset();
    std::error_code ignored;
    fs::remove(storageURL_, ignored);
}

}  // namespace qarn
