#pragma once
// The per-track matrices a mix analysis needs for its masking block, from the shared display
// analysis coordinator (cache, disk, or one shared render).
#include "analysis/TrackMatrixProviding.h"

namespace qarn {

class DisplayTrackMatrices : public TrackMatrixProviding {
public:
    // Main thread; `completion` runs once on the main loop, with none when no matrices could be made.
    void trackMatrices(const MixdownRequest& request, std::function<void(Matrices)> completion) override;
};

}  // namespace qarn
