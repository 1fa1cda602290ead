#pragma once
// Keeps a display analysis from running while the transport plays or its view is hidden: it
// cancels the analysis under way, remembers that one was held back, and replays one refresh when
// playback stops or the view shows again. Main thread only.
#include <functional>

namespace qarn {

class AnalysisRefreshGate {
public:
    AnalysisRefreshGate(std::function<bool()> hasInFlight, std::function<void()> cancelInFlight,
                        std::function<void()> scheduleRefresh, std::function<void()> onResume = {});

    bool visible() const { return visible_; }
    bool pendingWhilePlaying() const { return pendingWhilePlaying_; }
    bool pendingWhileHidden() const { return pendingWhileHidden_; }

    void notePlaybackStateChanged(bool playing);
    void noteVisibilityChanged(bool visible);
    void setPendingWhilePlaying() { pendingWhilePlaying_ = true; }
    void setPendingWhileHidden() { pendingWhileHidden_ = true; }

private:
    void replay();

    bool visible_ = true;
    bool pendingWhilePlaying_ = false;
    bool pendingWhileHidden_ = false;
    std::function<bool()> hasInFlight_;
    std::function<void()> cancelInFlight_;
    std::function<void()> scheduleRefresh_;
    std::function<void()> onResume_;
};

}  // namespace qarn
