#pragma once
#include <vector>

#include "model/document/Track.h"

namespace qarn {

// The tracks that sound when one track is auditioned: a layered parent's layers, or a layer alone.
struct AuditionTargetPlan {
    std::vector<Track> tracks;

    bool operator==(const AuditionTargetPlan&) const = default;
};

}  // namespace qarn
