/*
 * Turns errno values into text through the standard generic error category.
 */
#include "platform/Error.h"

#include <system_error>

namespace qarn {

std::string systemErrorText(int code) { return std::generic_category().message(code); }

}  // namespace qarn
