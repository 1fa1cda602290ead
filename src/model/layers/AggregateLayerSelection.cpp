/*
 * Holds the selected aggregate parent and, optionally, one of its layers, and keeps the two
 * consistent. A layer is set only together with a parent that lists it, and prune checks the pair
 * again once tracks have changed. Ids are kept instead of pointers, so a selection can outlive its
 * tracks.
 */
#include "model/layers/AggregateLayerSelection.h"

#include <algorithm>

#include "model/document/Track.h"

namespace qarn {

namespace {

bool listsLayer(const Track& parent, const std::string& layerID) {
    return std::any_of(parent.layerIDs.begin(), parent.layerIDs.end(),
                       [&](const UUID& id) { return id.string() == layerID; });
}

}  // namespace

void AggregateLayerSelection::selectParent(const Track& parent) {
    parentID = parent.id.string();
    // The earlier layer may belong to another parent.
    layerID.reset();
}

void AggregateLayerSelection::selectLayer(const std::string& layer, const Track& parent) {
    // A refused layer leaves both ids as they were; callers can compare layerID afterwards.
    if (!listsLayer(parent, layer)) return;
    parentID = parent.id.string();
    layerID = layer;
}

void AggregateLayerSelection::clear() {
    parentID.reset();
    layerID.reset();
}

void AggregateLayerSelection::prune(const TrackList& tracks) {
    if (!parentID) return;
    const auto parent = std::find_if(tracks.begin(), tracks.end(),
                                     [&](const Track& t) { return t.isAggregate && t.id.string() == *parentID; });
    // A parent that still exists but is no longer an aggregate counts as gone, and its layer goes
    // with it.
    if (parent == tracks.end()) {
        clear();
        return;
    }
    // Only the layer is dropped, so the parent stays selected.
    if (layerID && !listsLayer(*parent, *layerID)) layerID.reset();
}

}  // namespace qarn
