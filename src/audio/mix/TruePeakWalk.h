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
        return walk(left, right, frameCount, context,
                    [](void* bound, int64_t h, float peak) { (*static_cast<Callable*>(bound))(h, peak); });
    }

    static std::optional<float> run(const float* left, const float* right, int64_t frameCount) {
        return walk(left, right, frameCount, nullptr, nullptr);
    }

private:
    using Observer = void (*)(void* context, int64_t h, float peak);
    static std::optional<float> walk(const float* left, const float* right, int64_t frameCount, void* context,
                                     Observer observer);
};

}  // namespace qarn
