/*
 * Resolves track identifiers for agent calls: one lookup gives a position among the MIDI tracks or
 * throws, the other only tells whether a MIDI or audio track carries the identifier.
 */
#include "agent/executor/AgentTrackLookup.h"

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"

namespace qarn {

namespace agent_track_lookup {

size_t midiTrackIndex(const Arranger& arranger, const std::string& trackID) {
    if (const auto index = arranger.trackIndex(trackID)) return *index;
    throw AgentAPIError::notFound("Unknown MIDI track id '" + trackID + "'.");
}

}  // namespace agent_track_lookup

bool AgentCommandExecutor::trackExists(std::string_view trackID, const Arrangement& arrangement) {
    for (const auto& track : arrangement.tracks)
        if (track.id.string() == trackID) return true;
    // An audio track's identifier gives true here although midiTrackIndex would refuse it.
    for (const auto& track : arrangement.audioTracks)
        if (track.id.string() == trackID) return true;
    return false;
}

}  // namespace qarn
