/*
 * Checks the conversions between Date, which holds seconds counted from 2001-01-01T00:00:00Z, Unix
 * time and one fixed ISO 8601 text form. The tests push values through iso8601() and fromISO8601()
 * in both directions, against hand-written tables and against the C library. They also pin down
 * the edges: fractions, values too large for four-digit years, and malformed text. The last test
 * swaps the clock behind Date::now() through a process-wide hook, which it must clear before it
 * ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "platform/Date.h"

namespace qarn {
namespace {

TEST(Date, ReferenceDateIsZero) {
    EXPECT_EQ(Date(0).iso8601(), "2001-01-01T00:00:00Z");
    auto parsed = Date::fromISO8601("2001-01-01T00:00:00Z");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->timeIntervalSinceReferenceDate(), 0.0);
    EXPECT_EQ(Date::fromUnix(0).iso8601(), "1970-01-01T00:00:00Z");
    // 1970 to 2001 spans 31 years with 8 leap days, so 11323 days of 86400 seconds, which gives
    // 978307200. Exact comparison works because a double holds whole seconds of this size without
    // rounding.
    EXPECT_EQ(Date::fromUnix(0).timeIntervalSinceReferenceDate(), -978307200.0);
    EXPECT_EQ(Date(10).timeIntervalSince(Date(4)), 6.0);
    EXPECT_EQ(Date(10).addingTimeInterval(-2.5).timeIntervalSinceReferenceDate(), 7.5);
}

TEST(Date, KnownInstants) {
    struct Case {
        const char* text;
        double sinceReference;
    };
    // The offsets count from 2001. For 2000-02-29T12:00:00Z, 306 days and 12 hours remain in the
    // year, so 306.5 * 86400 = 26481600, negated. The last two rows start from Unix values, hence
    // the subtraction of 978307200.
    const Case cases[] = {
        {"2001-01-01T00:00:01Z", 1},
        {"2000-12-31T23:59:59Z", -1},
        {"2000-02-29T12:00:00Z", -26481600},  // leap day of a year divisible by 400
        {"2024-02-29T00:00:00Z", 730857600},
        {"2026-12-14T05:37:25Z", 818919445},
        {"1970-01-01T00:00:00Z", -978307200},
        {"1969-12-31T23:59:59Z", -978307201},
        {"0000-01-01T00:00:00Z", -62167219200.0 - 978307200},
        {"9999-12-31T23:59:59Z", 253402300799.0 - 978307200},
    };
    for (const Case& c : cases) {
        auto date = Date::fromISO8601(c.text);
        ASSERT_TRUE(date) << c.text;
        EXPECT_EQ(date->timeIntervalSinceReferenceDate(), c.sinceReference) << c.text;
        EXPECT_EQ(Date(c.sinceReference).iso8601(), c.text);
    }
}

// Walks from 1900 up to 2100 in steps of 183 days and 18881 seconds, so date and time of day both
// shift at each step. The span includes 1900, which has no leap day, and 2000, which has one.
TEST(Date, AgreesWithTheCLibraryAcrossCenturies) {
    // A stride that is prime and not a whole number of days visits every time of day.
    for (int64_t unix = -2208988800; unix < 4102444800; unix += 7919 * 1999) {
        time_t t = static_cast<time_t>(unix);
        tm parts{};
        // gmtime_r breaks the time down in UTC, so the machine's time zone cannot affect the
        // expected text.
        gmtime_r(&t, &parts);
        char expected[32];
        strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &parts);
        Date date = Date::fromUnix(static_cast<double>(unix));
        ASSERT_EQ(date.iso8601(), expected) << unix;
        auto back = Date::fromISO8601(expected);
        ASSERT_TRUE(back) << expected;
        ASSERT_EQ(back->timeIntervalSince1970(), static_cast<double>(unix));
    }
}

// Rounding goes down, not toward zero. Date(-0.001) floors to -1 and prints 23:59:59 of the day
// before; truncation would give 0 and print a moment later than the value. Likewise -1.5 becomes
// -2.
TEST(Date, FractionsFloorTowardThePast) {
    EXPECT_EQ(Date(0.999).iso8601(), "2001-01-01T00:00:00Z");
    EXPECT_EQ(Date(59.5).iso8601(), "2001-01-01T00:00:59Z");
    EXPECT_EQ(Date(-0.001).iso8601(), "2000-12-31T23:59:59Z");
    EXPECT_EQ(Date(-1.5).iso8601(), "2000-12-31T23:59:58Z");
    EXPECT_EQ(Date::fromUnix(-0.5).iso8601(), "1969-12-31T23:59:59Z");
}

TEST(Date, ValuesBeyondFourDigitYearsClampAndStillReadBack) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* text;
    };
    // Converting a double that is out of range, infinite or NaN to an integer is undefined in C++,
    // so these values need handling before any such cast. NaN has no nearest end to clamp to and
    // comes out as the reference date.
    const Case cases[] = {
        {1e300, "9999-12-31T23:59:59Z"}, {inf, "9999-12-31T23:59:59Z"},          {-1e300, "0000-01-01T00:00:00Z"},
        {-inf, "0000-01-01T00:00:00Z"},  {std::nan(""), "2001-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Date(c.value).iso8601(), c.text) << c.value;
        EXPECT_TRUE(Date::fromISO8601(c.text));
    }
}

TEST(Date, RejectsEverythingButTheExactForm) {
    // A length check alone is not enough: "-001-01-01T00:00:00Z" has the right 20 characters, so
    // every digit position needs its own test. Day limits depend on month and year, as with 1900,
    // divisible by 100 but not by 400. Hour 24 and second 60 are refused too.
    const char* rejected[] = {
        "",
        "2024-01-01",
        "2024-01-01T00:00:00",
        "2024-01-01T00:00:00z",
        "2024-01-01t00:00:00Z",
        "2024-01-01 00:00:00Z",
        "2024-01-01T00:00:00.000Z",
        "2024-01-01T00:00:00.5Z",
        "2024-01-01T00:00:00+00:00",
        "2024-01-01T00:00:00+0000",
        "2024-01-01T00:00Z",
        "20240101T000000Z",
        "2024-1-01T00:00:00Z",
        "+2024-01-01T00:00:00Z",
        "-001-01-01T00:00:00Z",
        " 2024-01-01T00:00:00Z",
        "2024-01-01T00:00:00Z ",
        "2024-01-01T00:00:00ZZ",
        "2024-13-01T00:00:00Z",
        "2024-00-01T00:00:00Z",
        "2024-01-00T00:00:00Z",
        "2024-01-32T00:00:00Z",
        "2024-02-30T00:00:00Z",
        "2023-02-29T00:00:00Z",
        "1900-02-29T00:00:00Z",
        "2024-04-31T00:00:00Z",
        "2024-01-01T24:00:00Z",
        "2024-01-01T00:60:00Z",
        "2024-01-01T00:00:60Z",
        "2024-01-01T0a:00:00Z",
        "2024-01-01T00:00:0-Z",
        "2024-01-01T00:00:00\xef\xbc\xba",
    };
    // The quotes in the message make leading and trailing spaces visible when a case fails.
    for (const char* text : rejected) EXPECT_FALSE(Date::fromISO8601(text)) << '"' << text << '"';
}

TEST(Date, RoundTripsEveryMonthEnd) {
    const char* texts[] = {"2023-01-31T23:59:59Z", "2023-02-28T23:59:59Z", "2024-02-29T23:59:59Z",
                           "2023-03-31T00:00:00Z", "2023-04-30T12:34:56Z", "2023-06-30T01:02:03Z",
                           "2023-09-30T10:10:10Z", "2023-11-30T11:11:11Z", "2023-12-31T23:59:59Z"};
    for (const char* text : texts) {
        auto date = Date::fromISO8601(text);
        ASSERT_TRUE(date) << text;
        EXPECT_EQ(date->iso8601(), text);
    }
    // One added second must carry through minute, hour, day, month and year. From 28 February it
    // lands on 29 February in 2024 but on 1 March in 2023.
    const std::pair<const char*, const char*> rollovers[] = {
        {"2023-02-28T23:59:59Z", "2023-03-01T00:00:00Z"}, {"2024-02-28T23:59:59Z", "2024-02-29T00:00:00Z"},
        {"2024-02-29T23:59:59Z", "2024-03-01T00:00:00Z"}, {"2023-12-31T23:59:59Z", "2024-01-01T00:00:00Z"},
        {"1999-12-31T23:59:59Z", "2000-01-01T00:00:00Z"},
    };
    for (auto [from, to] : rollovers) EXPECT_EQ(Date::fromISO8601(from)->addingTimeInterval(1).iso8601(), to);
}

// Counted from the reference date, so 123.25 means 2 minutes 3.25 seconds into 2001, printed as
// 00:02:03.
double fixedNow() { return 123.25; }

TEST(Date, NowFollowsTheWallClockOrTheTestHook) {
    // Bracketed by the same clock Date reads; time() may come from a coarser clock.
    auto wallClock = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    // The second of slack on both sides allows for rounding and small clock adjustments between
    // the readings.
    const double before = wallClock() - 1;
    const double now = Date::now().timeIntervalSince1970();
    const double after = wallClock() + 1;
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);

    Date::setNowForTesting(&fixedNow);
    EXPECT_EQ(Date::now().timeIntervalSinceReferenceDate(), 123.25);
    EXPECT_EQ(Date::now().iso8601(), "2001-01-01T00:02:03Z");
    Date::setNowForTesting(nullptr);
    // With the hook still set, now would be 978307323.25 in Unix time, far below before, so this
    // proves that nullptr restored the real clock.
    EXPECT_GE(Date::now().timeIntervalSince1970(), before);
}

}  // namespace
}  // namespace qarn
