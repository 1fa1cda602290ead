#pragma once
#include <cstdint>
#include <optional>
#include <type_traits>

namespace qarn {

// The one walk of a planar signal through a true-peak scanner, shared by every true-peak figure:
// blocks of 8192 samples at a hop of 8064, block h covering samples [h − 64, h + 8128) with
// zeros outside the signal, so every sample lies in the searched middle of exactly one block.
// Each block of the left channel is scanned, then the same block of the right channel when there
// is one. One scanner and one block buffer serve the whole walk; nothing is allocated per block.
class TruePeakWalk {
public:
    static constexpr int64_t hop = 8064;

    // The largest peak of the walk (0 when frameCount ≤ 0), or nothing when the scanner cannot
    // be made. `onBlock(h, peak)` is called after each block with its start h and the larger of
    // its left and right peaks.
    template <class OnBlock>
    static std::optional<float> run(const float* left, const float* right, int64_t frameCount, OnBlock&& onBlock) {
        using Callable = std::remove_reference_t<OnBlock>;
        void* context = const_cast<void*>(static_cast<const void*>(&onBlock));
        return walk(left, right, frameCount, 0, blockCount(frameCount), context,
                    [](void* bound, int64_t h, float peak) { (*static_cast<Callable*>(bound))(h, peak); });
    }

    static std::optional<float> run(const float* left, const float* right, int64_t frameCount) {
        return walk(left, right, frameCount, 0, blockCount(frameCount), nullptr, nullptr);
    }

    // Blocks of the walk over `frameCount` samples: ⌈frameCount ÷ hop⌉, 0 for none.
    static int64_t blockCount(int64_t frameCount);

    // Blocks [first, last) of the same walk only (block i starts at i·hop), with a scanner of
    // their own: the largest of their peaks, 0 for none. The largest over the parts of any split
    // of 0 … blockCount equals `run`'s peak exactly, so the parts may run on separate threads.
    static std::optional<float> runBlocks(const float* left, const float* right, int64_t frameCount, int64_t first,
                                          int64_t last) {
        return walk(left, right, frameCount, first, last, nullptr, nullptr);
    }

private:
    using Observer = void (*)(void* context, int64_t h, float peak);
    static std::optional<float> walk(const float* left, const float* right, int64_t frameCount, int64_t first,
                                     int64_t last, void* context, Observer observer);
};

}  // namespace qarn
