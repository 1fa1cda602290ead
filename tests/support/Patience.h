#pragma once

namespace qarn::testing {

// Seconds a condition awaited by a test may take on a loaded machine; a sanitizer build runs
// several times slower, so it waits longer.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr double kPatience = 60.0;
#else
inline constexpr double kPatience = 10.0;
#endif

// Seconds a test waits for an answer of a program it runs (a host's answer on its socket, a line the
// host prints). That program shares the machine with every test running at once: one that is only
// slow must not fail the test, while one that hangs still does, this much later.
inline constexpr double kAnswerPatience = 6 * kPatience;

}  // namespace qarn::testing
