/*
 * Stores a track's glide, envelope, reverse and velocity settings in the arrangement and passes
 * the glide and sound-load changes on to the mix player. The setters look the track up by ID and
 * do nothing for an unknown one. Glide values go through storeGlideSetting, which writes one field
 * and then calls notifyGlideChanged; envelope and reverse share notifySoundInjectionChanged in the
 * same way. Both notifiers look the track up again after the mutation, so the player receives the
 * stored values. They must therefore run after mutateTrack.
 */
#include <algorithm>
#include <cmath>

#include "arranger/Arranger.h"

namespace qarn {

namespace sound_settings_detail {

bool isPluginInstrument(const Track& track) { return SoloTrackGlide::isPluginSoundID(track.soundID); }

// Whole milliseconds (halves away from zero) within 0...upper; absent for no value or one that is
// not finite.
std::optional<double> envelopeMilliseconds(std::optional<double> value, double upper) {
    if (!value || !std::isfinite(*value)) return std::nullopt;
    // Rounding comes before clamping, and the result stays whole because the callers pass whole
    // limits: with an upper limit of 2000, 2400.5 becomes 2401 and then 2000, while -3 becomes 0.
    return std::clamp(std::round(*value), 0.0, upper);
}

}  // namespace sound_settings_detail

// --- Glide ------------------------------------------------------------------------------------

template <class Value> void Arranger::storeGlideSetting(std::string_view trackID, bool refusedForPlugin, bool undo,
                                                        bool runtime, Value Track::*field, Value value) {
    // The three flags decide, in order, whether a plugin instrument refuses the change, whether
    // mutateTrack is asked for undo, and which player callback runs. The numeric glide setters
    // pass false for undo; the switches and choices pass true.
    const auto index = trackIndex(trackID);
    if (!index) return;
    if (refusedForPlugin && sound_settings_detail::isPluginInstrument(arrangement_.tracks[*index])) return;
    mutateTrack(trackID, undo, [&](Track& track) { track.*field = value; });
    // Runs even when the new value equals the old one, since no comparison is made here.
    notifyGlideChanged(trackID, runtime);
}

void Arranger::notifyGlideChanged(std::string_view trackID, bool runtime) {
    const auto index = trackIndex(trackID);
    if (!index) return;
    auto player = mixPlayer();
    // Without a player the setting is still stored; there is just nobody to tell.
    if (!player) return;
    const Track& track = arrangement_.tracks[*index];
    const auto config = SoloTrackGlide::config(track);
    // Null tells the player that the track has no glide configuration. Otherwise the pointer
    // refers to the local optional above, so it is valid only for the length of the call.
    const SoloTrackGlide::Config* sent = config ? &*config : nullptr;
    if (runtime) {
        player->glideRuntimeSettingsDidChange(track.id.string(), sent);
    } else {
        player->glideSettingsDidChange(track.id.string(), sent);
    }
}

void Arranger::setTrackGlideEnabled(std::string_view trackID, bool enabled) {
    // The new value doubles as the refusal flag: a plugin instrument cannot have glide switched
    // on, but it can have it switched off.
    storeGlideSetting(trackID, enabled, true, false, &Track::glideEnabled, enabled);
}

void Arranger::setTrackGlideTimeMs(std::string_view trackID, double timeMs) {
    storeGlideSetting(trackID, false, false, true, &Track::glideTimeMs, SoloTrackGlide::Config::clampTimeMs(timeMs));
}

void Arranger::setTrackGlideRangeSemitones(std::string_view trackID, double rangeSemitones) {
    // Range goes through the non-runtime callback, as the on/off switch does; the two time
    // settings use the runtime one.
    storeGlideSetting(trackID, false, false, false, &Track::glideRangeSemitones,
                      SoloTrackGlide::Config::clampRange(rangeSemitones));
}

void Arranger::setTrackGlideSamplePolicy(std::string_view trackID, GlideSamplePolicy samplePolicy) {
    storeGlideSetting(trackID, true, true, true, &Track::glideSamplePolicy, samplePolicy);
}

void Arranger::setTrackGlideTimeAdaptive(std::string_view trackID, bool timeAdaptive) {
    storeGlideSetting(trackID, true, true, true, &Track::glideTimeAdaptive, timeAdaptive);
}

void Arranger::setTrackGlideTimePerSemitoneMs(std::string_view trackID, double timePerSemitoneMs) {
    storeGlideSetting(trackID, false, false, true, &Track::glideTimePerSemitoneMs,
                      SoloTrackGlide::Config::clampPerSemitone(timePerSemitoneMs));
}

void Arranger::setTrackGlideCurve(std::string_view trackID, SoloTrackGlide::GlideCurve curve) {
    storeGlideSetting(trackID, true, true, true, &Track::glideCurve, curve);
}

// --- Load-time injections -------------------------------------------------------------------

void Arranger::setTrackSoundEnvelope(std::string_view trackID, std::optional<double> attackMs,
                                     std::optional<double> releaseMs) {
    const auto index = trackIndex(trackID);
    if (!index) return;
    const auto attack = sound_settings_detail::envelopeMilliseconds(attackMs, 2000);
    const auto release = sound_settings_detail::envelopeMilliseconds(releaseMs, 5000);
    const Track& track = arrangement_.tracks[*index];
    // The comparison uses the rounded and clamped values, so asking for 2500 ms of attack on a
    // track already at 2000 changes nothing if the release matches too. Two absent values also
    // count as equal.
    if (attack == track.soundAttackMs && release == track.soundReleaseMs) return;
    mutateTrack(trackID, false, [&](Track& t) {
        t.soundAttackMs = attack;
        t.soundReleaseMs = release;
    });
    notifySoundInjectionChanged(trackID);
}

void Arranger::setTrackSoundReverse(std::string_view trackID, bool enabled) {
    const auto index = trackIndex(trackID);
    if (!index) return;
    const Track& track = arrangement_.tracks[*index];
    // Only switching on is refused for a plugin instrument, so a flag that is already set can
    // still be cleared.
    if (enabled && sound_settings_detail::isPluginInstrument(track)) return;
    if (track.reverseSound == enabled) return;
    mutateTrack(trackID, true, [&](Track& t) { t.reverseSound = enabled; });
    notifySoundInjectionChanged(trackID);
}

void Arranger::notifySoundInjectionChanged(std::string_view trackID) {
    const auto index = trackIndex(trackID);
    if (!index) return;
    if (auto player = mixPlayer()) {
        const Track& track = arrangement_.tracks[*index];
        player->soundInjectionSettingsDidChange(track.id.string(), ArrangerPlayer::soundInjectionFor(track));
    }
}

std::map<std::string, SoundLoadInjection> Arranger::trackSoundInjectionMap() const {
    std::map<std::string, SoundLoadInjection> map;
    for (const auto& track : arrangement_.tracks) {
        SoundLoadInjection injection = ArrangerPlayer::soundInjectionFor(track);
        // Neutral tracks are left out, so a missing key means that the track needs no injection.
        if (!injection.isNeutral()) map[track.id.string()] = injection;
    }
    return map;
}

// --- Velocity response ------------------------------------------------------------------------

void Arranger::setTrackVelocityResponse(std::string_view trackID, std::optional<std::vector<uint8_t>> curve,
                                        double keyTilt) {
    const auto index = trackIndex(trackID);
    if (!index) return;
    auto normalized = VelocityResponse::normalizedCurve(std::move(curve));
    const double tilt = VelocityResponse::clampKeyTilt(keyTilt);
    const Track& track = arrangement_.tracks[*index];
    // Both values are compared in normalized form. The references into the arrangement are read
    // before mutateTrack and not after it.
    if (normalized == track.velocityCurve && tilt == track.velocityKeyTilt) return;
    mutateTrack(trackID, false, [&](Track& t) {
        t.velocityCurve = normalized;
        t.velocityKeyTilt = tilt;
    });
}

}  // namespace qarn
