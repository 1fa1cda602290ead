/*
 * Resolves where written blocks land: a track without a parent receives them itself, and a layer
 * hands them to its parent. Only one step up is taken, even if that parent has a parent of its
 * own. The index form reuses the identifier form and then looks up the position of the result.
 */
#include "model/layers/TrackWriteTarget.h"

#include "model/document/Arrangement.h"

namespace qarn {

namespace {

// The caller must have checked that `layer.aggregateID` is set, since it is dereferenced here. The
// first track with that identifier decides the answer.
const Track* parentOf(const Track& layer, const TrackList& tracks) {
    for (const Track& track : tracks)
        if (track.id == *layer.aggregateID) return track.isAggregate ? &track : nullptr;
    return nullptr;
}

}  // namespace

std::optional<std::string> TrackWriteTarget::blockTargetID(const std::string& trackID, const Arrangement& arrangement) {
    for (const Track& track : arrangement.tracks) {
        if (track.id.string() != trackID) continue;
        if (!track.aggregateID) return trackID;
        if (const Track* parent = parentOf(track, arrangement.tracks)) return parent->id.string();
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::int64_t> TrackWriteTarget::blockTargetIndex(std::int64_t trackIndex,
                                                               const Arrangement& arrangement) {
    const auto& tracks = arrangement.tracks;
    if (trackIndex < 0 || trackIndex >= static_cast<std::int64_t>(tracks.size())) return std::nullopt;
    const Track& track = tracks[static_cast<size_t>(trackIndex)];
    if (!track.aggregateID) return trackIndex;
    const auto target = blockTargetID(track.id.string(), arrangement);
    if (!target) return std::nullopt;
    // Turns the identifier back into a position in the same list.
    for (size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i].id.string() == *target) return static_cast<std::int64_t>(i);
    return std::nullopt;
}

}  // namespace qarn
