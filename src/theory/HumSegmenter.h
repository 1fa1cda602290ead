#pragma once
// Note segments from pitch frames: median-smoothed pitch, runs near their running mean, closed by
// long enough unvoiced gaps, kept when long enough.
#include <vector>

#include "theory/HumAnalysis.h"

namespace qarn::HumSegmenter {

// In time order, never overlapping; none for fewer than two frames. Pure; any thread.
std::vector<HumNoteSegment> segments(const std::vector<HumFrame>& frames, const HumAnalysisConfig& config);

// Each voiced frame's `midi` replaced by the upper median over `window` voiced frames around it;
// unchanged below a window of 3 or when fewer voiced frames exist than the window.
std::vector<HumFrame> medianFiltered(const std::vector<HumFrame>& frames, int64_t window);

}  // namespace qarn::HumSegmenter
