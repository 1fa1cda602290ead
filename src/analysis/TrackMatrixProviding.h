#pragma once
// The per-track time-frequency matrices of a whole project, as the display analysis produces
// them. Mix analysis of one track asks for them to find where the other tracks mask it; until a
// provider is installed that step has nothing to work on and is left out.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "analysis/TimeFrequencyMatrix.h"
#include "audio/mix/MixdownRequest.h"

namespace qarn {

class TrackMatrixProviding {
public:
    // Track identifier → matrix; none when the matrices could not be made.
    using Matrices = std::optional<std::map<std::string, TimeFrequencyMatrix>>;

    virtual ~TrackMatrixProviding() = default;
    // Main thread; `completion` runs once on the main loop.
    virtual void trackMatrices(const MixdownRequest& request, std::function<void(Matrices)> completion) = 0;
};

}  // namespace qarn
