/*
 * Works out which aggregate parent or layer is selected and which effect chain to show, after the
 * user picks a row or the tracks change. Neither function alters its arguments: the caller has to
 * store the returned selection and act on the returned target. The rules for which layer fits
 * which parent are left to AggregateLayerSelection.
 */
#include "model/layers/AggregateFxTargetRouting.h"

#include <algorithm>

#include "model/document/Arrangement.h"
#include "model/mixer/FxChainTarget.h"

namespace qarn {

AggregateFxTargetRouting::Outcome AggregateFxTargetRouting::resolve(const std::string& targetID,
                                                                    const AggregateLayerSelection& selection,
                                                                    const Arrangement& arrangement) {
    // An id that leads to no chain in this arrangement changes nothing, neither selection nor
    // panel.
    if (!FxChainTarget::resolve(std::optional<std::string>(targetID), arrangement).hasTarget())
        return {selection, FxTarget::keep()};

    const auto& tracks = arrangement.tracks;
    const auto picked = std::find_if(tracks.begin(), tracks.end(),
                                     [&](const Track& t) { return t.id.string() == targetID; });
    // The master output, an audio track or a bus.
    if (picked == tracks.end()) return {AggregateLayerSelection(), FxTarget::set(targetID)};

    if (picked->isAggregate) {
        // Starts from an empty selection, so a layer chosen earlier is dropped.
        AggregateLayerSelection parent;
        parent.selectParent(*picked);
        return {parent, FxTarget::set(targetID)};
    }
    if (!picked->aggregateID) return {AggregateLayerSelection(), FxTarget::set(targetID)};

    const auto parent = std::find_if(tracks.begin(), tracks.end(),
                                     [&](const Track& t) { return t.isAggregate && t.id == *picked->aggregateID; });
    // The layer's parent is gone or no longer an aggregate. The row is then treated like an
    // ordinary track: the selection empties, but its own chain is shown.
    if (parent == tracks.end()) return {AggregateLayerSelection(), FxTarget::set(targetID)};

    AggregateLayerSelection focused = selection;
    // selectLayer does nothing when the parent does not list the layer, so the comparison below
    // shows whether it took effect. Working on a copy leaves the original to return.
    focused.selectLayer(targetID, *parent);
    if (focused.layerID == targetID) return {focused, FxTarget::set(targetID)};
    // The parent does not list this layer: leave everything as it is.
    return {selection, FxTarget::keep()};
}

AggregateFxTargetRouting::Outcome AggregateFxTargetRouting::prune(const AggregateLayerSelection& selection,
                                                                  const TrackList& tracks) {
    // With no aggregate selected the panel may be showing some unrelated track, so its target is
    // left alone.
    if (!selection.parentID) return {selection, FxTarget::keep()};
    AggregateLayerSelection pruned = selection;
    pruned.prune(tracks);
    // The most specific survivor wins: if layer L has left parent P, the target falls back to P,
    // and if P is gone too, the selection empties and the target stays.
    if (pruned.layerID) return {pruned, FxTarget::set(*pruned.layerID)};
    if (pruned.parentID) return {pruned, FxTarget::set(*pruned.parentID)};
    return {AggregateLayerSelection(), FxTarget::keep()};
}

}  // namespace qarn
