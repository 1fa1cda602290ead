#include "HeadlessTransport.h"

#include <cmath>

#include "model/document/AppConstants.h"
#include "platform/MonotonicClock.h"
#include "storage/ArrangerDocument.h"

namespace qarn {

namespace {

double headlessUsableBar(double bar) { return std::isfinite(bar) && bar > 0 ? bar : 0; }

}  // namespace

HeadlessTransport::HeadlessTransport(const ArrangerDocument& document, Clock clock)
    : document_(document), clock_(clock ? std::move(clock) : Clock([] { return MonotonicClock::seconds(); })) {}

double HeadlessTransport::barAtSeconds(double seconds) const {
    const Arrangement& arrangement = document_.arrangement();
    const double bar = AppConstants::tickToBar(AppConstants::secToTick(seconds, arrangement.tempos),
                                               arrangement.timeSignatures);
    return headlessUsableBar(bar);
}

double HeadlessTransport::secondsAtBar(double bar) const {
    const Arrangement& arrangement = document_.arrangement();
    const double seconds = AppConstants::tickToSec(
        AppConstants::barToTick(headlessUsableBar(bar), arrangement.timeSignatures), arrangement.tempos);
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

double HeadlessTransport::currentSeconds() const {
    if (!playing_) return anchorSeconds_;
    const double elapsed = clock_() - anchorClock_;
    return anchorSeconds_ + (std::isfinite(elapsed) && elapsed > 0 ? elapsed : 0);
}

double HeadlessTransport::playheadBar() const { return barAtSeconds(currentSeconds()); }

void HeadlessTransport::play(double fromBar) {
    anchorSeconds_ = secondsAtBar(fromBar);
    anchorClock_ = clock_();
    playing_ = true;
}

void HeadlessTransport::pause() {
    anchorSeconds_ = currentSeconds();
    playing_ = false;
}

void HeadlessTransport::stop() {
    anchorSeconds_ = 0;
    playing_ = false;
}

void HeadlessTransport::seek(double toBar) {
    anchorSeconds_ = secondsAtBar(toBar);
    anchorClock_ = clock_();
}

}  // namespace qarn
