#pragma once
#include <map>
#include <set>
#include <vector>

#include "platform/UUID.h"

namespace qarn {

// Which MIDI tracks a deletion removes, and the new layer list of the parent that survives it.
struct MidiTrackRemovalPlan {
    std::set<UUID> victims;
    // Parent identifier to its new `layerIDs`; at most one entry.
    std::map<UUID, std::vector<UUID>> repairedParentLayers;

    bool operator==(const MidiTrackRemovalPlan&) const = default;
};

}  // namespace qarn
