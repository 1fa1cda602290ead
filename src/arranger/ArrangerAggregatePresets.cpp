/*
 * Exports an aggregate as a preset and applies presets as a new aggregate, over an existing one,
 * or onto a single track. The public applying methods pass the preset through
 * admitsAggregatePreset, build layer tracks outside the document with makeLayerTracks, then edit,
 * stamp, notify and log the sounds that fell back. The two _noUndo methods defined here record no
 * undo step and do not stamp or notify themselves. Removing tracks can shift indexes, so a parent
 * is looked up again by id after such an edit.
 */
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/MixerValueClamp.h"
#include "foundation/Logger.h"
#include "platform/Unicode.h"

namespace qarn {

namespace aggregate_presets_detail {

constexpr const char* defaultPresetName = "聚合轨";

// Keeps the order of tracks, which becomes the order of the parent's layerIDs.
std::vector<UUID> idsOf(const std::vector<Track>& tracks) {
    std::vector<UUID> ids;
    ids.reserve(tracks.size());
    for (const auto& track : tracks) ids.push_back(track.id);
    return ids;
}

bool isEmptyText(const std::optional<std::string>& text) { return !text || text->empty(); }

}  // namespace aggregate_presets_detail

// --- Shared steps ----------------------------------------------------------------------------

bool Arranger::admitsAggregatePreset(const TrackPreset& preset, const AggregatePresetWay& way) {
    // Equality is required, so an older schema is refused as well as a newer one. Only this
    // refusal is logged; an empty layer list or a blank name fails silently. Callers test this
    // before recording an undo step or editing.
    if (preset.schemaVersion != TrackPreset::currentSchemaVersion) {
        Logger::warn(std::string(way.refusalTag) + std::to_string(preset.schemaVersion) + " 未知（当前 " +
                     std::to_string(TrackPreset::currentSchemaVersion) + way.refusalEnding);
        return false;
    }
    if (preset.layers.empty()) return false;
    return !unicode::trimmed(preset.name).empty();
}

void Arranger::reportPresetFallbacks(const std::vector<std::string>& names, const AggregatePresetWay& way) {
    if (names.empty()) return;
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) joined += "、";
        joined += names[i];
    }
    Logger::warn(std::string(way.fallbackPrefix) + std::to_string(names.size()) + " 层音色缺失回落 gm-0——" + joined);
}

void Arranger::applyPresetParentMix(size_t index, const TrackPreset& preset) {
    // A preset can carry values outside the fader ranges, so both are limited before they reach
    // the document. The index must have been looked up after the last removal of tracks.
    const float volume = clampedMixValue(preset.parentVolumeDb, -120, 6);
    const float pan = clampedMixValue(preset.parentPanPos, -100, 100);
    assign([&](Arrangement& a) { a.tracks[index].volumeDb = volume; });
    assign([&](Arrangement& a) { a.tracks[index].panPos = pan; });
}

// --- Export and layer tracks -----------------------------------------------------------------

std::optional<TrackPreset> Arranger::exportAggregatePreset(std::string_view trackID) const {
    const auto index = trackIndex(trackID);
    if (!index) return std::nullopt;
    const Track& parent = arrangement().tracks[*index];
    if (!parent.isAggregate) return std::nullopt;
    std::vector<LayerPreset> layers;
    for (const auto& layerID : parent.layerIDs) {
        const auto layerIndex = trackIndex(layerID.string());
        // A listed layer with no track is left out. If none remains there is no preset, since
        // admitsAggregatePreset would refuse one without layers.
        if (!layerIndex) continue;
        layers.push_back(layerPresetOf(arrangement().tracks[*layerIndex]));
    }
    if (layers.empty()) return std::nullopt;
    TrackPreset preset;
    preset.schemaVersion = TrackPreset::currentSchemaVersion;
    preset.name = parent.customName ? *parent.customName : aggregate_presets_detail::defaultPresetName;
    preset.author.clear();
    preset.version = "1";
    preset.layers = std::move(layers);
    preset.parentVolumeDb = parent.volumeDb;
    preset.parentPanPos = parent.panPos;
    return preset;
}

Arranger::PresetLayerTracks Arranger::makeLayerTracks(const TrackPreset& preset) const {
    PresetLayerTracks result;
    for (const auto& layerPreset : preset.layers) {
        const ResolvedPresetSound sound = resolvePresetSoundID(layerPreset.soundID);
        // One entry per layer that fell back, so the count in the warning is a count of layers
        // even when names repeat.
        if (sound.fellBack) result.fallbackLayerNames.push_back(layerPreset.name);
        Track track;
        writeLayerPreset(layerPreset, sound.id, track, false);
        result.tracks.push_back(std::move(track));
    }
    return result;
}

// --- Applying a preset -----------------------------------------------------------------------

std::optional<AggregatePresetApplyOutcome> Arranger::applyAggregatePreset(const TrackPreset& preset, double atBar) {
    (void)atBar;  // the new aggregate always lands at the end
    static const AggregatePresetWay way{"[TD-1348] 预设 schema ", "）——拒绝应用", "[TD-1348] 预设应用：",
                                        "applyAggregatePreset(_:atBar:)"};
    if (!admitsAggregatePreset(preset, way)) return std::nullopt;
    PresetLayerTracks built = makeLayerTracks(preset);
    auto created = createAggregate(preset.name, built.tracks);
    if (!created) return std::nullopt;
    if (const auto index = trackIndex(created->id.string())) {
        applyPresetParentMix(*index, preset);
        stampModified();
        notifyMutation(way.label);
    }
    reportPresetFallbacks(built.fallbackLayerNames, way);
    // Read again because created was returned before the mix was applied and would not carry the
    // preset's volume and pan.
    const auto stored = trackIndex(created->id.string());
    return AggregatePresetApplyOutcome{stored ? arrangement().tracks[*stored] : *created,
                                       std::move(built.fallbackLayerNames)};
}

std::optional<AggregatePresetApplyOutcome> Arranger::applyAggregatePresetAtIndex(const TrackPreset& preset,
                                                                                 int64_t atIndex) {
    static const AggregatePresetWay way{"[TD-1664] 预设 schema ", "）——拒绝应用", "[TD-1664] 预设插入：",
                                        "applyAggregatePreset(_:atIndex:)"};
    if (!admitsAggregatePreset(preset, way)) return std::nullopt;
    PresetLayerTracks built = makeLayerTracks(preset);
    // Recorded after the checks and before the first edit, so one step covers creation, mix and
    // display order.
    recordUndo(way.label);
    auto created = createAggregate_noUndo(preset.name, built.tracks);
    if (!created) {
        // Not reached once admitted (fresh layers, a name that is not blank); a refusal leaves no step.
        undoStack_.dropLastPush();
        return std::nullopt;
    }
    const std::string key = created->id.string();
    if (const auto index = trackIndex(key)) applyPresetParentMix(*index, preset);
    // The new id is taken out before the position is clamped, so atIndex counts the other tracks.
    // With A and B there, 1 gives A, new, B; 9 is clamped to 2 and puts it last; -4 puts it first.
    // Only trackOrder is written; the tracks list keeps its own order.
    std::vector<std::string> order = arrangement().userTrackDisplayOrder();
    std::erase(order, key);
    const auto position = static_cast<size_t>(std::clamp<int64_t>(atIndex, 0, static_cast<int64_t>(order.size())));
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(position), key);
    assign([&](Arrangement& a) { a.trackOrder = std::move(order); });
    stampModified();
    notifyMutation(way.label);
    reportPresetFallbacks(built.fallbackLayerNames, way);
    const auto stored = trackIndex(key);
    return AggregatePresetApplyOutcome{stored ? arrangement().tracks[*stored] : *created,
                                       std::move(built.fallbackLayerNames)};
}

std::optional<AggregatePresetApplyOutcome> Arranger::applyAggregatePreset(const TrackPreset& preset,
                                                                          std::string_view replacingParentID) {
    static const AggregatePresetWay way{"[TD-1365] 预设 schema ", "）——拒绝替换", "[TD-1365] 预设替换：",
                                        "applyAggregatePreset(_:replacingParentID:)"};
    if (!admitsAggregatePreset(preset, way)) return std::nullopt;
    const auto index = trackIndex(replacingParentID);
    if (!index || !arrangement().tracks[*index].isAggregate) return std::nullopt;
    const UUID parentID = arrangement().tracks[*index].id;
    PresetLayerTracks built = makeLayerTracks(preset);
    recordUndo(way.label);
    replaceAggregateLayers_noUndo(preset, built.tracks, parentID);
    stampModified();
    notifyMutation(way.label);
    reportPresetFallbacks(built.fallbackLayerNames, way);
    const auto stored = trackIndex(replacingParentID);
    if (!stored) return std::nullopt;
    return AggregatePresetApplyOutcome{arrangement().tracks[*stored], std::move(built.fallbackLayerNames)};
}

// --- The two document edits ------------------------------------------------------------------

std::set<UUID> Arranger::layerTrackIDsOf(const Track& parent) const {
    // Joins both directions of the link: ids the parent lists and tracks whose aggregateID names
    // it. The set drops the overlap.
    std::set<UUID> ids(parent.layerIDs.begin(), parent.layerIDs.end());
    for (const auto& track : arrangement().tracks) {
        if (track.aggregateID == parent.id) ids.insert(track.id);
    }
    return ids;
}

void Arranger::removeTracksWithAutomation(const std::set<UUID>& ids) {
    // Automation is keyed by id text. The keys are collected while the tracks are still there,
    // since afterwards this scan would find none of them.
    std::set<std::string> removedKeys;
    for (const auto& track : arrangement().tracks) {
        if (ids.contains(track.id)) removedKeys.insert(track.id.string());
    }
    assign([&](Arrangement& a) { a.tracks.eraseIf([&](const Track& track) { return ids.contains(track.id); }); });
    // Removed tracks' automation goes with them.
    for (const auto& key : removedKeys) {
        if (arrangement().automation.contains(key)) assign([&](Arrangement& a) { a.automation.erase(key); });
    }
}

void Arranger::replaceAggregateLayers_noUndo(const TrackPreset& preset, const std::vector<Track>& layerTracks,
                                             const UUID& parentID) {
    auto index = trackIndex(parentID.string());
    if (!index) return;
    {
        const Track& parent = arrangement().tracks[*index];
        // The base sound is the first layer's and has to be saved before that layer is removed. A
        // base already recorded is kept, so a second replacement does not overwrite it with a
        // sound from the first preset.
        if (aggregate_presets_detail::isEmptyText(parent.presetBaseSoundID) && !parent.layerIDs.empty()) {
            if (const auto first = trackIndex(parent.layerIDs.front().string())) {
                const std::string base = arrangement().tracks[*first].soundID;
                assign([&](Arrangement& a) { a.tracks[*index].presetBaseSoundID = base; });
            }
        }
    }
    // Taken afresh after the assign above, and not to be used once removeTracksWithAutomation has
    // run.
    const Track& parent = arrangement().tracks[*index];
    // Old layers: the listed ones and every track naming this parent, so none is left orphaned.
    const std::set<UUID> oldIDs = layerTrackIDsOf(parent);
    // Looked up while the old layers still exist; whether the bus is still there after their
    // removal is tested before routing.
    const auto parentBus = existingParentEffectBusID(parentID.string());
    std::vector<std::pair<bool, bool>> oldSwitches;  // (isEnabled, isSolo) by layer position
    for (const auto& layerID : parent.layerIDs) {
        if (const auto layer = trackIndex(layerID.string())) {
            oldSwitches.emplace_back(arrangement().tracks[*layer].isEnabled, arrangement().tracks[*layer].isSolo);
        }
    }
    removeTracksWithAutomation(oldIDs);

    std::vector<Track> layers;
    for (const auto& track : layerTracks) layers.push_back(preparedLayer(track, parentID));
    // Mute and solo carry over by position: with two old layers and three new ones, the first two
    // take the old switches and the third keeps what it was built with.
    for (size_t k = 0; k < layers.size() && k < oldSwitches.size(); ++k) {
        layers[k].isEnabled = oldSwitches[k].first;
        layers[k].isSolo = oldSwitches[k].second;
    }
    const std::vector<UUID> newIDs = aggregate_presets_detail::idsOf(layers);
    // With old layers at 0 and 1 and the parent at 2, the parent is now at 0.
    index = trackIndex(parentID.string());
    if (!index) return;
    assign([&](Arrangement& a) { a.tracks[*index].layerIDs = newIDs; });
    applyPresetParentMix(*index, preset);
    assign([&](Arrangement& a) {
        for (auto& layer : layers) a.tracks.push_back(std::move(layer));
    });
    if (parentBus && busesIndex(*parentBus)) routeUnroutedLayers(newIDs, *parentBus);
    // Runs last, when the parent lists the new layers and they are in the track list.
    reconcileMuteSoloAfterStructureChange(parentID, newIDs);
}

bool Arranger::convertTrackToAggregate_noUndo(const TrackPreset& preset, const std::vector<Track>& layerTracks,
                                              std::string_view trackID) {
    const auto index = trackIndex(trackID);
    if (!index) return false;
    const Track& track = arrangement().tracks[*index];
    // A track that is already a layer is refused as a parent, so this conversion does not nest
    // aggregates.
    if (track.aggregateID) return false;
    const UUID parentID = track.id;
    std::vector<Track> layers;
    for (const auto& track : layerTracks) layers.push_back(preparedLayer(track, parentID));
    const std::vector<UUID> newIDs = aggregate_presets_detail::idsOf(layers);
    // A base is noted only if none is recorded and the track's sound is not the default. Both this
    // test and the sound are read before the first assign, because track refers into the document.
    const bool recordsBase = aggregate_presets_detail::isEmptyText(track.presetBaseSoundID) &&
                             track.soundID != Track::defaultSoundID;
    const std::string baseSound = track.soundID;
    assign([&](Arrangement& a) {
        Track& t = a.tracks[*index];
        if (recordsBase) t.presetBaseSoundID = baseSound;
        t.isAggregate = true;
    });
    assign([&](Arrangement& a) { a.tracks[*index].layerIDs = newIDs; });
    applyPresetParentMix(*index, preset);
    // The output bus moves from the parent to the layers. It is cleared on the parent even when
    // that bus no longer exists; the layers are then not routed here.
    const std::optional<std::string> outputBus = arrangement().tracks[*index].outputBusID;
    assign([&](Arrangement& a) { a.tracks[*index].outputBusID.reset(); });
    assign([&](Arrangement& a) {
        for (auto& layer : layers) a.tracks.push_back(std::move(layer));
    });
    const bool outputBusExists = outputBus && busesIndex(*outputBus);
    if (outputBusExists) routeUnroutedLayers(newIDs, *outputBus);

    // The track's effects move to a bus: its former output bus if that exists, otherwise the one
    // parentEffectBusCore gives. Without a bus they stay on the track.
    if (const std::vector<EffectSlot> effects = arrangement().tracks[*index].effects; !effects.empty()) {
        const std::string key(trackID);
        const auto target = outputBusExists ? outputBus : parentEffectBusCore(key);
        if (const auto busIndex = target ? busesIndex(*target) : std::nullopt) {
            claimOwnerIfVacant(*target, key);
            assign([&](Arrangement& a) {
                auto& chain = a.buses[*busIndex].effects;
                // Appended behind the effects the bus already has, in their own order. Clearing
                // the track afterwards keeps them from being held in both places.
                chain.insert(chain.end(), effects.begin(), effects.end());
            });
            assign([&](Arrangement& a) { a.tracks[*index].effects.clear(); });
        }
    }
    reconcileMuteSoloAfterStructureChange(parentID, newIDs);
    return true;
}

}  // namespace qarn
