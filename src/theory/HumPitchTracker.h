#pragma once
// Pitch of a monophonic voice, frame by frame: YIN with an adaptive loudness gate for voicing.
#include <span>
#include <vector>

#include "theory/HumAnalysis.h"

namespace qarn::HumPitchTracker {

// One frame every `hopSize` samples over windows of `frameSize`; none when the signal is shorter
// than one window, the lag range is narrower than two lags, or the rate, hop or pitch bounds are
// unusable (not positive or not finite). Pure; any thread.
std::vector<HumFrame> frames(std::span<const float> samples, double sampleRate, const HumAnalysisConfig& config);

}  // namespace qarn::HumPitchTracker
