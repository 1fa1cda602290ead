/*
 * Slides one fixed-size buffer along a planar signal and lets a scanner keep the loudest peak
 * across the channels. blockCount fixes how many hops cover the signal; walk clips the requested
 * range to it, then copies, scans and reports block after block. The scanner is local to the call
 * and holds the running maximum that is returned.
 */
#include "audio/mix/TruePeakWalk.h"

#include <algorithm>
#include <vector>

#include "audio/mix/TruePeakScanner.h"

namespace qarn {

// Ceiling division: 8064 frames give 1 block, 8065 give 2.
int64_t TruePeakWalk::blockCount(int64_t frameCount) { return frameCount > 0 ? (frameCount - 1) / hop + 1 : 0; }

std::optional<float> TruePeakWalk::walk(const float* left, const float* right, int64_t frameCount, int64_t first,
                                        int64_t last, void* context, Observer observer) {
    first = std::max<int64_t>(first, 0);
    last = std::min(last, blockCount(frameCount));
    if (first >= last) return 0.0f;
    auto scanner = TruePeakScanner::create();
    if (!scanner) return std::nullopt;

    constexpr int64_t size = TruePeakScanner::blockSize;
    constexpr int64_t guard = TruePeakScanner::guard;
    std::vector<float> block(size, 0.0f);
    for (int64_t h = first * hop; h < last * hop; h += hop) {
        const int64_t from = std::max<int64_t>(h - guard, 0);
        const int64_t to = std::min<int64_t>(h - guard + size, frameCount);
        // For h = 0 the block begins at −64, so from = 0 and offset = 64 keeps the leading guard
        // at zero.
        const int64_t offset = from - (h - guard);
        // Only the first and the last block have room outside the signal; every other block is
        // overwritten whole.
        const bool partial = offset > 0 || to - from < size;
        auto fill = [&](const float* channel) {
            if (partial) std::fill(block.begin(), block.end(), 0.0f);
            std::copy(channel + from, channel + to, block.begin() + offset);
        };
        fill(left);
        float blockPeak = scanner->scan(block.data());
        if (right) {
            fill(right);
            blockPeak = std::max(blockPeak, scanner->scan(block.data()));
        }
        if (observer) observer(context, h, blockPeak);
    }
    return scanner->peak();
}

}  // namespace qarn
