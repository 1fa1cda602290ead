#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/FunctionRef.h"

namespace qarn {

// Looped playback on the render side's absolute sample axis, which never jumps back when the loop
// wraps: the musical position is that axis folded into the loop [loopStart, loopEnd). Pure
// functions; all but `windowSegments`, whose list allocates, are safe on the render thread.
namespace PlaybackLoopMath {

struct Segment {
    std::uint64_t absStart = 0;
    std::uint64_t absEnd = 0;
    std::uint64_t musicalStart = 0;
    bool operator==(const Segment&) const = default;
};

struct MetronomePhase {
    std::uint64_t posInBeat = 0;
    std::uint64_t beatInBar = 0;
    bool operator==(const MetronomePhase&) const = default;
};

// The musical sample of an absolute one; unchanged without a loop, with an empty or inverted one,
// or before the loop end.
std::uint64_t wrappedPosition(std::uint64_t sample, std::optional<std::uint64_t> loopStart,
                              std::optional<std::uint64_t> loopEnd);
double wrappedPositionSec(double sec, std::optional<double> loopStartSec, std::optional<double> loopEndSec);

// The block [blockStart, blockEnd) cut at every pass of the loop end, each piece with the musical
// position it starts at.
std::vector<Segment> windowSegments(std::uint64_t blockStart, std::uint64_t blockEnd,
                                    std::optional<std::uint64_t> loopStart, std::optional<std::uint64_t> loopEnd);
// The same segments handed to `visit` one by one, in order, without allocating.
void forEachWindowSegment(std::uint64_t blockStart, std::uint64_t blockEnd, std::optional<std::uint64_t> loopStart,
                          std::optional<std::uint64_t> loopEnd, FunctionRef<void(const Segment&)> visit);

MetronomePhase metronomePhase(std::uint64_t musicalSample, std::uint64_t beatLenFrames, std::uint64_t beatsPerBar);

// A pass that starts at or after the loop end runs on without looping.
constexpr bool passEngagesLoop(double anchorBar, double loopEndBar) { return anchorBar < loopEndBar; }

}  // namespace PlaybackLoopMath

}  // namespace qarn
