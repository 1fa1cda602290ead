#include "support/ManualClock.h"

#include <cmath>

#include "platform/Date.h"

namespace qarn::testing {

namespace {
std::int64_t toNanos(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1e9)); }

std::atomic<const ManualClock*> dateClock{nullptr};

double readDateClock() {
    const ManualClock* clock = dateClock.load();
    return clock ? clock->now() : 0;
}
}  // namespace

ManualClock::ManualClock(double startSeconds) : nanos_(toNanos(startSeconds)) {}

ManualClock::~ManualClock() {
    const ManualClock* self = this;
    if (dateClock.compare_exchange_strong(self, nullptr)) Date::setNowForTesting(nullptr);
}

void ManualClock::driveDateNow() {
    dateClock.store(this);
    Date::setNowForTesting(&readDateClock);
}

double ManualClock::now() const { return static_cast<double>(nanos_.load()) / 1e9; }

std::uint64_t ManualClock::nowNanos() const { return static_cast<std::uint64_t>(nanos_.load()); }

void ManualClock::advance(double seconds) { nanos_.fetch_add(toNanos(seconds)); }

void ManualClock::set(double seconds) { nanos_.store(toNanos(seconds)); }

std::function<double()> ManualClock::function() const {
    return [this] { return now(); };
}

}  // namespace qarn::testing
