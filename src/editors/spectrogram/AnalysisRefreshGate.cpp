/*
 * Cancels analysis when playback starts or the view hides and replays a held-back refresh later.
 * Playback and visibility keep separate marks, and each is replayed by its own resume.
 */
#include "editors/spectrogram/AnalysisRefreshGate.h"

namespace qarn {

AnalysisRefreshGate::AnalysisRefreshGate(std::function<bool()> hasInFlight, std::function<void()> cancelInFlight,
                                         std::function<void()> scheduleRefresh, std::function<void()> onResume)
    : hasInFlight_(std::move(hasInFlight)), cancelInFlight_(std::move(cancelInFlight)),
      scheduleRefresh_(std::move(scheduleRefresh)), onResume_(std::move(onResume)) {}

void AnalysisRefreshGate::replay() {
    if (onResume_) onResume_();
    if (scheduleRefresh_) scheduleRefresh_();
}

void AnalysisRefreshGate::notePlaybackStateChanged(bool playing) {
    if (playing) {
        // An earlier mark survives a start with nothing running.
        if (hasInFlight_ && hasInFlight_()) pendingWhilePlaying_ = true;
        // Comes after the in-flight question, because cancelling would change its answer.
        if (cancelInFlight_) cancelInFlight_();
        return;
    }
    if (!pendingWhilePlaying_) return;
    // Cleared before the replay, so a mark set again during it is kept.
    pendingWhilePlaying_ = false;
    replay();
}

void AnalysisRefreshGate::noteVisibilityChanged(bool visible) {
    // A repeated hide would find nothing in flight after the first cancel and wipe the mark.
    if (visible == visible_) return;
    visible_ = visible;
    if (!visible) {
        pendingWhileHidden_ = hasInFlight_ && hasInFlight_();
        if (cancelInFlight_) cancelInFlight_();
        return;
    }
    if (!pendingWhileHidden_) return;
    pendingWhileHidden_ = false;
    replay();
}

}  // namespace qarn
