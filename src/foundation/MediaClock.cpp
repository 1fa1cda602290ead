/*
 * Forwards each reading to a platform clock and keeps no state of its own.
 */
#include "foundation/MediaClock.h"

#include "platform/Date.h"
#include "platform/MonotonicClock.h"

namespace qarn::MediaClock {

double now() { return MonotonicClock::seconds(); }

double absoluteTime() { return Date::now().timeIntervalSinceReferenceDate(); }

}  // namespace qarn::MediaClock
