/*
 * Changes mute and solo across an aggregate parent and its layers, turns fader and pan moves into
 * player values, and picks the tracks to monitor. The two setters share mutateAggregateGroup,
 * which edits the document first and reports one mutation; the optional runtime callback then runs
 * per track. The live methods leave the document alone: where a parent and layer are linked, they
 * add the moved value to the stored value on the other side and send the sum to the player.
 */
#include <algorithm>
#include <set>
#include <string>

#include "arranger/Arranger.h"
#include "arranger/MixerValueClamp.h"
#include "model/layers/AggregatePresentation.h"
#include "model/layers/TrackWriteTarget.h"

namespace qarn {

namespace aggregate_groups_detail {

constexpr const char* groupLabel = "mutateAggregateGroup(_:_:)";

const Track* trackWithID(const TrackList& tracks, std::string_view id) {
    for (const auto& track : tracks) {
        if (track.id.string() == id) return &track;
    }
    return nullptr;
}

}  // namespace aggregate_groups_detail

// --- Group mute and solo ---------------------------------------------------------------------

bool Arranger::mutateAggregateGroup(const UUID& parentID, const std::function<void(Track&)>& change) {
    const auto& tracks = arrangement().tracks;
    auto parent = std::find_if(tracks.begin(), tracks.end(), [&](const Track& t) { return t.id == parentID; });
    if (parent == tracks.end() || !parent->isAggregate) return false;
    const auto parentIndex = static_cast<size_t>(parent - tracks.begin());
    // Copied before the first assign, since the loop below still needs the list after the parent
    // has been edited.
    const std::vector<UUID> layerIDs = parent->layerIDs;
    assign([&](Arrangement& a) { change(a.tracks[parentIndex]); });
    for (size_t i = 0; i < arrangement().tracks.size(); ++i) {
        const UUID& id = arrangement().tracks[i].id;
        // Layers are found by walking the tracks, so a listed id with no track is skipped and an
        // id listed twice is changed once.
        if (std::find(layerIDs.begin(), layerIDs.end(), id) == layerIDs.end()) continue;
        assign([&](Arrangement& a) { change(a.tracks[i]); });
    }
    // A mute or solo change is no undo step.
    stampModified();
    notifyMutation(aggregate_groups_detail::groupLabel);
    return true;
}

bool Arranger::setAggregateMuted(const UUID& requestedParentID, bool muted, const GroupRuntimeApply& runtimeApply) {
    // A copy: an id read from the document would go with the parent the edit replaces.
    const UUID parentID = requestedParentID;
    // Mute is stored inverted as isEnabled, while the callback below gets the plain muted flag.
    if (!mutateAggregateGroup(parentID, [muted](Track& track) { track.isEnabled = !muted; })) return false;
    if (runtimeApply) {
        for (const auto& id : aggregateGroupTrackIDs(parentID)) runtimeApply(id, muted);
    }
    return true;
}

bool Arranger::setAggregateSolo(const UUID& requestedParentID, bool solo, const GroupRuntimeApply& runtimeApply) {
    const UUID parentID = requestedParentID;
    if (!mutateAggregateGroup(parentID, [solo](Track& track) { track.isSolo = solo; })) return false;
    if (runtimeApply) {
        for (const auto& id : aggregateGroupTrackIDs(parentID)) runtimeApply(id, solo);
    }
    return true;
}

// --- Live fader and pan ----------------------------------------------------------------------

void Arranger::applyLiveValue(float value, std::string_view trackID, bool volume, ArrangerPlayer& player) const {
    const Track* track = aggregate_groups_detail::trackWithID(arrangement().tracks, trackID);
    if (!track) return;
    const float lower = volume ? -120.0f : -100.0f;
    const float upper = volume ? 6.0f : 100.0f;
    auto send = [&](float sent, const std::string& id) {
        if (volume) {
            player.setVolume(sent, id);
        } else {
            player.setPan(sent, id);
        }
    };
    auto own = [volume](const Track& t) { return volume ? t.volumeDb : t.panPos; };
    if (track->isAggregate) {
        // The moving parent value is added to each live layer's stored one: parent -6 with a layer
        // at -3 sends -9, while 4 with 5 gives 9, which is over the volume limit of 6. No value is
        // sent under the parent's own id here.
        for (const Track* layer : AggregatePresentation::liveLayers(*track, arrangement())) {
            send(clampedMixValue(value + own(*layer), lower, upper), layer->id.string());
        }
        return;
    }
    if (auto parent = aggregateParentTrack(*track)) {
        // The mirror case: the layer is moving, so the parent's stored value is the offset.
        send(clampedMixValue(value + own(*parent), lower, upper), track->id.string());
    } else {
        // With no parent there is no sum, and the value goes out without clamping.
        send(value, track->id.string());
    }
}

void Arranger::applyLiveVolume(float volumeDb, std::string_view trackID, ArrangerPlayer& player) const {
    applyLiveValue(volumeDb, trackID, true, player);
}

void Arranger::applyLivePan(float pan, std::string_view trackID, ArrangerPlayer& player) const {
    applyLiveValue(pan, trackID, false, player);
}

// --- Monitoring and recording ----------------------------------------------------------------

std::optional<TrackMonitorPlan> Arranger::monitorPlan(const std::vector<std::string>& selectedTrackIDs,
                                                      const std::optional<std::string>& focusID) const {
    const auto& tracks = arrangement().tracks;
    std::vector<Track> group;
    // A layer selected both directly and through its parent joins the group once, at its first
    // place.
    std::set<UUID> seen;
    auto add = [&](const Track& track) {
        if (seen.insert(track.id).second) group.push_back(track);
    };
    for (const auto& id : selectedTrackIDs) {
        const Track* track = aggregate_groups_detail::trackWithID(tracks, id);
        if (!track) continue;
        if (!track->isAggregate) {
            add(*track);
            continue;
        }
        for (const auto& layerID : track->layerIDs) {
            if (const Track* layer = aggregate_groups_detail::trackWithID(tracks, layerID.string())) add(*layer);
        }
    }
    // Unknown ids and parents without found layers add nothing. This return also keeps
    // group.front() below from reading an empty vector.
    if (group.empty()) return std::nullopt;
    auto inGroup = [&](std::string_view id) {
        return std::find_if(group.begin(), group.end(), [&](const Track& t) { return t.id.string() == id; });
    };
    // Points into group, which must not grow from here on. It stays on the first member when
    // focusID is absent or matches nothing.
    const Track* focus = &group.front();
    if (focusID) {
        if (auto member = inGroup(*focusID); member != group.end()) {
            focus = &*member;
        } else if (const Track* parent = aggregate_groups_detail::trackWithID(tracks, *focusID);
                   parent && parent->isAggregate) {
            // A focused parent is not in the group itself, so its first layer found there stands
            // in: with layers L1 and L2 and only L2 selected, L2 becomes the focus.
            for (const auto& layerID : parent->layerIDs) {
                if (auto layer = inGroup(layerID.string()); layer != group.end()) {
                    focus = &*layer;
                    break;
                }
            }
        }
    }
    return TrackMonitorPlan{*focus, group};
}

std::optional<std::string> Arranger::recordingTargetID(std::string_view trackID) const {
    return TrackWriteTarget::blockTargetID(std::string(trackID), arrangement());
}

}  // namespace qarn
