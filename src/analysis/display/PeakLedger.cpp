/*
 * Finds the loudest kept peak from a given frame on, and splices a prefix render's fresh chunk
 * peaks over the front of the stored ones.
 */
#include "analysis/display/PeakLedger.h"

#include <algorithm>
#include <cmath>

namespace qarn {

float PeakLedger::rawTruePeak(std::int64_t startFrame) const {
    // Callers pass chunk boundaries; anything else counts from the chunk that holds it.
    const std::int64_t chunk = std::max<std::int64_t>(startFrame, 0) / chunkFrames;
    float loudest = 0;
    // A start past the last chunk skips the loop and gives 0.
    for (std::size_t i = std::size_t(chunk); i < truePeakHistogram.size(); ++i)
        if (truePeakHistogram[i] > loudest) loudest = truePeakHistogram[i];  // false for NaN
    return loudest;
}

void PeakLedger::updatePrefix(const std::vector<float>& freshTruePeakHistogram, std::int64_t freshFrames) {
    // Rounds up, so a partly covered last chunk counts as measured: 65536 frames make 1 chunk,
    // 65537 make 2.
    const std::int64_t chunks = freshFrames <= 0 ? 0 : (freshFrames + chunkFrames - 1) / chunkFrames;
    const std::size_t k = std::size_t(std::min<std::int64_t>(chunks, std::int64_t(freshTruePeakHistogram.size())));
    std::vector<float> updated(freshTruePeakHistogram.begin(), freshTruePeakHistogram.begin() + std::ptrdiff_t(k));
    // Stops the erased part at the old histogram's end when the fresh one is longer.
    const std::size_t dropped = std::min(truePeakHistogram.size(), k);
    updated.insert(updated.end(), truePeakHistogram.begin() + std::ptrdiff_t(dropped), truePeakHistogram.end());
    truePeakHistogram = std::move(updated);
}

}  // namespace qarn
