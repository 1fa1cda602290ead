#pragma once
// Where a newer render differs from an older one, sample by sample, as ranges of frames.
#include <cstdint>
#include <vector>

#include "analysis/display/IndexRange.h"
#include "foundation/PCMSampleBuffer.h"

namespace qarn::WaveformDiff {

// Maximal runs of frames whose left or right sample differs (exact comparison), plus the frames
// the newer render added at the end, merged with gap 1. Either render without two channels gives
// one range over the longer length.
std::vector<IndexRange> changedSampleRanges(const PCMSampleBuffer& older, const PCMSampleBuffer& newer);
// Joins ascending ranges that are at most `gap` frames apart.
std::vector<IndexRange> mergeAdjacent(const std::vector<IndexRange>& ranges, std::int64_t gap);

}  // namespace qarn::WaveformDiff
