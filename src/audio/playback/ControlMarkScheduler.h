#pragma once
#include <cstdint>
#include <vector>

namespace qarn {

// The control-rate grid of automation: one mark every `stride` samples from `next` on. Marks are
// handed out block by block, each exactly once, and `next` only moves forward.
struct ControlMarkScheduler {
    std::uint64_t stride = 1;  // samples; never 0
    std::uint64_t next = 0;    // sample position of the next mark

    // One mark every 20 ms: max(round(sampleRate × 0.02), 1); a rate that is not a positive
    // finite number gives 1.
    static std::uint64_t strideFor(double sampleRate);

    // next, next + stride, … below `throughBlockEnd`, with `next` moved past them; empty when `next`
    // is already at or past the end.
    std::vector<std::uint64_t> marks(std::uint64_t throughBlockEnd);
};

}  // namespace qarn
