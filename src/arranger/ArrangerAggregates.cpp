/*
 * Ties tracks into an aggregate: the parent lists its layers' ids in layerIDs, and each layer
 * created here points back through aggregateID. The structural edits check the request, record
 * undo, change the arrangement in small assign steps, reconcile or register what depends on it,
 * then stamp and notify, in that order. Both sides of the link have to change together, because
 * removeLayer refuses a layer whose parent does not list it. The routing setters work on a single
 * layer and return false when nothing would change, and the look-ups at the end only read the
 * link.
 */
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/MixerValueClamp.h"
#include "model/document/RecordName.h"
#include "model/layers/TrackRemovalPlanner.h"
#include "platform/Unicode.h"

namespace qarn {

namespace aggregates_detail {

// Each of these labels names both the undo step and the notification of its edit, so one constant
// keeps the two the same.
constexpr const char* createLabel = "createAggregate(name:layers:)";
constexpr const char* deleteLabel = "deleteAggregate(_:)";
constexpr const char* addLayerLabel = "addLayer(_:to:)";
constexpr const char* removeLayerLabel = "removeLayer(_:)";

// Only a plain track qualifies, neither a parent nor already a layer, which keeps aggregates one
// level deep.
bool isEligibleAggregateLayer(const Track& track) {
    return !track.isAggregate && !track.aggregateID && track.layerIDs.empty();
}

// The position stays good while tracks are appended or edited in place, but not after an erase;
// addLayer and removeLayer rely on that when they reuse it across several assigns.
std::optional<size_t> indexOfID(const TrackList& tracks, const UUID& id) {
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i].id == id) return i;
    }
    return std::nullopt;
}

}  // namespace aggregates_detail

// Takes the track by value, so the caller's own copy keeps its blocks and links.
Track Arranger::preparedLayer(Track layer, const UUID& parentID) {
    layer.isAggregate = false;
    layer.layerIDs.clear();
    layer.aggregateID = parentID;
    // A layer starts without blocks of its own; removeLayer later gives it a copy of the parent's.
    layer.blocks.clear();
    return layer;
}

// --- Creation --------------------------------------------------------------------------------

bool Arranger::validateAggregate(const std::string& name, const std::vector<Track>& layers) const {
    if (unicode::trimmed(name).empty()) return false;
    std::set<UUID> seen;
    for (const auto& layer : layers) {
        // insert reports false for an id it already holds, so layers A, B, A fail at the third.
        if (!seen.insert(layer.id).second) return false;
    }
    for (const auto& layer : layers) {
        // Layers have to be new to the arrangement: a track already in it cannot be turned into a
        // layer this way.
        if (aggregates_detail::indexOfID(arrangement().tracks, layer.id)) return false;
    }
    // all_of is true for an empty list, so an aggregate without layers is accepted and can be
    // filled through addLayer.
    return std::all_of(layers.begin(), layers.end(), aggregates_detail::isEligibleAggregateLayer);
}

// Does the work without undo, stamp or notification, which are left to the caller. It validates
// for itself, so it can also be called without createAggregate in front.
std::optional<Track> Arranger::createAggregate_noUndo(const std::string& name, const std::vector<Track>& layers) {
    const std::string trimmedName = RecordName::cleaned(name);
    if (!validateAggregate(trimmedName, layers)) return std::nullopt;
    Track parent(Track::defaultSoundID, {}, true);
    parent.customName = trimmedName;
    parent.isAggregate = true;
    parent.colorIndex = autoTrackColorIndex();
    // The ids keep the order given, and the loop below appends the layer tracks in that same
    // order.
    for (const auto& layer : layers) parent.layerIDs.push_back(layer.id);
    appendRegistered(parent);
    for (const auto& layer : layers) {
        Track copy = preparedLayer(layer, parent.id);
        assign([&](Arrangement& a) { a.tracks.push_back(std::move(copy)); });
    }
    return parent;
}

std::optional<Track> Arranger::createAggregate(const std::string& name, const std::vector<Track>& layers) {
    if (!validateAggregate(name, layers)) return std::nullopt;
    // The undo state has to be recorded before the parent and layers go in, or undoing would not
    // take them out.
    recordUndo(aggregates_detail::createLabel);
    auto parent = createAggregate_noUndo(name, layers);
    stampModified();
    notifyMutation(aggregates_detail::createLabel);
    return parent;
}

// --- Deletion and layers -----------------------------------------------------------------------

bool Arranger::deleteAggregate(const UUID& parentID) {
    const auto index = aggregates_detail::indexOfID(arrangement().tracks, parentID);
    if (!index || !arrangement().tracks[*index].isAggregate) return false;
    recordUndo(aggregates_detail::deleteLabel);
    // This reference is good only until the first assign changes the track list; the ids needed
    // afterwards are copied into victims before that.
    const Track& parent = arrangement().tracks[*index];
    // The planner gathers the parent, its existing layers and every track pointing back to it;
    // listed layers without a track still lose their automation.
    std::set<UUID> victims(parent.layerIDs.begin(), parent.layerIDs.end());
    // Without a plan the parent and its listed layers still go. With parent P listing A and B, and
    // a track C that only points back to P, the set ends as P, A, B and C.
    if (auto plan = TrackRemovalPlanner::midiPlan(parentID.string(), arrangement_)) {
        victims.insert(plan->victims.begin(), plan->victims.end());
    }
    victims.insert(parentID);
    std::set<std::string> victimKeys;
    // Tracks are matched by UUID, while trackOrder and automation are keyed by its text, so the
    // same set is needed in both forms.
    for (const auto& id : victims) victimKeys.insert(id.string());
    assign([&](Arrangement& a) { a.tracks.eraseIf([&](const Track& track) { return victims.contains(track.id); }); });
    assign(
        [&](Arrangement& a) { std::erase_if(a.trackOrder, [&](const auto& id) { return victimKeys.contains(id); }); });
    for (const auto& key : victimKeys) {
        assign([&](Arrangement& a) { a.automation.erase(key); });
    }
    // No aggregate gained a layer here, so there is no parent or new layer to name; addLayer
    // passes both.
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
    stampModified();
    notifyMutation(aggregates_detail::deleteLabel);
    return true;
}

// Appends a new track as the last layer of an existing aggregate. All refusals come before
// recordUndo, so a false result leaves the document and the undo history as they were.
bool Arranger::addLayer(const Track& layer, const UUID& requestedParentID) {
    // Copies: an id read from the document would go with the track the first edit replaces.
    const UUID parentID = requestedParentID;
    const auto index = aggregates_detail::indexOfID(arrangement().tracks, parentID);
    if (!index || !arrangement().tracks[*index].isAggregate) return false;
    if (!aggregates_detail::isEligibleAggregateLayer(layer)) return false;
    if (aggregates_detail::indexOfID(arrangement().tracks, layer.id)) return false;
    recordUndo(aggregates_detail::addLayerLabel);
    // First half of the link; preparedLayer sets the other half on the copy. The index still fits
    // afterwards because the new track goes to the end.
    assign([&](Arrangement& a) { a.tracks[*index].layerIDs.push_back(layer.id); });
    Track copy = preparedLayer(layer, parentID);
    assign([&](Arrangement& a) { a.tracks.push_back(std::move(copy)); });
    const std::string key = layer.id.string();
    // A layer has no row of its own in trackOrder, so an entry left under this id is dropped;
    // removeLayer puts one back.
    assign([&](Arrangement& a) { std::erase(a.trackOrder, key); });
    reconcileMuteSoloAfterStructureChange(parentID, {layer.id});
    stampModified();
    notifyMutation(aggregates_detail::addLayerLabel);
    return true;
}

// Turns a layer back into a standalone track and returns a copy of it, or nothing when the track
// is no layer or the link does not hold in both directions.
std::optional<Track> Arranger::removeLayer(const UUID& requestedLayerID) {
    const UUID layerID = requestedLayerID;
    const auto index = aggregates_detail::indexOfID(arrangement().tracks, layerID);
    if (!index || !arrangement().tracks[*index].aggregateID) return std::nullopt;
    // Copied, because the field it is read from is reset further down while the id is still needed
    // for the row order.
    const UUID parentID = *arrangement().tracks[*index].aggregateID;
    const auto parentIndex = aggregates_detail::indexOfID(arrangement().tracks, parentID);
    if (!parentIndex) return std::nullopt;
    const Track& parent = arrangement().tracks[*parentIndex];
    if (!parent.isAggregate) return std::nullopt;
    if (std::find(parent.layerIDs.begin(), parent.layerIDs.end(), layerID) == parent.layerIDs.end()) {
        return std::nullopt;
    }
    recordUndo(aggregates_detail::removeLayerLabel);
    // Taken before the edits, since parent refers into the track list that they change.
    const std::vector<Block> blocks = parent.blocks;
    assign([&](Arrangement& a) { std::erase(a.tracks[*parentIndex].layerIDs, layerID); });
    assign([&](Arrangement& a) {
        Track& layer = a.tracks[*index];
        // Filter and scripts go together with the membership: once aggregateID is gone,
        // setLayerFilter and setLayerRouting refuse the track and could no longer clear them.
        layer.aggregateID.reset();
        layer.layerFilter.reset();
        layer.layerScript.reset();
        layer.layerCCScript.reset();
        layer.blocks = blocks;
    });
    const std::string key = layerID.string();
    const std::string parentKey = parentID.string();
    assign([&](Arrangement& a) {
        // Erasing comes first so the key cannot appear twice, and the parent's row is searched
        // afterwards because an erase invalidates iterators. Order P, X becomes P, A, X when layer
        // A leaves P; if P has no row, A goes to the end.
        std::erase(a.trackOrder, key);
        auto parentRow = std::find(a.trackOrder.begin(), a.trackOrder.end(), parentKey);
        if (parentRow == a.trackOrder.end()) {
            a.trackOrder.push_back(key);
        } else {
            a.trackOrder.insert(parentRow + 1, key);
        }
    });
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
    stampModified();
    notifyMutation(aggregates_detail::removeLayerLabel);
    return arrangement().tracks[*index];
}

// --- Layer routing ---------------------------------------------------------------------------

bool Arranger::setLayerFilter(std::string_view trackID, const std::optional<LayerFilter>& filter) {
    const auto index = trackIndex(trackID);
    if (!index || !arrangement().tracks[*index].aggregateID) return false;
    // Normalized before comparing, so a filter that differs from the stored one only in form
    // counts as no change and returns false.
    auto normalized = LayerFilter::normalized(filter);
    if (normalized == arrangement().tracks[*index].layerFilter) return false;
    mutateTrack(trackID, true, [&](Track& track) { track.layerFilter = normalized; });
    return true;
}

bool Arranger::setLayerRouting(std::string_view trackID, const std::optional<LayerFilter>& filter,
                               const std::optional<std::string>& script, const std::optional<std::string>& ccScript,
                               std::optional<float> pan) {
    const auto index = trackIndex(trackID);
    if (!index || !arrangement().tracks[*index].aggregateID) return false;
    const auto normalizedFilter = LayerFilter::normalized(filter);
    const auto noteScript = LayerRouter::normalizedScript(script);
    const auto controlScript = LayerRouter::normalizedScript(ccScript);
    // Stays empty when no pan is given, which leaves the stored pan alone.
    std::optional<float> clampedPan;
    if (pan) clampedPan = clampedMixValue(*pan, -100, 100);
    const Track& track = arrangement().tracks[*index];
    // The clamped pan is compared, not the requested one: with 100 stored, a request for 140
    // changes nothing. When anything differs, all values are written in one mutation.
    if (normalizedFilter == track.layerFilter && noteScript == track.layerScript &&
        controlScript == track.layerCCScript && (!clampedPan || *clampedPan == track.panPos)) {
        return false;
    }
    mutateTrack(trackID, true, [&](Track& t) {
        t.layerFilter = normalizedFilter;
        t.layerScript = noteScript;
        t.layerCCScript = controlScript;
        if (clampedPan) t.panPos = *clampedPan;
    });
    return true;
}

// --- Look-ups --------------------------------------------------------------------------------

std::optional<std::string> Arranger::aggregateParentID(std::string_view trackID) const {
    const auto index = trackIndex(trackID);
    if (!index) return std::nullopt;
    const Track& track = arrangement().tracks[*index];
    // An aggregate answers with its own id, so parent and layers give the same result and can be
    // grouped by it.
    if (track.isAggregate) return std::string(trackID);
    if (track.aggregateID) return track.aggregateID->string();
    return std::nullopt;
}

// Unlike aggregateParentID, this follows the link: an aggregateID that names no track, or one that
// is no aggregate, gives nothing.
std::optional<Track> Arranger::aggregateParentTrack(const Track& track) const {
    if (!track.aggregateID) return std::nullopt;
    for (const auto& candidate : arrangement().tracks) {
        if (candidate.id == *track.aggregateID && candidate.isAggregate) return candidate;
    }
    return std::nullopt;
}

// The parent comes first, then its layers in track list order, not in layerIDs order. With
// layerIDs B, A and tracks P, A, C, B the result is P, A, B; a listed id without a track is left
// out.
std::vector<std::string> Arranger::aggregateGroupTrackIDs(const UUID& parentID) const {
    const auto index = aggregates_detail::indexOfID(arrangement().tracks, parentID);
    if (!index || !arrangement().tracks[*index].isAggregate) return {};
    const auto& layerIDs = arrangement().tracks[*index].layerIDs;
    std::vector<std::string> ids{parentID.string()};
    for (const auto& track : arrangement().tracks) {
        if (std::find(layerIDs.begin(), layerIDs.end(), track.id) != layerIDs.end()) ids.push_back(track.id.string());
    }
    return ids;
}

}  // namespace qarn
