#pragma once
// Finding the track an agent method names.
#include <cstddef>
#include <string>

namespace qarn {
class Arranger;
}

namespace qarn::agent_track_lookup {

// The position of the MIDI track whose identifier text equals `trackID` exactly; otherwise
// not_found "Unknown MIDI track id '<id>'." (audio tracks included, since they have no notes).
size_t midiTrackIndex(const Arranger& arranger, const std::string& trackID);

}  // namespace qarn::agent_track_lookup
