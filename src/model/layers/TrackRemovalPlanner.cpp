#include "model/layers/TrackRemovalPlanner.h"

#include <algorithm>
#include <iterator>

#include "model/document/Arrangement.h"

namespace qarn {

namespace {

const Track* firstTrack(const TrackList& tracks, const UUID& id) {
    for (const Track& track : tracks)
        if (track.id == id) return &track;
    return nullptr;
}

// The parent, its listed layers that exist and the tracks pointing back to it, and so on for
// every collected track that is itself a parent. Each track is visited once, so parents that
// list each other end the walk.
std::set<UUID> parentWithLayers(const Track& root, const TrackList& tracks) {
    std::set<UUID> victims;
    std::set<const Track*> visited;
    std::vector<const Track*> pending;
    auto add = [&](const Track& track) {
        victims.insert(track.id);
        if (visited.insert(&track).second) pending.push_back(&track);
    };
    add(root);
    while (!pending.empty()) {
        const Track* parent = pending.back();
        pending.pop_back();
        if (!parent->isAggregate) continue;
        for (const UUID& layerID : parent->layerIDs)
            if (const Track* layer = firstTrack(tracks, layerID)) add(*layer);
        for (const Track& track : tracks)
            if (track.aggregateID == parent->id) add(track);
    }
    return victims;
}

std::vector<UUID> withoutVictims(const std::vector<UUID>& layerIDs, const std::set<UUID>& victims) {
    std::vector<UUID> kept;
    std::copy_if(layerIDs.begin(), layerIDs.end(), std::back_inserter(kept),
                 [&](const UUID& id) { return !victims.count(id); });
    return kept;
}

}  // namespace

std::optional<MidiTrackRemovalPlan> TrackRemovalPlanner::midiPlan(const std::string& trackID,
                                                                  const Arrangement& arrangement) {
    const auto& tracks = arrangement.tracks;
    const auto found = std::find_if(tracks.begin(), tracks.end(),
                                    [&](const Track& t) { return t.id.string() == trackID; });
    if (found == tracks.end()) return std::nullopt;
    const Track& track = *found;

    MidiTrackRemovalPlan plan;
    plan.victims = track.isAggregate ? parentWithLayers(track, tracks) : std::set<UUID>{track.id};
    if (!track.aggregateID) return plan;

    // The parent above survives unless the deletion takes it too (parents listing each other).
    const Track* parent = firstTrack(tracks, *track.aggregateID);
    if (!parent || !parent->isAggregate || plan.victims.count(parent->id)) return plan;
    // A layer its parent does not list leaves that list alone.
    if (!track.isAggregate &&
        std::find(parent->layerIDs.begin(), parent->layerIDs.end(), track.id) == parent->layerIDs.end())
        return plan;
    plan.repairedParentLayers[parent->id] = withoutVictims(parent->layerIDs, plan.victims);
    return plan;
}

}  // namespace qarn
