#pragma once
// Reading a secret (an API key) typed at a terminal without showing it.
#include <optional>
#include <string>

namespace qarn {

// One line from `fd` without its line feed; nothing at the end of input before any byte. On a
// terminal the echo is off while the line is typed (the line feed is still echoed, so the prompt's
// line ends) and the terminal's settings are put back afterwards. Other input (a pipe, a file) is
// read the same way, without touching it. SIGINT, SIGTERM, SIGHUP and SIGQUIT end the program
// during the read even where the calling thread blocks them (not where the program ignores them):
// it dies of the signal, on a terminal after the settings were put back.
std::optional<std::string> readSecretLine(int fd);

}  // namespace qarn
