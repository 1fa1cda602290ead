#include "foundation/MediaClock.h"

#include <time.h>

namespace qarn::MediaClock {

namespace {
constexpr double unixToReference = 978307200.0;

double read(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

double now() { return read(CLOCK_MONOTONIC); }
double absoluteTime() { return read(CLOCK_REALTIME) - unixToReference; }

}  // namespace qarn::MediaClock
