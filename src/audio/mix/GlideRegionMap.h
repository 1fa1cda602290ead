#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qarn::GlideRegionMap {

inline constexpr int64_t defaultLoKey = 0;
inline constexpr int64_t defaultHiKey = 127;

// The keys one <region> of an instrument answers. A range whose low key is above its high key is
// kept and answers no key.
struct KeyRange {
    int64_t lo = defaultLoKey;
    int64_t hi = defaultHiKey;

    KeyRange() = default;
    // Each bound limited to 0...127.
    KeyRange(int64_t lo, int64_t hi);

    bool contains(int64_t key) const { return lo <= key && key <= hi; }
    bool operator==(const KeyRange&) const = default;
};

// One range per <region> header of the text, in text order, from its lokey, hikey and key opcodes
// only (nothing is inherited from <group> or <global>). Never fails: numbers too large for a key
// clamp into 0...127, anything that is not a whole decimal number is ignored.
std::vector<KeyRange> regionKeyRanges(std::string_view sfzText);

// The first range that holds the key; an overlap resolves to the earliest region in the text.
std::optional<std::size_t> regionIndex(int64_t note, const std::vector<KeyRange>& ranges);
// Every range that holds the key, ascending.
std::vector<std::size_t> regionIndices(int64_t note, const std::vector<KeyRange>& ranges);

}  // namespace qarn::GlideRegionMap
