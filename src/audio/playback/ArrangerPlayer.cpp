/*
 * Builds a track's sound-load settings from its stored values, passing both envelope times through
 * one helper.
 */
#include "audio/playback/ArrangerPlayer.h"

#include <algorithm>
#include <cmath>

namespace qarn {

namespace {

std::optional<int64_t> injectionMilliseconds(const std::optional<double>& value, double upper) {
    // Filters NaN and infinity first, as neither can be cast to an integer; a finite 2000.6 rounds
    // to 2001, then clamps to 2000.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return static_cast<int64_t>(std::clamp(std::round(*value), 0.0, upper));
}

}  // namespace

SoundLoadInjection ArrangerPlayer::soundInjectionFor(const Track& track) {
    SoundLoadInjection injection;
    injection.envelope.attackMs = injectionMilliseconds(track.soundAttackMs, 2000);
    injection.envelope.releaseMs = injectionMilliseconds(track.soundReleaseMs, 5000);
    injection.reversesSamples = track.reverseSound;
    return injection;
}

}  // namespace qarn
