#pragma once
// Reading a secret (an API key) typed at a terminal without showing it.
#include <optional>
#include <string>

namespace qarn {

// One line from `fd` without its line feed; nothing at the end of input before any byte. On a
// terminal the echo is off while the line is typed (the line feed is still echoed, so the prompt's
// line ends) and the terminal's settings are put back afterwards, also when a signal ends the
// program meanwhile. Other input (a pipe, a file) is read the same way, without touching it.
std::optional<std::string> readSecretLine(int fd);

}  // namespace qarn
