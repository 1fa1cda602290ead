#pragma once
#include <string>
#include <vector>

#include "model/document/Track.h"

namespace qarn {

// The layered parent as stored after a track preset was applied, and the names (as the preset
// writes them) of the layers whose sound was missing and became "gm-0", in layer order.
struct AggregatePresetApplyOutcome {
    Track parentTrack;
    std::vector<std::string> fallbackLayerNames;

    bool operator==(const AggregatePresetApplyOutcome&) const = default;
};

}  // namespace qarn
