#pragma once
#include <optional>
#include <string>
#include <vector>

#include "model/mixer/BusSend.h"

namespace qarn {

// Where a track's signal goes, as the mixers take it: its whole output to one bus (absent for
// the master) and its sends.
struct TrackRouting {
    std::optional<std::string> outputBusID;
    std::vector<BusSend> sends;

    bool operator==(const TrackRouting& other) const;
};

}  // namespace qarn
