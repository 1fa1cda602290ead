#pragma once
// The beat grid the metronome clicks on, in samples of the song: a list of anchors, one at the
// start and one at each tempo or metre change, each the first beat at or after its change with the
// beat length and metre that hold from there. Built on the main thread; `phaseAt` is what the render
// thread asks per beat, without allocating.
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn {

struct MetronomeGrid {
    struct Anchor {
        double sample = 0;      // a beat start, on the song's sample axis
        double beatFrames = 1;  // samples per beat from here on
        std::uint64_t beatInBar = 0;
        std::int64_t beatsPerBar = 4;
        std::uint32_t accentMask = 1;
        // Where this beat length stops holding (the next change), so that a beat the next change
        // cuts short is never continued at the old length.
        double endSample = std::numeric_limits<double>::infinity();
        bool operator==(const Anchor&) const = default;
    };
    struct Phase {
        std::uint64_t posInBeat = 0;
        std::uint64_t beatInBar = 0;
        std::uint32_t accentMask = 1;
        // Frames from the asked sample to the next beat start (at least 1).
        std::uint64_t framesToNextBeat = 1;
        bool operator==(const Phase&) const = default;
    };

    std::vector<Anchor> anchors;  // ascending by sample

    // One beat length from one anchor on, also before it; nothing when the length is not a
    // positive finite number.
    static std::optional<MetronomeGrid> single(double anchorSample, double beatFrames, std::uint64_t beatInBar,
                                               std::int64_t beatsPerBar, std::uint32_t accentMask);
    // The grid of a tempo map and a metre map at `sampleRate`, beats counted from the start of each
    // metre; nothing when a tempo, a metre or the rate is zero, negative or not finite.
    static std::optional<MetronomeGrid> fromMaps(const std::vector<TempoSlot>& tempos,
                                                 const std::vector<TimeSignatureSlot>& timeSignatures,
                                                 double sampleRate);

    Phase phaseAt(std::uint64_t sample) const noexcept;
};

}  // namespace qarn
