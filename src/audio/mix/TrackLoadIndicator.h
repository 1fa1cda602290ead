#pragma once
#include <functional>
#include <memory>
#include <set>

#include "platform/EventLoop.h"
#include "platform/Observable.h"
#include "platform/UUID.h"

namespace qarn {

// Which tracks are busy loading an instrument or its samples, with a steady animation tick while
// any is. The shell's views call `begin` and `end` around a track's loading work, observe
// `loadingTrackIDs` and install `onTick`. One process-wide instance; main thread only.
class TrackLoadIndicator : public std::enable_shared_from_this<TrackLoadIndicator> {
public:
    static constexpr double tickInterval = 1.0 / 30.0;

    static TrackLoadIndicator& shared();
    // The next shared() makes a fresh instance; the old one stops ticking.
    static void resetForTesting();

    ~TrackLoadIndicator();
    TrackLoadIndicator(const TrackLoadIndicator&) = delete;
    TrackLoadIndicator& operator=(const TrackLoadIndicator&) = delete;

    // Observers hear of every change of the set, and only of changes.
    Observable<std::set<UUID>> loadingTrackIDs;
    // Called with the loading tracks on every tick while there are any.
    std::function<void(const std::set<UUID>&)> onTick;

    void begin(const UUID& trackID);
    void end(const UUID& trackID);
    void endAll();
    bool isLoading(const UUID& trackID) const;
    bool isTicking() const { return ticking_; }

private:
    TrackLoadIndicator() = default;
    void startTicker();
    void stopTicker();
    void tick();

    std::set<UUID> loading_;  // what `loadingTrackIDs` holds
    TimerHandle timer_;
    bool ticking_ = false;
};

}  // namespace qarn
