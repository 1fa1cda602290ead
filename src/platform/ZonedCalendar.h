#pragma once
// Calendar boundaries in the user's calendar and time zone (ICU), or in named ones for tests and
// for callers that know better.
#include <optional>
#include <string>

#include "platform/Date.h"

namespace qarn {

class ZonedCalendar {
public:
    // The process's default locale and time zone (TZ).
    static ZonedCalendar current() { return ZonedCalendar(); }
    // An empty text keeps the process default; an unknown zone reads as GMT, as ICU has it.
    static ZonedCalendar named(std::string locale, std::string timeZone);

    // The first instant of the calendar month that holds `date`; none when ICU cannot tell.
    std::optional<Date> startOfMonth(Date date) const;

    const std::string& locale() const { return locale_; }
    const std::string& timeZone() const { return timeZone_; }

private:
    std::string locale_;
    std::string timeZone_;
};

}  // namespace qarn
