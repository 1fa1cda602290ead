/*
 * Finds the start of a month by setting an ICU calendar to the date and winding its fields back to
 * the first day's midnight. Each call opens and closes its own calendar, so calls share no ICU
 * object.
 */
#include "platform/ZonedCalendar.h"

#include <cmath>
#include <memory>

#include <unicode/ucal.h>
#include <unicode/unistr.h>

namespace qarn {

ZonedCalendar ZonedCalendar::named(std::string locale, std::string timeZone) {
    ZonedCalendar calendar;
    calendar.locale_ = std::move(locale);
    calendar.timeZone_ = std::move(timeZone);
    return calendar;
}

std::optional<Date> ZonedCalendar::startOfMonth(Date date) const {
    const double millis = date.timeIntervalSince1970() * 1000.0;
    // NaN and infinity lie in no month.
    if (!std::isfinite(millis)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString zone = icu::UnicodeString::fromUTF8(timeZone_);
    // Closes the C handle on each way out of the method.
    struct Closer {
        void operator()(UCalendar* calendar) const { ucal_close(calendar); }
    };
    std::unique_ptr<UCalendar, Closer> calendar(
        ucal_open(timeZone_.empty() ? nullptr : zone.getTerminatedBuffer(), timeZone_.empty() ? 0 : -1,
                  locale_.empty() ? nullptr : locale_.c_str(), UCAL_DEFAULT, &status));
    if (U_FAILURE(status) || !calendar) return std::nullopt;
    // ICU calls that take status do nothing once it holds a failure, so the one check after the
    // last call covers this one too.
    ucal_setMillis(calendar.get(), millis, &status);
    // Day 1 at the day's first instant: a midnight that the zone skips becomes the first wall
    // time that exists.
    ucal_set(calendar.get(), UCAL_DATE, 1);
    ucal_set(calendar.get(), UCAL_HOUR_OF_DAY, 0);
    ucal_set(calendar.get(), UCAL_MINUTE, 0);
    ucal_set(calendar.get(), UCAL_SECOND, 0);
    ucal_set(calendar.get(), UCAL_MILLISECOND, 0);
    // The fields set above are turned into a time here: in a Gregorian calendar, 17 March 15:30
    // becomes 1 March 00:00 in the calendar's zone. The result is in milliseconds, hence the
    // division below.
    const UDate start = ucal_getMillis(calendar.get(), &status);
    if (U_FAILURE(status)) return std::nullopt;
    return Date::fromUnix(start / 1000.0);
}

}  // namespace qarn
