/*
 * Finds or creates the mix bus that belongs to an aggregate track and routes the aggregate's
 * layers into it. existingParentEffectBusID only looks; parentEffectBusCore builds on it and
 * changes the document without an undo step, so the two public entry points, parentEffectBus and
 * migrateParentEffectsToBus, record one first. Tracks that are not aggregates are turned away
 * throughout.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "arranger/Arranger.h"

namespace qarn {

namespace parent_bus_detail {

// The naming rule's candidates: the name itself, then the name followed by 2, 3, ...
std::string candidateName(const std::string& displayName, int64_t number) {
    // Numbers below 2 give the bare name, so counting can start at 1: "Strings", "Strings 2",
    // "Strings 3".
    return number < 2 ? displayName : displayName + " " + std::to_string(number);
}

// The pointer leads into arrangement.tracks, so copy whatever is needed beyond the next change to
// the tracks. Null means an unknown track or one that is not an aggregate.
const Track* aggregateParent(const Arrangement& arrangement, std::optional<size_t> index) {
    if (!index) return nullptr;
    const Track& track = arrangement.tracks[*index];
    return track.isAggregate ? &track : nullptr;
}

bool isLayerOf(const Track& parent, const UUID& trackID) {
    return std::find(parent.layerIDs.begin(), parent.layerIDs.end(), trackID) != parent.layerIDs.end();
}

}  // namespace parent_bus_detail

// A recorded owner wins over any match by name, so a bus that was renamed later is still found.
std::optional<std::string> Arranger::existingParentEffectBusID(std::string_view trackID) const {
    const Track* parent = parent_bus_detail::aggregateParent(arrangement_, trackIndex(trackID));
    if (!parent) return std::nullopt;
    const auto& buses = arrangement_.buses;
    for (const auto& bus : buses) {
        if (bus.ownerTrackID == trackID) return bus.id.string();
    }
    // Buses made before owners were recorded are recognised by name and by being fed only by
    // this parent's layers.
    const std::string displayName = trackDisplayName(*parent);
    // The walk stops at the first free name. With "Strings" and "Strings 3" present but no
    // "Strings 2", number 3 is not looked at.
    for (int64_t number = 1;; ++number) {
        const std::string candidate = parent_bus_detail::candidateName(displayName, number);
        if (!hasBusName(candidate)) return std::nullopt;
        auto bus = std::find_if(buses.begin(), buses.end(), [&](const MixBus& b) { return b.name == candidate; });
        if (bus == buses.end()) continue;
        const std::string busID = bus->id.string();
        // onlyLayers starts out true, so fed is needed as well: without it an unused bus that
        // merely shares the name would be taken for the parent's.
        bool fed = false;
        bool onlyLayers = true;
        for (const auto& track : arrangement_.tracks) {
            if (track.outputBusID != busID) continue;
            fed = true;
            if (!parent_bus_detail::isLayerOf(*parent, track.id)) onlyLayers = false;
        }
        if (fed && onlyLayers) return busID;
    }
}

void Arranger::routeUnroutedLayers(const std::vector<UUID>& layerIDs, std::string_view busID) {
    for (size_t i = 0; i < arrangement_.tracks.size(); ++i) {
        const Track& track = arrangement_.tracks[i];
        // A layer that already has an output keeps it, whatever bus that is. The track reference
        // is fetched anew on each pass and not used once assign has run.
        if (track.outputBusID) continue;
        if (std::find(layerIDs.begin(), layerIDs.end(), track.id) == layerIDs.end()) continue;
        assign([&](Arrangement& a) { a.tracks[i].outputBusID = std::string(busID); });
    }
}

void Arranger::claimOwnerIfVacant(std::string_view busID, std::string_view trackID) {
    const auto index = busesIndex(busID);
    // An owner already recorded is left in place, and an unknown bus is ignored.
    if (!index || arrangement_.buses[*index].ownerTrackID) return;
    assign([&](Arrangement& a) { a.buses[*index].ownerTrackID = std::string(trackID); });
}

std::optional<std::string> Arranger::parentEffectBusCore(std::string_view trackID) {
    const Track* parent = parent_bus_detail::aggregateParent(arrangement_, trackIndex(trackID));
    if (!parent) return std::nullopt;
    // Copied because the list is still needed after the assign calls below, when the parent
    // pointer should no longer be relied on.
    const std::vector<UUID> layerIDs = parent->layerIDs;
    if (auto existing = existingParentEffectBusID(trackID)) {
        claimOwnerIfVacant(*existing, trackID);
        routeUnroutedLayers(layerIDs, *existing);
        return existing;
    }
    const std::string displayName = trackDisplayName(*parent);
    // Counts up to the first free name: with "Strings" and "Strings 2" taken, number goes 1, 2, 3
    // and the bus becomes "Strings 3".
    int64_t number = 1;
    while (hasBusName(parent_bus_detail::candidateName(displayName, number))) number = number < 2 ? 2 : number + 1;
    MixBus bus(parent_bus_detail::candidateName(displayName, number));
    bus.colorIndex = parent->colorIndex ? parent->colorIndex : autoBusColorIndex();
    bus.ownerTrackID = std::string(trackID);
    // Read before the bus is moved into the document.
    const std::string busID = bus.id.string();
    assign([&](Arrangement& a) { a.buses.push_back(std::move(bus)); });
    routeUnroutedLayers(layerIDs, busID);
    return busID;
}

std::optional<std::string> Arranger::parentEffectBus(std::string_view trackID) {
    const Track* parent = parent_bus_detail::aggregateParent(arrangement_, trackIndex(trackID));
    if (!parent) return std::nullopt;
    // Holds when no layer lacks an output, and also when there are no layers. Together with an
    // existing bus it means there is nothing to change, so the call returns without an undo step
    // or notification.
    const bool layersRouted = std::all_of(arrangement_.tracks.begin(), arrangement_.tracks.end(), [&](const Track& t) {
        return !parent_bus_detail::isLayerOf(*parent, t.id) || t.outputBusID.has_value();
    });
    if (layersRouted) {
        if (auto existing = existingParentEffectBusID(trackID)) return existing;
    }
    recordUndo("parentEffectBus(trackID:)");
    auto busID = parentEffectBusCore(trackID);
    stampModified();
    notifyMutation("parentEffectBus(trackID:)");
    return busID;
}

bool Arranger::migrateParentEffectsToBus(std::string_view trackID) {
    const auto index = trackIndex(trackID);
    const Track* parent = parent_bus_detail::aggregateParent(arrangement_, index);
    if (!parent || parent->effects.empty()) return false;
    // Copied before the core call, which may change the document that parent points into. The
    // slots go behind the effects already on the bus, and one undo step covers creation, routing
    // and the move.
    const std::vector<EffectSlot> slots = parent->effects;
    recordUndo("migrateParentEffectsToBus(trackID:)");
    const auto busID = parentEffectBusCore(trackID);
    if (const auto busIndex = busID ? busesIndex(*busID) : std::nullopt) {
        assign([&](Arrangement& a) {
            auto& chain = a.buses[*busIndex].effects;
            chain.insert(chain.end(), slots.begin(), slots.end());
        });
    }
    assign([&](Arrangement& a) { a.tracks[*index].effects.clear(); });
    stampModified();
    notifyMutation("migrateParentEffectsToBus(trackID:)");
    return true;
}

}  // namespace qarn
