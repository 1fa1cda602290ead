/*
 * Holds the set of loading tracks, publishes it when it changes and runs a repeating timer while
 * it isn't empty. Tracks are kept in a set, not counted: after two begins for one track, a single
 * end finishes it.
 */
#include "audio/mix/TrackLoadIndicator.h"

#include "platform/MainLoop.h"

namespace qarn {

namespace {
std::shared_ptr<TrackLoadIndicator>& sharedLoadIndicator() {
    static std::shared_ptr<TrackLoadIndicator> instance;
    return instance;
}
}  // namespace

TrackLoadIndicator& TrackLoadIndicator::shared() {
    auto& instance = sharedLoadIndicator();
    if (!instance) instance = std::shared_ptr<TrackLoadIndicator>(new TrackLoadIndicator());
    return *instance;
}

void TrackLoadIndicator::resetForTesting() {
    auto& instance = sharedLoadIndicator();
    // Stopped explicitly, because the instance outlives the reset if something else still shares
    // it.
    if (instance) instance->stopTicker();
    instance.reset();
}

TrackLoadIndicator::~TrackLoadIndicator() { timer_.cancel(); }

void TrackLoadIndicator::begin(const UUID& trackID) {
    if (loading_.insert(trackID).second) loadingTrackIDs.set(loading_);
    // The set can be empty here only if the notification above led back into end or endAll; then
    // no ticker is started.
    if (!ticking_ && !loading_.empty()) startTicker();
}

void TrackLoadIndicator::end(const UUID& trackID) {
    if (loading_.erase(trackID) != 0) loadingTrackIDs.set(loading_);
    if (loading_.empty()) stopTicker();
}

void TrackLoadIndicator::endAll() {
    if (loading_.empty()) return;
    loading_.clear();
    loadingTrackIDs.set(loading_);
    stopTicker();
}

bool TrackLoadIndicator::isLoading(const UUID& trackID) const { return loading_.count(trackID) != 0; }

void TrackLoadIndicator::startTicker() {
    ticking_ = true;
    // Held weakly: the timer keeps no indicator alive.
    std::weak_ptr<TrackLoadIndicator> weak = weak_from_this();
    timer_ = MainLoop::shared().repeat(tickInterval, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

void TrackLoadIndicator::stopTicker() {
    ticking_ = false;
    timer_.cancel();
    timer_ = TimerHandle();
}

void TrackLoadIndicator::tick() {
    // Covers a tick that arrives after the ticker was stopped, and the time before a callback is
    // installed.
    if (!ticking_ || loading_.empty() || !onTick) return;
    // Copies, so the callback may begin or end loads, or replace itself.
    const auto callback = onTick;
    const std::set<UUID> current = loading_;
    callback(current);
}

}  // namespace qarn
