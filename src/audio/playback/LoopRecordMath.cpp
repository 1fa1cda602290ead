/*
 * Splits a take recorded over a loop into laps: lap 0 runs from the record start to the first loop
 * end, and each later lap lasts one loop length. A clock sample maps to seconds or to a lap
 * number, recorded frames are cut into segments by the same lap ends, and a start tick can be
 * moved past occupied spans.
 */
#include "audio/playback/LoopRecordMath.h"

#include <algorithm>

#include "audio/mix/PlaybackLoopMath.h"

namespace qarn {

double LoopRecordMath::blockRelativeSec(std::uint64_t sample, double sampleRate) const {
    const double rate = sampleRate > 1 ? sampleRate : 1;
    std::uint64_t position = sample;
    if (isValid()) position = PlaybackLoopMath::wrappedPosition(sample, loopStartSample, loopEndSample);
    // Folding can land before a record start that lies inside the loop; the unsigned subtraction
    // below would wrap around there.
    if (position < recordStartSample) return 0;
    return static_cast<double>(position - recordStartSample) / rate;
}

std::optional<std::int64_t> LoopRecordMath::lapIndex(std::uint64_t sample) const {
    if (!isValid()) return std::nullopt;
    if (sample < loopEndSample) return 0;
    // For a loop of 100 to 300, sample 299 is lap 0, 300 is lap 1 and 500 is lap 2.
    return static_cast<std::int64_t>((sample - loopEndSample) / loopLength()) + 1;
}

std::int64_t LoopRecordMath::lapEndFrame(std::int64_t lap, std::int64_t latencyFrames) const {
    const auto firstLap = static_cast<std::int64_t>(loopEndSample - recordStartSample);
    return std::max<std::int64_t>(latencyFrames, 0) + firstLap + lap * static_cast<std::int64_t>(loopLength());
}

std::vector<LoopRecordMath::LapSegment> LoopRecordMath::audioLapSegments(std::int64_t frames,
                                                                         std::int64_t latencyFrames,
                                                                         double recordStartTick,
                                                                         double loopStartTick) const {
    std::vector<LapSegment> out;
    const std::int64_t lat = std::max<std::int64_t>(latencyFrames, 0);
    if (!isValid()) {
        if (lat < frames) out.push_back({lat, frames, recordStartTick});
        return out;
    }
    std::int64_t start = lat;
    for (std::int64_t lap = 0; start < frames; ++lap) {
        // Lap ends grow by a positive loop length, so the loop ends; frames cuts the last lap
        // short.
        const std::int64_t end = std::min(frames, lapEndFrame(lap, lat));
        out.push_back({start, end, lap == 0 ? recordStartTick : loopStartTick});
        start = end;
    }
    return out;
}

double LoopRecordMath::nextFreeStart(double desiredTick, const std::vector<std::pair<double, double>>& occupied) {
    double position = desiredTick > 0 ? desiredTick : 0;
    bool moved = true;
    // Passes repeat because the spans may be unsorted: from 1, the spans [4, 8) and [0, 4) give 4,
    // then 8.
    while (moved) {
        moved = false;
        for (const auto& [start, end] : occupied) {
            if (start <= position && position < end) {
                position = end;
                moved = true;
            }
        }
    }
    return position;
}

}  // namespace qarn
