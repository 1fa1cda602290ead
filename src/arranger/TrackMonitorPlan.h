#pragma once
#include <vector>

#include "model/document/Track.h"

namespace qarn {

// What live input plays: the channel taking the focus, and every track to monitor (layered
// parents replaced by their layers, each track once, never empty).
struct TrackMonitorPlan {
    Track focusTrack;
    std::vector<Track> groupTracks;

    bool operator==(const TrackMonitorPlan&) const = default;
};

}  // namespace qarn
