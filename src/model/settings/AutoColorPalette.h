#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "model/settings/AutoColorScheme.h"

namespace qarn {

// Colour indices for new items.
struct AutoColorPalette {
    AutoColorPalette() = delete;

    static constexpr int64_t paletteSize = 12;

    // Wrapped into 0...11: -1 gives 11, 25 gives 1.
    static int64_t clampedIndex(int64_t index);

    // `count` items exist already. off: count modulo 7; gradient: count modulo 12; random: one
    // of the twelve indices drawn uniformly, leaving out clampedIndex(avoiding) when given.
    static int64_t colorIndex(int64_t count, AutoColorScheme scheme, std::optional<int64_t> avoiding);

    // Tests replace the random source: given n, return a value in [0, n). nullptr restores it.
    static void setRandomForTesting(std::function<uint64_t(uint64_t)> below);
};

}  // namespace qarn
