#pragma once
#include <ctime>
#include <string>

namespace qarn {

// Local time for file names: "yyyyMMdd_HHmmss" (Gregorian, ASCII digits, 24-hour clock),
// whatever the user's language or clock preference.
namespace TimeStamper {

std::string timestamp();
std::string timestamp(std::time_t when);

}  // namespace TimeStamper

}  // namespace qarn
