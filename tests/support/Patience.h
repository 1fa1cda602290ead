#pragma once

namespace qarn::testing {

// Seconds a condition awaited by a test may take on a loaded machine.
inline constexpr double kPatience = 10.0;

}  // namespace qarn::testing
