#pragma once
// Which matrix columns a change of samples touches, and the analysis of exactly those columns of
// a rendered buffer. Column i covers samples i·hop up to i·hop + window.
#include <optional>
#include <vector>

#include "analysis/display/IndexRange.h"
#include "foundation/PCMSampleBuffer.h"

namespace qarn::SpanMath {

// The columns whose window touches a changed sample (at least one); nothing when every range is
// empty. The caller clamps the answer to the columns that exist.
std::optional<IndexRange> columnRange(const std::vector<IndexRange>& changedSamples);
// Samples lo·hop up to (hi − 1)·hop + window for columns lo..<hi.
IndexRange analysisSampleWindow(IndexRange columns);
// The columns `columns` of a stereo buffer, equal to those of a whole-buffer analysis. Throws
// MixdownRendererError(renderFailed) for a buffer without two channels or too short for them.
std::vector<std::vector<float>> windowRows(const PCMSampleBuffer& buffer, IndexRange columns, double sampleRate);

}  // namespace qarn::SpanMath
