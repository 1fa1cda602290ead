#pragma once
#include <cstdint>
#include <optional>

namespace qarn {

// Envelope overrides applied when a track's sound is loaded, in whole milliseconds.
struct SoundEnvelopeForLoad {
    std::optional<int64_t> attackMs;
    std::optional<int64_t> releaseMs;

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
