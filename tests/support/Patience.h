#pragma once

namespace qarn::testing {

// Seconds a condition awaited by a test may take on a loaded machine; a sanitizer build runs
// several times slower, so it waits longer.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr double kPatience = 60.0;
#else
inline constexpr double kPatience = 10.0;
#endif

}  // namespace qarn::testing
