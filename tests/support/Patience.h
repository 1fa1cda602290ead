#pragma once

namespace qarn::testing {

// Seconds a test waits for what it awaits: a condition, a run of round trips to a fake service, an
// answer of a program it runs (a host's answer on its socket, a line the host prints). The test
// shares the machine with every test running at once and with whatever else runs there: a wait
// that is only slow must not fail the test, while one that hangs still does, this much later. A
// sanitizer build runs several times slower, so it waits longer.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr double kPatience = 360.0;
#else
inline constexpr double kPatience = 60.0;
#endif

// The same patience, named where a test waits for a program it runs.
inline constexpr double kAnswerPatience = kPatience;

}  // namespace qarn::testing
