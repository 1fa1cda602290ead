#pragma once
#include <cstdint>
#include <optional>

namespace qarn {

// Envelope overrides applied when a track's sound is loaded, in whole milliseconds.
struct SoundEnvelopeForLoad {
    std::optional<int64_t> attackMs;
    std::optional<int64_t> releaseMs;

    static constexpr int64_t maxAttackMs = 2000;
    static constexpr int64_t maxReleaseMs = 5000;
    // Nothing for nothing or a non-finite value; else the nearest whole millisecond within range.
    static std::optional<double> clampedAttackMs(std::optional<double> ms);
    static std::optional<double> clampedReleaseMs(std::optional<double> ms);
    static std::optional<int64_t> attackMsFromModel(std::optional<float> value);
    static std::optional<int64_t> releaseMsFromModel(std::optional<float> value);

    bool isActive() const { return attackMs.has_value() || releaseMs.has_value(); }
    bool operator==(const SoundEnvelopeForLoad&) const = default;
};

// What a track changes about its sound at load time: envelope and reversed samples.
struct SoundLoadInjection {
    SoundEnvelopeForLoad envelope;
    bool reversesSamples = false;

    // No override at all: the sound loads as it is.
    bool isNeutral() const { return !envelope.attackMs && !envelope.releaseMs && !reversesSamples; }
    bool operator==(const SoundLoadInjection&) const = default;
};

}  // namespace qarn
