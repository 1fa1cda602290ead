/*
 * Works out, for one tick, the volume and pan of the tracks that automation touches, folding an
 * aggregate parent's value into its layers. resolve samples the lanes into per-track values,
 * widens the set of lane owners to the layers of automated parents, then adds own and parent
 * values, using stored levels where a lane gives none. Parents get no folded result of their own;
 * their effect shows only in their layers. The map builders turn an arrangement into the lookup
 * tables resolve takes, so one tick can be resolved without the arrangement itself.
 */
#include "audio/playback/AggregateAutomationResolver.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>

#include "model/document/AppConstants.h"
#include "model/layers/AggregatePresentation.h"
#include "model/mixer/AutomationSampler.h"

namespace qarn {

namespace aggregate_resolver_detail {

// Read selects the field. Audio tracks are written second, so on a shared id theirs is the value
// kept.
template <class Read> std::map<std::string, float> manualMap(const Arrangement& arrangement, Read read) {
    std::map<std::string, float> values;
    for (const auto& track : arrangement.tracks) values.insert_or_assign(track.id.string(), read(track));
    for (const auto& track : arrangement.audioTracks) values.insert_or_assign(track.id.string(), read(track));
    return values;
}

// Null means no entry, which keeps a missing value apart from a real 0. The pointer is good only
// while the map is left alone.
const float* findValue(const std::map<std::string, float>& values, const std::string& id) {
    const auto found = values.find(id);
    return found == values.end() ? nullptr : &found->second;
}

// The lane value if there is one, else the stored level, else 0.
float ownValue(const std::map<std::string, float>& laneValues, const std::map<std::string, float>& manual,
               const std::string& id) {
    if (const float* lane = findValue(laneValues, id)) return *lane;
    if (const float* stored = findValue(manual, id)) return *stored;
    return 0;
}

// Each track's own value plus its parent's, clamped; parents themselves are never in `ids`.
std::map<std::string, float> folded(const std::set<std::string>& ids,
                                    const std::map<std::string, std::string>& parentOf,
                                    const std::map<std::string, float>& laneValues,
                                    const std::map<std::string, float>& manual, float low, float high) {
    std::map<std::string, float> values;
    for (const auto& id : ids) {
        float value = ownValue(laneValues, manual, id);
        const auto parent = parentOf.find(id);
        // The parent counts even without a lane, through its stored level: a layer at −6 under a
        // parent at 3 gives −3, and −100 with −40 gives −140, clamped to −120.
        if (parent != parentOf.end()) value += ownValue(laneValues, manual, parent->second);
        values.emplace(id, std::clamp(value, low, high));
    }
    return values;
}

// The lane set plus the layers of every parent in it, without any parent.
std::set<std::string> affectedSet(std::set<std::string> laneIDs,
                                  const std::map<std::string, std::vector<std::string>>& aggregateLayers) {
    // With parent P over layers A and B, a lane on P gives {A, B}, and a lane on A alone gives
    // {A}.
    std::set<std::string> ids = laneIDs;
    for (const auto& [parent, layers] : aggregateLayers) {
        if (laneIDs.count(parent)) ids.insert(layers.begin(), layers.end());
    }
    // Erasing comes after all the inserts, so a parent that is also listed as another's layer is
    // removed too.
    for (const auto& entry : aggregateLayers) ids.erase(entry.first);
    return ids;
}

}  // namespace aggregate_resolver_detail

AggregateAutomationResolver::Output AggregateAutomationResolver::resolve(
    const std::map<std::string, std::vector<AutomationLane>>& automation,
    const std::map<std::string, std::vector<std::string>>& aggregateLayers,
    const std::map<std::string, float>& manualVolumes, const std::map<std::string, float>& manualPans,
    std::uint32_t tick, bool holdsEndpointsOutside, const std::set<std::string>& activeWriteTrackIDs) {
    using namespace aggregate_resolver_detail;
    Output out;
    std::set<std::string> volumeLaneIDs;
    std::set<std::string> panLaneIDs;
    for (const auto& [id, lanes] : automation) {
        if (id == AppConstants::masterTrackID) continue;
        // A track being written keeps its place in the affected set, but its lanes are not
        // sampled, so its stored level is used.
        const bool evaluates = !activeWriteTrackIDs.count(id);
        for (const auto& lane : lanes) {
            const bool isVolume = std::holds_alternative<AutomationTarget::Volume>(lane.target.value);
            const bool isPan = std::holds_alternative<AutomationTarget::Pan>(lane.target.value);
            if (!isVolume && !isPan) continue;
            (isVolume ? volumeLaneIDs : panLaneIDs).insert(id);
            // The id is recorded before this test on purpose of the result: a muted lane still
            // yields an output for its track, taken from the stored level.
            if (lane.isMuted || !evaluates) continue;
            const std::optional<float> value = AutomationSampler::sample(lane.points, tick, holdsEndpointsOutside);
            // A damaged point must not reach a gain.
            if (!value || !std::isfinite(*value)) continue;
            if (isVolume) {
                // If several volume lanes on a track give a value, the last one wins.
                out.laneVolumes.insert_or_assign(id, std::clamp(*value, -120.0f, 6.0f));
            } else {
                // Maps a lane value of 0 … 1 to −100 … 100: 0.5 becomes 0 and 0.75 becomes 50.
                out.lanePans.insert_or_assign(id, std::clamp(*value * 200.0f - 100.0f, -100.0f, 100.0f));
            }
        }
    }

    std::map<std::string, std::string> parentOf;
    for (const auto& [parent, layers] : aggregateLayers) {
        // emplace keeps the first entry, so a layer listed under two parents follows the one whose
        // id sorts first.
        for (const auto& layer : layers) parentOf.emplace(layer, parent);
    }

    const std::set<std::string> volumeIDs = affectedSet(std::move(volumeLaneIDs), aggregateLayers);
    const std::set<std::string> panIDs = affectedSet(std::move(panLaneIDs), aggregateLayers);
    out.volumes = folded(volumeIDs, parentOf, out.laneVolumes, manualVolumes, -120.0f, 6.0f);
    out.pans = folded(panIDs, parentOf, out.lanePans, manualPans, -100.0f, 100.0f);
    // The union of both sets: a track with only a pan lane is listed here but has no entry in
    // volumes.
    out.affectedTrackIDs = volumeIDs;
    out.affectedTrackIDs.insert(panIDs.begin(), panIDs.end());
    return out;
}

std::map<std::string, std::vector<std::string>> AggregateAutomationResolver::aggregateLayerMap(
    const Arrangement& arrangement) {
    std::map<std::string, std::vector<std::string>> layers;
    for (const auto& track : arrangement.tracks) {
        if (!track.isAggregate) continue;
        std::vector<std::string> ids;
        for (const Track* layer : AggregatePresentation::liveLayers(track, arrangement))
            ids.push_back(layer->id.string());
        // An aggregate without live layers still gets an entry, an empty one, so affectedSet
        // recognises it as a parent and removes it.
        layers.insert_or_assign(track.id.string(), std::move(ids));
    }
    return layers;
}

std::map<std::string, float> AggregateAutomationResolver::manualVolumeMap(const Arrangement& arrangement) {
    return aggregate_resolver_detail::manualMap(arrangement, [](const auto& track) { return track.volumeDb; });
}

std::map<std::string, float> AggregateAutomationResolver::manualPanMap(const Arrangement& arrangement) {
    return aggregate_resolver_detail::manualMap(arrangement, [](const auto& track) { return track.panPos; });
}

}  // namespace qarn
