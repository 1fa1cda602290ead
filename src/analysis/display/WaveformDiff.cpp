/*
 * Finds differing frames in one ascending pass over both renders and reports them as half-open
 * ranges. The raw runs, and any tail the newer render added, then go through mergeAdjacent, which
 * relies on that ascending order.
 */
#include "analysis/display/WaveformDiff.h"

#include <algorithm>

namespace qarn::WaveformDiff {

std::vector<IndexRange> changedSampleRanges(const PCMSampleBuffer& older, const PCMSampleBuffer& newer) {
    if (older.channelCount() < 2 || newer.channelCount() < 2) {
        const auto length = std::int64_t(std::max(older.frameCount(), newer.frameCount()));
        return {IndexRange{0, length}};
    }
    const std::vector<float>& oldL = older.channels[0];
    const std::vector<float>& oldR = older.channels[1];
    const std::vector<float>& newL = newer.channels[0];
    const std::vector<float>& newR = newer.channels[1];
    const std::size_t n = std::min(oldL.size(), newL.size());
    // Planes of one buffer have one length; a broken one compares only what both planes hold.
    const std::size_t rightN = std::min({n, oldR.size(), newR.size()});
    std::vector<IndexRange> ranges;
    // -1 means that no run is open.
    std::int64_t runStart = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const bool changed = oldL[i] != newL[i] || (i < rightN && oldR[i] != newR[i]);
        if (changed && runStart < 0) runStart = std::int64_t(i);
        if (!changed && runStart >= 0) {
            ranges.push_back({runStart, std::int64_t(i)});
            runStart = -1;
        }
    }
    // A run still open at the last common frame has no unchanged frame to close it.
    if (runStart >= 0) ranges.push_back({runStart, std::int64_t(n)});
    if (newL.size() > oldL.size()) ranges.push_back({std::int64_t(n), std::int64_t(newL.size())});
    // Runs [10, 12) and [13, 15) become [10, 15), and a changed run that touches the added tail
    // joins it.
    return mergeAdjacent(ranges, 1);
}

std::vector<IndexRange> mergeAdjacent(const std::vector<IndexRange>& ranges, std::int64_t gap) {
    std::vector<IndexRange> merged;
    if (ranges.empty()) return merged;
    IndexRange current = ranges.front();
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        const IndexRange& next = ranges[i];
        // Overlapping ranges give a negative distance and join too; the max keeps a range nested
        // in the current one from shortening it.
        if (next.lower - current.upper <= gap) {
            current.upper = std::max(current.upper, next.upper);
        } else {
            merged.push_back(current);
            current = next;
        }
    }
    merged.push_back(current);
    return merged;
}

}  // namespace qarn::WaveformDiff
