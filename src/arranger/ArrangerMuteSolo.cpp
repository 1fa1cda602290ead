/*
 * Keeps mute and solo consistent after layers are added to or moved within the track structure.
 * New layers first take over the parent's muted or soloed state, then the player receives a fresh
 * map covering both track lists.
 */
#include <algorithm>

#include "arranger/Arranger.h"

namespace qarn {

void Arranger::reconcileMuteSoloAfterStructureChange(const std::optional<UUID>& parentID,
                                                     const std::vector<UUID>& newLayerIDs) {
    // Propagation must come before the map is built, or the player would get the layers' old
    // flags. The player is updated even when there are no new layers.
    if (parentID && !newLayerIDs.empty()) propagateParentMuteSolo(*parentID, newLayerIDs);
    if (auto player = mixPlayer()) player->applySoloMuteStates(soloMuteStateMap());
}

void Arranger::propagateParentMuteSolo(const UUID& parentID, const std::vector<UUID>& layerIDs) {
    const auto& tracks = arrangement_.tracks;
    auto parent = std::find_if(tracks.begin(), tracks.end(), [&](const Track& track) { return track.id == parentID; });
    if (parent == tracks.end()) return;
    const bool parentMuted = !parent->isEnabled;
    const bool parentSoloed = parent->isSolo;
    // The parent's state is only ever added: an enabled parent without solo does not unmute or
    // unsolo a layer. With a muted parent, a soloed layer ends up muted and still soloed.
    if (!parentMuted && !parentSoloed) return;
    for (const auto& layerID : layerIDs) {
        auto layer = std::find_if(arrangement_.tracks.begin(), arrangement_.tracks.end(),
                                  [&](const Track& track) { return track.id == layerID; });
        // An ID that matches no track is skipped and the remaining layers are still handled.
        if (layer == arrangement_.tracks.end()) continue;
        const auto index = static_cast<size_t>(layer - arrangement_.tracks.begin());
        // These writes belong to the structural edit that called: no undo, log or stamp here.
        if (parentMuted && arrangement_.tracks[index].isEnabled) {
            assign([&](Arrangement& a) { a.tracks[index].isEnabled = false; });
        }
        if (parentSoloed && !arrangement_.tracks[index].isSolo) {
            assign([&](Arrangement& a) { a.tracks[index].isSolo = true; });
        }
    }
}

SoloMuteStateMap Arranger::soloMuteStateMap() const {
    SoloMuteStateMap states;
    // Identifiers should be unique across both lists; should a loaded file repeat one, the later
    // entry wins rather than failing.
    for (const auto& track : arrangement_.tracks) states[track.id.string()] = {track.isSolo, track.isEnabled};
    for (const auto& track : arrangement_.audioTracks) states[track.id.string()] = {track.isSolo, track.isEnabled};
    return states;
}

}  // namespace qarn
