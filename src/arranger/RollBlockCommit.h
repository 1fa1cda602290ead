#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/document/MIDICCEvent.h"
#include "model/document/MIDINote.h"
#include "platform/UUID.h"

namespace qarn {

// What the piano roll hands over for one edited block. Positions count from the block's current
// start, or from its new start when `startTickOverride` is given. The arranger reads the first
// five fields; the owner maps travel with the commit for the editor's own use.
struct RollBlockCommit {
    std::vector<MIDINote> notes;
    std::vector<MIDICCEvent> ccEvents;
    // The end the block must reach at least, in ticks from its start.
    std::optional<double> extendTo;
    // How far the block is asked to grow to the left; 0 or less asks for nothing.
    double extendLeftTicks = 0;
    // Only a tick before the block's current start has an effect.
    std::optional<double> startTickOverride;
    std::map<UUID, std::string> noteOwners;
    std::map<UUID, std::string> ccOwners;

    bool operator==(const RollBlockCommit&) const = default;
};

}  // namespace qarn
