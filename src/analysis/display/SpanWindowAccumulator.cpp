/*
 * Forwards only the samples from a given stream position on, keeping count across blocks of how
 * much has passed.
 */
#include "analysis/display/SpanWindowAccumulator.h"

#include <algorithm>

namespace qarn {

SpanWindowAccumulator::SpanWindowAccumulator(double sampleRate, std::int64_t windowStartSample,
                                             std::int64_t capacityFrames)
    : acc_(sampleRate, capacityFrames), windowStart_(windowStartSample) {}

void SpanWindowAccumulator::append(const float* left, const float* right, std::int64_t frames) noexcept {
    if (frames <= 0) return;
    const std::int64_t before = consumed_;
    const std::int64_t after = consumed_ + frames;
    // A block that straddles the start is cut: with the window at 100 and a block of 64..<128, the
    // first 36 frames are dropped and 28 forwarded.
    const std::int64_t start = std::max(windowStart_, before);
    if (start < after) {
        const std::int64_t offset = start - before;
        acc_.append(left + offset, right ? right + offset : nullptr, after - start);
    }
    consumed_ = after;
}

}  // namespace qarn
