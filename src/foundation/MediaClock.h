#pragma once

namespace qarn {

// The two clocks of the system; safe on any thread, the render thread included.
namespace MediaClock {

// Monotonic media time in seconds from an arbitrary origin, unaffected by wall-clock changes.
double now();
// Wall-clock time in seconds since 2001-01-01 00:00:00 UTC.
double absoluteTime();

}  // namespace MediaClock

}  // namespace qarn
