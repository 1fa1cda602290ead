#pragma once
// The two solo renders of an edited track, before and after the edit, and where their samples
// differ. A song's worth of audio is held once, not twice: the render after the edit is compared
// with the one before as its blocks arrive and takes its place in the same planes.
#include <cstdint>
#include <optional>

#include "analysis/display/DisplayAnalysisCoordinator.h"
#include "analysis/display/IndexRange.h"

namespace qarn::SoloRenderDiff {

struct Result {
    // What renderSoloBuffer (or, for noContent, zeroResult) gives for the request after the edit.
    MixdownResult newer;
    // From the first to the last sample that differs, as WaveformDiff compares them (added length
    // included); none when the renders are equal.
    std::optional<IndexRange> changed;
};

// Solo requests as SoloRequestFactory makes them, each rendered up to its end frame. Cancellation
// is checked before each render; the renderer's errors are thrown on.
Result render(const MixdownRequest& olderSolo, std::int64_t olderEnd, const MixdownRequest& newerSolo,
              std::int64_t newerEnd, const DisplayAnalysisCoordinator::RenderFunction& renderer,
              const CancellationToken& token);

// The span from the first range's start to the last one's end; none for no range.
std::optional<IndexRange> bounds(const std::vector<IndexRange>& ranges);

}  // namespace qarn::SoloRenderDiff
