#include "platform/Date.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace qarn {

namespace {

std::atomic<double (*)()> nowHook{nullptr};

// Days from 1970-01-01 in the proleptic Gregorian calendar, and back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

// The four-digit years of the text form bound what can be written: 0000-01-01T00:00:00Z to
// 9999-12-31T23:59:59Z, in Unix seconds.
constexpr int64_t earliestWritable = -62167219200;
constexpr int64_t latestWritable = 253402300799;

bool readDigits(std::string_view text, size_t at, size_t count, unsigned& value) {
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

}  // namespace

Date Date::now() {
    if (auto hook = nowHook.load(std::memory_order_acquire)) return Date(hook());
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return fromUnix(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9);
}

void Date::setNowForTesting(double (*now)()) { nowHook.store(now, std::memory_order_release); }

std::string Date::iso8601() const {
    // Out-of-range and non-finite times are clamped to what four-digit years can show, so the
    // text always reads back; NaN gives the reference date.
    const double unix = std::floor(timeIntervalSince1970());
    int64_t seconds;
    if (std::isnan(unix)) seconds = static_cast<int64_t>(unixEpochOffset);
    else if (unix <= static_cast<double>(earliestWritable)) seconds = earliestWritable;
    else if (unix >= static_cast<double>(latestWritable)) seconds = latestWritable;
    else seconds = static_cast<int64_t>(unix);

    int64_t days = seconds / 86400;
    int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    // Digits placed by hand: the agent interface stamps every answer, and a formatted print is
    // most of that stamp's cost. The clamp above keeps the year within 0 to 9999.
    char text[20] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0',
                     'T', '0', '0', ':', '0', '0', ':', '0', '0', 'Z'};
    const auto put = [&text](int at, int digits, int64_t value) {
        for (int i = digits - 1; i >= 0; --i, value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, 4, year);
    put(5, 2, month);
    put(8, 2, day);
    put(11, 2, secondOfDay / 3600);
    put(14, 2, secondOfDay / 60 % 60);
    put(17, 2, secondOfDay % 60);
    return std::string(text, sizeof text);
}

std::optional<Date> Date::fromISO8601(std::string_view text) {
    // "YYYY-MM-DDTHH:MM:SSZ", nothing more, nothing less.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    unsigned year, month, day, hour, minute, second;
    if (!readDigits(text, 0, 4, year) || !readDigits(text, 5, 2, month) || !readDigits(text, 8, 2, day) ||
        !readDigits(text, 11, 2, hour) || !readDigits(text, 14, 2, minute) || !readDigits(text, 17, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const int64_t days = daysFromCivil(year, month, day);
    const int64_t unix = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
    return fromUnix(static_cast<double>(unix));
}

}  // namespace qarn
