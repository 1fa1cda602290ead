#pragma once
// Lap arithmetic of a take recorded over a loop. Positions are samples of the playback clock, which
// keeps counting when the loop wraps: after the first arrival at the loop end, clock sample s stands
// for the loop position loopStart + ((s - loopEnd) mod loop length).
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qarn {

struct LoopRecordMath {
    std::uint64_t recordStartSample = 0;
    std::uint64_t loopStartSample = 0;
    std::uint64_t loopEndSample = 0;

    // One lap of recorded audio: frames [startFrame, endFrame) of the take, placed at desiredStartTick.
    struct LapSegment {
        std::int64_t startFrame = 0;
        std::int64_t endFrame = 0;
        double desiredStartTick = 0;
        bool operator==(const LapSegment&) const = default;
    };

    bool isValid() const { return loopStartSample < loopEndSample && recordStartSample < loopEndSample; }
    std::uint64_t loopLength() const { return loopEndSample - loopStartSample; }

    // Seconds after the record start at which clock sample `sample` lies, folded into the loop once
    // the loop end was reached; 0 for positions before the record start. A rate of 1 or less counts
    // as 1.
    double blockRelativeSec(std::uint64_t sample, double sampleRate) const;
    // The lap a clock sample belongs to: 0 before the first loop end, then one more per pass;
    // nothing for an invalid snapshot.
    std::optional<std::int64_t> lapIndex(std::uint64_t sample) const;
    // The end frame lap `lap` has when it is complete.
    std::int64_t lapEndFrame(std::int64_t lap, std::int64_t latencyFrames) const;
    // The laps of `frames` recorded frames: the first `latencyFrames` (the input latency) belong to
    // no lap and every bound moves that much later. Lap 0 is placed at recordStartTick, later laps at
    // loopStartTick. Without a valid snapshot, one segment of everything after the latency.
    std::vector<LapSegment> audioLapSegments(std::int64_t frames, std::int64_t latencyFrames, double recordStartTick,
                                             double loopStartTick) const;

    // From `desiredTick` (0 when not above 0), skips to the end of every span [start, end) that
    // holds the position until none does. Each span can push at most once, so this ends.
    static double nextFreeStart(double desiredTick, const std::vector<std::pair<double, double>>& occupied);

    bool operator==(const LoopRecordMath&) const = default;
};

}  // namespace qarn
