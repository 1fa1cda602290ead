#pragma once
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

// A point in time: seconds since 2001-01-01 00:00:00 UTC.
class Date {
public:
    static constexpr double unixEpochOffset = 978307200.0;  // seconds from 1970 to 2001

    constexpr Date() = default;
    constexpr explicit Date(double sinceReferenceDate) : seconds_(sinceReferenceDate) {}

    static Date now();
    static Date fromUnix(double unixSeconds) { return Date(unixSeconds - unixEpochOffset); }

    double timeIntervalSinceReferenceDate() const { return seconds_; }
    double timeIntervalSince1970() const { return seconds_ + unixEpochOffset; }
    double timeIntervalSince(Date other) const { return seconds_ - other.seconds_; }
    Date addingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }

    // "2026-12-14T05:37:25Z": whole seconds (fractions truncated toward the past), UTC. Times
    // beyond the four-digit years are clamped to 0000-01-01 or 9999-12-31; NaN writes 2001-01-01.
    std::string iso8601() const;
    // Accepts exactly "YYYY-MM-DDTHH:MM:SSZ"; fractions, offsets and other forms are refused.
    static std::optional<Date> fromISO8601(std::string_view text);

    auto operator<=>(const Date&) const = default;  // NOLINT(modernize-use-nullptr): a clang-tidy 14 misreading

    // Tests that need a fixed "now" replace the clock with a function giving seconds since the
    // reference date; nullptr restores the wall clock.
    static void setNowForTesting(double (*now)());

private:
    double seconds_ = 0;
};

}  // namespace qarn
