/*
 * Joins the message into one line, sends it with a single unbuffered write, then raises SIGABRT.
 */
#include "foundation/FatalError.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qarn {

void fatalError(std::string_view message) {
    std::string line = "Fatal error: ";
    line += message;
    line += '\n';
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    std::abort();
}

}  // namespace qarn
