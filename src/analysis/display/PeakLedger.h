#pragma once
// The per-chunk true peaks of the last mix render, measured before the master ceiling, so that a
// render of only a prefix of the song can still respect the peaks of the part it left out.
#include <cstdint>
#include <vector>

namespace qarn {

struct PeakLedger {
    // Frames per chunk: the offline renderer's true-peak chunk.
    static constexpr std::int64_t chunkFrames = 65536;

    std::vector<float> truePeakHistogram;  // linear, one per chunk, the last one the remainder
    std::int64_t totalFrames = 0;

    // No usable ledger: no chunk or no frame.
    bool isEmpty() const { return truePeakHistogram.empty() || totalFrames == 0; }
    // The loudest chunk from the chunk that starts at `startFrame` (a chunk boundary) to the end;
    // 0 past the end, never negative, chunks that are not numbers skipped.
    float rawTruePeak(std::int64_t startFrame) const;
    // A prefix render of `freshFrames` frames replaces the chunks it measured, ceil(frames ÷
    // chunk) of them at most as many as it has; the rest keep their peaks. `totalFrames` stays.
    void updatePrefix(const std::vector<float>& freshTruePeakHistogram, std::int64_t freshFrames);

    bool operator==(const PeakLedger&) const = default;
};

}  // namespace qarn
