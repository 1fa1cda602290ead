#pragma once
// How often the assistant's model called each tool, how often a call was rejected, and how often
// each tool was called on each day of a rolling 30-day window, kept across runs in
// "tool_usage.json" in the application-support root. Any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Date.h"

namespace qarn {

class ToolUsageCounter {
public:
    // Year, month and day of a moment, and day arithmetic, in a calendar and time zone.
    class Calendar {
    public:
        struct Day {
            int year = 0;
            int month = 0;
            int day = 0;
        };
        // The user's current calendar and time zone.
        static Calendar current();
        // A calendar by ICU locale identifier ("th_TH@calendar=buddhist") and time-zone identifier.
        static Calendar named(std::string locale, std::string timeZone);

        std::optional<Day> day(Date date) const;
        // `days` calendar days later (earlier when negative); nothing when that cannot be formed.
        std::optional<Date> addingDays(Date date, int days) const;

    private:
        std::string locale_;    // empty: the process's default
        std::string timeZone_;  // empty: the process's default
    };

    using Clock = std::function<Date()>;

    // The process-wide counter, over "tool_usage.json" in the application-support root, loaded
    // on first use.
    static std::shared_ptr<ToolUsageCounter> shared();
    // Forgets the shared counter; the next use loads it again.
    static void resetForTesting();

    // Loads the file; a missing or unusable one gives empty counts.
    explicit ToolUsageCounter(std::filesystem::path storageURL, Clock clock = {},
                              Calendar calendar = Calendar::current());

    const std::filesystem::path& storageURL() const { return storageURL_; }

    void record(const std::string& tool);
    void recordRejected(const std::string& tool);
    // "工具用量: a=5 b=3 | 近30天: a=5 b=3 | 拒绝=b×1", nothing before the first call.
    std::optional<std::string> report();
    // Forgets every count and deletes the file.
    void reset();

    // The "%04d%02d%02d" key of the moment's day; "" when the calendar cannot tell it.
    std::string dayKey(Date date) const;
    // The key of the day 29 days before `now` (of `now` when that cannot be formed): the first
    // day of the window.
    std::string cutoffKey(Date now) const;

private:
    void loadFromDisk();
    void persistLocked();

    std::mutex lock_;
    std::map<std::string, int64_t> counts_;
    std::map<std::string, int64_t> rejectedCounts_;
    std::map<std::string, std::map<std::string, int64_t>> dailyCounts_;
    std::filesystem::path storageURL_;
    Clock clock_;
    Calendar calendar_;
    // The file could not be used: copied aside before the first save replaces it.
    bool keepFileAside_ = false;
    std::optional<std::string> unusableBytes_;
};

}  // namespace qarn
