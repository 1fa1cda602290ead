/*
 * Copies the settings of an aggregate's child track into a LayerPreset and writes a preset back
 * onto such a track. Applying resolves the sound first, then writes the fields within one assign,
 * and afterwards tells the player which groups of settings changed. The small field writers report
 * whether they altered anything. Those reports select the player calls, and glideFieldsMatch
 * reuses the same writers on a copy to compare a track with a preset.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "arranger/Arranger.h"
#include "arranger/MixerValueClamp.h"
#include "foundation/Logger.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "platform/Unicode.h"

namespace qarn {

namespace layer_presets_detail {

constexpr const char* mutateTrackLabel = "mutateTrack(_:undo:_:)";
constexpr const char* fallbackSoundID = "gm-0";

// What an envelope time of a preset becomes on a track: not finite removes it.
std::optional<double> envelopeTime(double ms, double upper) {
    if (!std::isfinite(ms)) return std::nullopt;
    return LayerPreset::normalizedEnvelopeTime(ms, upper);
}

// Returns true just when the stored value really differs, which lets callers skip player updates
// for writes without effect. Both arguments must have the same type, since Value is deduced from
// each of them.
template <class Value> bool store(Value& field, const Value& value) {
    if (field == value) return false;
    field = value;
    return true;
}

}  // namespace layer_presets_detail

// --- Sound resolution and the field writers --------------------------------------------------

Arranger::ResolvedPresetSound Arranger::resolvePresetSoundID(const std::string& soundID) const {
    // A plug-in ID passes without any lookup, so it is never reported here as having fallen back.
    if (SoloTrackGlide::isPluginSoundID(soundID)) return {soundID, false};
    if (SoundLibraryStore::shared().sound(soundID)) return {soundID, false};
    // Sounds carried inside the arrangement count as present even when the library does not know
    // them.
    const auto& embedded = arrangement().embeddedSounds;
    if (std::any_of(embedded.begin(), embedded.end(), [&](const Sound& sound) { return sound.id == soundID; })) {
        return {soundID, false};
    }
    return {layer_presets_detail::fallbackSoundID, true};
}

// Writes just the glide fields the preset holds; an absent one leaves the track's value alone. The
// track's soundID must already be the final one, because it decides whether glide may be switched
// on. Changes are reported in three groups, since applyLayerPreset answers them with different
// player calls.
Arranger::GlideFieldDelta Arranger::applyGlideFields(const LayerPreset& preset, Track& track) {
    using Config = SoloTrackGlide::Config;
    using layer_presets_detail::store;
    GlideFieldDelta delta;
    if (preset.glideEnabled) {
        // A preset asking for glide on a sound that cannot have it stores false. If the track
        // already had false, no change is reported.
        const bool enabled = *preset.glideEnabled && SoloTrackGlide::isEnableable(track.soundID);
        delta.enabledChanged = store(track.glideEnabled, enabled);
    }
    bool runtime = false;
    // The |= operator does not short-circuit, so each store still runs after an earlier one has
    // returned true. A logical || in its place would skip the later writes.
    if (preset.glideTimeMs) runtime |= store(track.glideTimeMs, Config::clampTimeMs(*preset.glideTimeMs));
    if (preset.glideTimeAdaptive) runtime |= store(track.glideTimeAdaptive, *preset.glideTimeAdaptive);
    if (preset.glideTimePerSemitoneMs) {
        runtime |= store(track.glideTimePerSemitoneMs, Config::clampPerSemitone(*preset.glideTimePerSemitoneMs));
    }
    if (preset.glideCurve) runtime |= store(track.glideCurve, *preset.glideCurve);
    if (preset.glideRangeSemitones) {
        // The range has its own flag because a new range needs the same player call as switching
        // glide on or off, not the runtime one.
        delta.rangeChanged = store(track.glideRangeSemitones, Config::clampRange(*preset.glideRangeSemitones));
    }
    if (preset.glideSamplePolicy) runtime |= store(track.glideSamplePolicy, *preset.glideSamplePolicy);
    delta.runtimeChanged = runtime;
    return delta;
}

// Like the glide writer, this needs the final soundID on the track. The upper limits passed here,
// 2000 for attack and 5000 for release, must stay equal to those in layerPresetOf.
bool Arranger::applySoundInjectionFields(const LayerPreset& preset, Track& track) {
    using layer_presets_detail::store;
    bool changed = false;
    if (preset.soundAttackMs) {
        changed |= store(track.soundAttackMs, layer_presets_detail::envelopeTime(*preset.soundAttackMs, 2000));
    }
    if (preset.soundReleaseMs) {
        changed |= store(track.soundReleaseMs, layer_presets_detail::envelopeTime(*preset.soundReleaseMs, 5000));
    }
    if (preset.reverseSound) {
        // Reverse is forced off for plug-in sounds, whatever the preset asks.
        changed |= store(track.reverseSound, *preset.reverseSound && !SoloTrackGlide::isPluginSoundID(track.soundID));
    }
    return changed;
}

bool Arranger::applyVelocityResponseFields(const LayerPreset& preset, Track& track) {
    using layer_presets_detail::store;
    bool changed = false;
    if (preset.velocityCurve) {
        auto curve = LayerPreset::normalizedPresetCurve(preset.velocityCurve);
        // An empty curve in a preset means that the track should have none, so it is stored as no
        // value. A preset without a curve skips this block and leaves the track's curve as it was.
        if (curve && curve->empty()) curve.reset();
        changed |= store(track.velocityCurve, curve);
    }
    if (preset.velocityKeyTilt) {
        changed |= store(track.velocityKeyTilt, *LayerPreset::normalizedKeyTilt(preset.velocityKeyTilt));
    }
    return changed;
}

// Compares the glide, envelope, reverse and velocity fields. Sound, name, mix, effects, filter and
// scripts take no part in the answer.
bool Arranger::glideFieldsMatch(const LayerPreset& preset, const Track& track) {
    // The writers store exactly the limited values, so a track matches when they would change nothing.
    Track probe = track;
    // The probe keeps the track's own sound, so limits that depend on the sound follow the track
    // and not preset.soundID. A preset with glide on therefore matches a track with glide off if
    // that track's sound cannot glide and the other fields agree.
    const GlideFieldDelta glide = applyGlideFields(preset, probe);
    const bool injection = applySoundInjectionFields(preset, probe);
    const bool velocity = applyVelocityResponseFields(preset, probe);
    return glide == GlideFieldDelta{} && !injection && !velocity;
}

Arranger::LayerWriteChanges Arranger::writeLayerPreset(const LayerPreset& preset, const std::string& soundID,
                                                       Track& track, bool existingLayer) {
    // The sound must be set before the field writers run below, as they read track.soundID to
    // decide on glide and reverse.
    track.soundID = soundID;
    track.isDrumTrack = isDrumSound(soundID);
    track.effects = preset.effects;
    track.volumeDb = clampedMixValue(preset.volumeDb, -120, 6);
    track.panPos = clampedMixValue(preset.panPos, -100, 100);
    track.layerFilter = LayerFilter::normalized(preset.filter);
    track.layerScript = LayerRouter::normalizedScript(preset.script);
    track.layerCCScript = LayerRouter::normalizedScript(preset.ccScript);
    // A new layer takes the preset's name as it is, even an empty one. An existing layer keeps its
    // present name when the preset's is blank after trimming, and otherwise takes the trimmed
    // form.
    if (!existingLayer) {
        track.customName = preset.name;
    } else if (std::string name = unicode::trimmed(preset.name); !name.empty()) {
        track.customName = std::move(name);
    }
    LayerWriteChanges changes;
    changes.glide = applyGlideFields(preset, track);
    changes.soundInjection = applySoundInjectionFields(preset, track);
    applyVelocityResponseFields(preset, track);
    return changes;
}

// --- Export and apply ------------------------------------------------------------------------

std::optional<LayerPreset> Arranger::exportLayerPreset(std::string_view childID) const {
    const auto index = trackIndex(childID);
    if (!index) return std::nullopt;
    const Track& track = arrangement().tracks[*index];
    // A track without an aggregateID is not a layer and yields no preset.
    if (!track.aggregateID) return std::nullopt;
    return layerPresetOf(track);
}

LayerPreset Arranger::layerPresetOf(const Track& track) {
    LayerPreset preset;
    // Without a custom name the resolved sound name is used, so the preset still has something to
    // show.
    preset.name = track.customName ? *track.customName : TrackSoundResolver::name(track, SoundLibraryStore::shared());
    preset.soundID = track.soundID;
    preset.volumeDb = track.volumeDb;
    preset.panPos = track.panPos;
    preset.effects = track.effects;
    preset.filter = track.layerFilter;
    preset.script = track.layerScript;
    preset.ccScript = track.layerCCScript;
    preset.glideEnabled = track.glideEnabled;
    preset.glideTimeMs = track.glideTimeMs;
    preset.glideTimeAdaptive = track.glideTimeAdaptive;
    preset.glideTimePerSemitoneMs = track.glideTimePerSemitoneMs;
    preset.glideCurve = track.glideCurve;
    preset.glideRangeSemitones = track.glideRangeSemitones;
    preset.glideSamplePolicy = track.glideSamplePolicy;
    preset.soundAttackMs = LayerPreset::normalizedEnvelopeTime(track.soundAttackMs, 2000);
    preset.soundReleaseMs = LayerPreset::normalizedEnvelopeTime(track.soundReleaseMs, 5000);
    preset.reverseSound = track.reverseSound;
    // A missing curve is handed over as an empty one rather than as no value. Applying treats
    // those differently: empty clears the target's curve, absent would leave it.
    preset.velocityCurve = LayerPreset::normalizedPresetCurve(track.velocityCurve ? track.velocityCurve
                                                                                  : std::vector<uint8_t>{});
    preset.velocityKeyTilt = LayerPreset::normalizedKeyTilt(track.velocityKeyTilt);
    return preset;
}

// Returns no value, before touching undo or the document, when the child is unknown, is not a
// layer, or has a parent that is missing or not an aggregate.
std::optional<LayerPresetApplyOutcome> Arranger::applyLayerPreset(const LayerPreset& preset,
                                                                  std::string_view toChildID) {
    const auto index = trackIndex(toChildID);
    if (!index) return std::nullopt;
    const auto& tracks = arrangement().tracks;
    const auto parentID = tracks[*index].aggregateID;
    if (!parentID) return std::nullopt;
    auto parent = std::find_if(tracks.begin(), tracks.end(), [&](const Track& t) { return t.id == *parentID; });
    if (parent == tracks.end() || !parent->isAggregate) return std::nullopt;

    const ResolvedPresetSound sound = resolvePresetSoundID(preset.soundID);
    // The checks that can refuse the call are all above this point, so a refused call leaves no
    // undo step behind.
    recordUndo(layer_presets_detail::mutateTrackLabel);
    LayerWriteChanges changes;
    assign([&](Arrangement& a) { changes = writeLayerPreset(preset, sound.id, a.tracks[*index], true); });
    notifyMutation(layer_presets_detail::mutateTrackLabel);
    stampModified();

    // Read after the write, so that the glide configuration and sound injection sent below
    // describe the new values.
    const Track& child = arrangement().tracks[*index];
    if (auto player = mixPlayer()) {
        const std::string id(toChildID);
        const auto config = SoloTrackGlide::config(child);
        const SoloTrackGlide::Config* sent = config ? &*config : nullptr;
        // A change of the enabled flag or the range takes the wider call, which gets the whole
        // configuration. The runtime call is then left out even if time or curve changed too.
        if (changes.glide.enabledChanged || changes.glide.rangeChanged) {
            player->glideSettingsDidChange(id, sent);
        } else if (changes.glide.runtimeChanged) {
            player->glideRuntimeSettingsDidChange(id, sent);
        }
        if (changes.soundInjection)
            player->soundInjectionSettingsDidChange(id, ArrangerPlayer::soundInjectionFor(child));
    }
    if (sound.fellBack) {
        Logger::warn("[TD-1348] 层预设：音色 " + preset.soundID + " 缺失，回落 gm-0（" + std::string(toChildID) + "）");
    }
    // The child is looked up again after the notifications and player calls instead of relying on
    // the earlier index.
    const auto stored = trackIndex(toChildID);
    if (!stored) return std::nullopt;
    return LayerPresetApplyOutcome{arrangement().tracks[*stored], sound.fellBack};
}

}  // namespace qarn
