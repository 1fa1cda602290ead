/*
 * Turns single tracks into aggregates and back, applies presets, and changes the sounds of tracks
 * and layers. An aggregate is a parent track whose layerIDs list its layers, while each layer is a
 * track of its own that names the parent in aggregateID; both sides must be kept in step. Methods
 * ending in _noUndo do the structural work, and the public ones wrap them with undo, stamping and
 * notification. Structural changes can move tracks and replace the document, so indices and
 * references are looked up again after them.
 */
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/MixerValueClamp.h"
#include "platform/NotificationCenter.h"

namespace qarn {

namespace track_kinds_detail {

constexpr const char* applyPresetLabel = "applyPresetToTrack(_:trackID:)";
constexpr const char* scatterLabel = "scatterAggregateToSingle_noUndo(trackID:soundID:undo:)";
constexpr const char* addLayerLabel = "convertTrackToAggregateAddingLayer(trackID:)";
constexpr const char* emptyLayerName = "层 2";

// The first layer: the track's sound and its own mix, which the parent gives up.
Track carriedLayer(const Track& track, const std::string& name) {
    // The layer is a new track with its own ID. Fields not copied below, such as blocks and
    // effects, keep their defaults, so a new per-sound field on Track needs a line here or it is
    // lost on conversion.
    Track layer;
    layer.soundID = track.soundID;
    layer.isDrumTrack = track.isDrumTrack;
    layer.layerFilter = track.layerFilter;
    layer.layerScript = track.layerScript;
    layer.layerCCScript = track.layerCCScript;
    layer.glideEnabled = track.glideEnabled;
    layer.glideTimeMs = track.glideTimeMs;
    layer.glideRangeSemitones = track.glideRangeSemitones;
    layer.glideSamplePolicy = track.glideSamplePolicy;
    layer.glideTimeAdaptive = track.glideTimeAdaptive;
    layer.glideTimePerSemitoneMs = track.glideTimePerSemitoneMs;
    layer.glideCurve = track.glideCurve;
    layer.soundAttackMs = track.soundAttackMs;
    layer.soundReleaseMs = track.soundReleaseMs;
    layer.reverseSound = track.reverseSound;
    layer.customName = name;
    // Mix and velocity values are brought into range on the way, so a track at 10 dB gives a layer
    // at 6 dB.
    layer.volumeDb = clampedMixValue(track.volumeDb, -120, 6);
    layer.panPos = clampedMixValue(track.panPos, -100, 100);
    layer.velocityCurve = VelocityResponse::normalizedCurve(track.velocityCurve);
    layer.velocityKeyTilt = VelocityResponse::clampKeyTilt(track.velocityKeyTilt);
    layer.isEnabled = true;
    return layer;
}

}  // namespace track_kinds_detail

// --- Applying a track preset -------------------------------------------------------------------

std::optional<AggregatePresetApplyOutcome> Arranger::applyPresetToTrack(const TrackPreset& preset,
                                                                        std::string_view trackID) {
    // Static, so it is built once and shared by later calls.
    static const AggregatePresetWay way{"[TD-1482] 预设 schema ", "）——拒绝应用", "[TD-1482] 预设应用：",
                                        track_kinds_detail::applyPresetLabel};
    if (!admitsAggregatePreset(preset, way)) return std::nullopt;
    // A layer's ID leads to its parent, so the preset replaces the whole aggregate and not the one
    // layer.
    const auto topID = topLevelTrackID(trackID);
    if (!topID) return std::nullopt;
    const auto index = trackIndex(*topID);
    if (!index) return std::nullopt;
    PresetLayerTracks built = makeLayerTracks(preset);
    // A preset that yields no layers is refused before an undo step is recorded.
    if (built.tracks.empty()) return std::nullopt;
    const Track& track = arrangement().tracks[*index];
    // Applying the preset that is already in place succeeds without an undo step, a modification
    // stamp or a notification.
    if (track.isAggregate && aggregateMatchesPreset(track, preset, built.tracks)) {
        return AggregatePresetApplyOutcome{track, std::move(built.fallbackLayerNames)};
    }
    recordUndo(way.label);
    applyPresetToTrack_noUndo(preset, *topID, built.tracks);
    stampModified();
    notifyMutation(way.label);
    // Must come before the names are moved into the outcome at the end.
    reportPresetFallbacks(built.fallbackLayerNames, way);
    postTrackStructureChanged(*topID);
    // The reference and index from above may be out of date by now, so the outcome is read from
    // the track as stored.
    const auto stored = trackIndex(*topID);
    if (!stored) return std::nullopt;
    return AggregatePresetApplyOutcome{arrangement().tracks[*stored], std::move(built.fallbackLayerNames)};
}

void Arranger::applyPresetToTrack_noUndo(const TrackPreset& preset, std::string_view trackID,
                                         const std::vector<Track>& layerTracks) {
    const auto index = trackIndex(trackID);
    if (!index) return;
    const Track& track = arrangement().tracks[*index];
    if (track.isAggregate) {
        // A copy: the replacement publishes new documents, which may free the track read here.
        const UUID parentID = track.id;
        // An aggregate has its layers replaced; a single track is converted instead. The caller is
        // responsible for undo, stamping and notification.
        replaceAggregateLayers_noUndo(preset, layerTracks, parentID);
    } else {
        convertTrackToAggregate_noUndo(preset, layerTracks, trackID);
    }
}

// Compares layer by layer in order, so the same layers in another order do not match. Names and
// the layers' enabled state are not compared, and a preset differing only in those counts as
// already applied.
bool Arranger::aggregateMatchesPreset(const Track& aggregate, const TrackPreset& preset,
                                      const std::vector<Track>& layerTracks) const {
    const size_t count = aggregate.layerIDs.size();
    if (layerTracks.size() != count || preset.layers.size() != count) return false;
    // The preset value is clamped before comparing: a preset asking for 10 dB matches a parent at
    // 6.
    if (aggregate.volumeDb != clampedMixValue(preset.parentVolumeDb, -120, 6)) return false;
    if (aggregate.panPos != clampedMixValue(preset.parentPanPos, -100, 100)) return false;
    for (size_t i = 0; i < count; ++i) {
        const auto layerIndex = trackIndex(aggregate.layerIDs[i].string());
        // A listed layer whose track is gone counts as a mismatch, so applying the preset goes
        // ahead.
        if (!layerIndex) return false;
        const Track& existing = arrangement().tracks[*layerIndex];
        const Track& built = layerTracks[i];
        if (existing.soundID != built.soundID || existing.volumeDb != built.volumeDb ||
            existing.panPos != built.panPos || existing.layerFilter != built.layerFilter) {
            return false;
        }
        if (!effectChainsMatch(existing.effects, built.effects)) return false;
        // Glide is checked against the preset's own layer, unlike the fields above, which are
        // checked against the built track.
        if (!glideFieldsMatch(preset.layers[i], existing)) return false;
    }
    return true;
}

bool Arranger::effectChainsMatch(const std::vector<EffectSlot>& lhs, const std::vector<EffectSlot>& rhs) {
    // The four-iterator form returns false for chains of different length and does not read past
    // the shorter one. The order of effects matters.
    return std::equal(lhs.begin(), lhs.end(), rhs.begin(), rhs.end(), [](const EffectSlot& a, const EffectSlot& b) {
        return a.kind == b.kind && a.params == b.params && a.mix == b.mix && a.isEnabled == b.isEnabled;
    });
}

std::optional<std::string> Arranger::topLevelTrackID(std::string_view trackID) const {
    const auto index = trackIndex(trackID);
    if (!index) return std::nullopt;
    const Track& track = arrangement().tracks[*index];
    // The parent's existence is not checked here, which is why applyPresetToTrack looks the
    // returned ID up again.
    if (track.aggregateID) return track.aggregateID->string();
    return std::string(trackID);
}

// --- Sound changes -----------------------------------------------------------------------------

bool Arranger::setTrackSound(std::string_view trackID, const std::string& soundID) {
    const auto index = trackIndex(trackID);
    if (!index) return false;
    const Track& track = arrangement().tracks[*index];
    // Layers are refused here and handled by setLayerSound, which in turn refuses anything that is
    // not a layer.
    if (track.aggregateID || soundID.empty()) return false;
    if (track.isAggregate) {
        // Any sound scatters, even the one the parent still records.
        if (!scatterAggregateToSingle_noUndo(trackID, soundID, true)) return false;
    } else {
        // False also means that the track already had this sound, so no structure notification
        // goes out.
        if (track.soundID == soundID) return false;
        setTrackInstrument(static_cast<int64_t>(*index), soundID);
    }
    postTrackStructureChanged(std::string(trackID));
    return true;
}

bool Arranger::setLayerSound(std::string_view trackID, const std::string& soundID) {
    const auto index = trackIndex(trackID);
    if (!index) return false;
    const Track& track = arrangement().tracks[*index];
    if (!track.aggregateID || soundID.empty() || track.soundID == soundID) return false;
    // Changes the layer alone; the parent stays an aggregate with the same layers.
    setTrackInstrument(static_cast<int64_t>(*index), soundID);
    postTrackStructureChanged(std::string(trackID));
    return true;
}

// Returns an aggregate to a single track with the given sound. With undo false, the caller must
// record undo before the call and stamp and notify after it.
bool Arranger::scatterAggregateToSingle_noUndo(std::string_view trackID, const std::string& soundID, bool undo) {
    const auto index = trackIndex(trackID);
    if (!index || !arrangement().tracks[*index].isAggregate) return false;
    // Tracks naming the aggregate as parent go too, so none is left pointing at a single track.
    const std::set<UUID> layerIDs = layerTrackIDsOf(arrangement().tracks[*index]);
    // Has to be read while the layers still exist, since their outputs are what it compares.
    const auto commonBus = parentBusOf(*index);
    const bool drum = isDrumSound(soundID);
    if (undo) recordUndo(track_kinds_detail::scatterLabel);
    removeTracksWithAutomation(layerIDs);
    // Removing the layers can shift the parent's position, so the earlier index must not be used
    // any more.
    const auto parentIndex = trackIndex(trackID);
    if (parentIndex) {
        assign([&](Arrangement& a) {
            Track& track = a.tracks[*parentIndex];
            track.isAggregate = false;
            track.layerIDs.clear();
            track.soundID = soundID;
            track.isDrumTrack = drum;
            track.presetBaseSoundID.reset();
            // If the layers shared no single bus, the parent keeps its own output.
            if (commonBus) track.outputBusID = *commonBus;
        });
    }
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
    if (undo) {
        stampModified();
        notifyMutation(track_kinds_detail::scatterLabel);
    }
    return true;
}

std::optional<std::string> Arranger::parentBusOf(size_t trackIndex) const {
    const auto& tracks = arrangement().tracks;
    if (trackIndex >= tracks.size()) return std::nullopt;
    const auto& layerIDs = tracks[trackIndex].layerIDs;
    std::set<std::string> buses;
    // Layers without an output bus are ignored: outputs A, none and A give A, while A and B give
    // nothing.
    for (const auto& track : tracks) {
        if (!track.outputBusID) continue;
        if (std::find(layerIDs.begin(), layerIDs.end(), track.id) == layerIDs.end()) continue;
        buses.insert(*track.outputBusID);
    }
    // A bus ID shared by the layers is still refused when the arrangement has no such bus, so the
    // parent is not routed to one that is gone.
    if (buses.size() != 1 || !busesIndex(*buses.begin())) return std::nullopt;
    return *buses.begin();
}

// --- Adding a layer to a single track ----------------------------------------------------------

std::optional<std::string> Arranger::convertTrackToAggregateAddingLayer(std::string_view trackID) {
    using namespace track_kinds_detail;
    const auto index = trackIndex(trackID);
    if (!index) return std::nullopt;
    const Track& track = arrangement().tracks[*index];
    // Aggregates, layers and vocal tracks cannot be converted, which also rules out an aggregate
    // inside another.
    if (track.isAggregate || track.aggregateID || track.isVocalSynth) return std::nullopt;
    const std::string name = trackDisplayName(track);
    // Taken as a copy before the conversion, while the track still has its own sound and mix.
    const Track firstLayer = carriedLayer(track, name);

    // Only the parent's mix of this preset is used: the parent ends at 0 dB and pan 0.
    TrackPreset conversion;
    conversion.schemaVersion = TrackPreset::currentSchemaVersion;
    conversion.name = name;
    LayerPreset layerPreset;
    layerPreset.name = name;
    layerPreset.soundID = track.soundID;
    conversion.layers.push_back(std::move(layerPreset));
    conversion.parentVolumeDb = 0;
    conversion.parentPanPos = 0;

    recordUndo(addLayerLabel);
    if (!convertTrackToAggregate_noUndo(conversion, {firstLayer}, trackID)) {
        // The undo step was recorded before the outcome was known, so a failed conversion has to
        // take it back or the history would hold a step that changes nothing.
        undoStack_.dropLastPush();
        return std::nullopt;
    }
    const auto parentIndex = trackIndex(trackID);
    // The conversion may have moved the parent, so its position is looked up afresh for the edits
    // below.
    if (!parentIndex) return std::nullopt;
    const UUID parentID = arrangement().tracks[*parentIndex].id;

    Track emptyLayer;
    emptyLayer.customName = emptyLayerName;
    emptyLayer.soundID = Track::defaultSoundID;
    emptyLayer.isDrumTrack = false;
    emptyLayer.aggregateID = parentID;
    // The parent lists the new layer and the layer names the parent; leaving out either link would
    // break the pair. The layer's track goes to the end of the list, so the parent's index stays
    // valid.
    assign([&](Arrangement& a) { a.tracks[*parentIndex].layerIDs.push_back(emptyLayer.id); });
    assign([&](Arrangement& a) { a.tracks.push_back(emptyLayer); });
    // Runs once both links are in place and is told which layer is new.
    reconcileMuteSoloAfterStructureChange(parentID, {emptyLayer.id});
    stampModified();
    notifyMutation(addLayerLabel);
    postTrackStructureChanged(std::string(trackID));
    return emptyLayer.id.string();
}

// --- Notification ------------------------------------------------------------------------------

void Arranger::postTrackStructureChanged(const std::string& trackID) {
    // The object entry is a raw pointer to this Arranger, so an observer may use it only while the
    // Arranger is alive.
    NotificationCenter::defaultCenter().post(trackStructureChangedNotification,
                                             UserInfo{{"trackID", trackID}, {"object", this}});
}

}  // namespace qarn
