#pragma once
#include <string_view>

namespace qarn {

// Ends the process after writing "Fatal error: " and the message to standard error. For broken
// installations only, never for bad input.
[[noreturn]] void fatalError(std::string_view message);

}  // namespace qarn
