/*
 * Picks a palette index for a new item, either in sequence from a count or at random while
 * skipping one colour.
 */
#include "model/settings/AutoColorPalette.h"

#include <vector>

#include "platform/SecureRandom.h"

namespace qarn {

namespace {
std::function<uint64_t(uint64_t)>& randomOverride() {
    static std::function<uint64_t(uint64_t)> below;
    return below;
}
}  // namespace

int64_t AutoColorPalette::clampedIndex(int64_t index) {
    // The remainder keeps the sign of the index, so -1 stays -1 and is shifted to paletteSize - 1.
    int64_t r = index % paletteSize;
    return r < 0 ? r + paletteSize : r;
}

int64_t AutoColorPalette::colorIndex(int64_t count, AutoColorScheme scheme, std::optional<int64_t> avoiding) {
    switch (scheme) {
        case AutoColorScheme::off: return count % 7;
        case AutoColorScheme::gradient: return count % paletteSize;
        case AutoColorScheme::random: break;
    }
    std::vector<int64_t> candidates;
    // With nothing to avoid, -1 equals no index and every colour remains a candidate.
    const int64_t avoided = avoiding ? clampedIndex(*avoiding) : -1;
    for (int64_t i = 0; i < paletteSize; ++i)
        if (i != avoided) candidates.push_back(i);
    const uint64_t n = candidates.size();
    // The remainder keeps a replacement generator's result inside the list.
    const uint64_t pick = randomOverride() ? randomOverride()(n) % n : SecureRandom::below(n);
    return candidates[pick];
}

void AutoColorPalette::setRandomForTesting(std::function<uint64_t(uint64_t)> below) {
    randomOverride() = std::move(below);
}

}  // namespace qarn
