/*
 * Folds steadily growing sample or second positions back into a loop, and cuts a render block into
 * pieces that each run straight through musical time. The functions share no state, and the vector
 * form of the cutter only collects what the visiting form reports.
 */
#include "audio/mix/PlaybackLoopMath.h"

#include <algorithm>
#include <cmath>

namespace qarn::PlaybackLoopMath {

std::uint64_t wrappedPosition(std::uint64_t sample, std::optional<std::uint64_t> loopStart,
                              std::optional<std::uint64_t> loopEnd) {
    // With the loop [100, 400), sample 1050 lies 650 past the end; 650 % 300 = 50, so it plays at
    // 150.
    if (!loopStart || !loopEnd || *loopStart >= *loopEnd || sample < *loopEnd) return sample;
    return *loopStart + (sample - *loopEnd) % (*loopEnd - *loopStart);
}

double wrappedPositionSec(double sec, std::optional<double> loopStartSec, std::optional<double> loopEndSec) {
    // The test is negated as a whole so that a NaN, which fails its comparison, returns sec
    // unchanged.
    if (!loopStartSec || !loopEndSec || !(*loopStartSec < *loopEndSec && *loopEndSec <= sec)) return sec;
    return *loopStartSec + std::fmod(sec - *loopEndSec, *loopEndSec - *loopStartSec);
}

void forEachWindowSegment(std::uint64_t blockStart, std::uint64_t blockEnd, std::optional<std::uint64_t> loopStart,
                          std::optional<std::uint64_t> loopEnd, FunctionRef<void(const Segment&)> visit) {
    // A loop end exactly on blockEnd needs no cut: the wrap belongs to the next block.
    if (!loopStart || !loopEnd || *loopStart >= *loopEnd || *loopStart >= blockEnd || *loopEnd >= blockEnd) {
        visit(Segment{blockStart, blockEnd, blockStart});
        return;
    }
    const std::uint64_t start = *loopStart;
    const std::uint64_t end = *loopEnd;
    const std::uint64_t length = end - start;
    std::uint64_t cursor = blockStart;
    if (blockStart < end) {
        visit(Segment{blockStart, end, blockStart});
        cursor = end;
    } else if (cursor >= blockEnd) {
        return;
    }
    for (;;) {
        // Loop [100, 400) and block [350, 750) give [350, 400) at 350, then [400, 700) and [700,
        // 750), both at 100.
        const std::uint64_t offset = (cursor - end) % length;
        const std::uint64_t remaining = length - offset;
        const std::uint64_t segmentEnd = std::min(blockEnd, cursor + remaining);
        visit(Segment{cursor, segmentEnd, start + offset});
        if (cursor + remaining >= blockEnd) return;
        cursor = segmentEnd;
    }
}

std::vector<Segment> windowSegments(std::uint64_t blockStart, std::uint64_t blockEnd,
                                    std::optional<std::uint64_t> loopStart, std::optional<std::uint64_t> loopEnd) {
    std::vector<Segment> segments;
    forEachWindowSegment(blockStart, blockEnd, loopStart, loopEnd,
                         [&segments](const Segment& segment) { segments.push_back(segment); });
    return segments;
}

MetronomePhase metronomePhase(std::uint64_t musicalSample, std::uint64_t beatLenFrames, std::uint64_t beatsPerBar) {
    // Zero beats per bar count as one, so neither modulo can divide by zero.
    if (beatLenFrames == 0) return {};
    return {musicalSample % beatLenFrames, (musicalSample / beatLenFrames) % std::max<std::uint64_t>(beatsPerBar, 1)};
}

}  // namespace qarn::PlaybackLoopMath
