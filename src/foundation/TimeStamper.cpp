/*
 * Writes local calendar fields as zero-padded digits, so stamps taken at one UTC offset sort by
 * time as text.
 */
#include "foundation/TimeStamper.h"

#include <cstdio>

namespace qarn::TimeStamper {

std::string timestamp() { return timestamp(std::time(nullptr)); }

std::string timestamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[40];
    // `tm_year` counts from 1900 and `tm_mon` from 0: 126 and 2 give "202603".
    std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

}  // namespace qarn::TimeStamper
