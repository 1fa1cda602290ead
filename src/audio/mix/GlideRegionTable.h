#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "model/document/GlideSamplePolicy.h"

namespace qarn {

namespace GlideRegionMap {
struct KeyRange;
}

// Which SFZ region serves each MIDI key: exactly 128 entries (index = key), or none at all when the
// instrument's layout is unknown. A glide may hold a voice only within one region.
class GlideRegionTable {
public:
    static constexpr std::size_t keyCount = 128;

    GlideRegionTable() = default;
    // Keeps the list only when it has exactly 128 entries; any other length gives the empty table.
    explicit GlideRegionTable(std::vector<std::optional<int64_t>> ids) {
        if (ids.size() == keyCount) ids_ = std::move(ids);
    }
    static GlideRegionTable empty() { return {}; }
    // One table for instruments that sound together (the layers of a track), from each member's
    // region key ranges: two keys share an id exactly when every member plays them from the same
    // region (or neither plays them); ids count up from 0 in the order keys first show them. Empty
    // when there are no members or one of them has no regions.
    static GlideRegionTable composite(const std::vector<std::vector<GlideRegionMap::KeyRange>>& memberRanges);

    const std::vector<std::optional<int64_t>>& ids() const { return ids_; }
    bool isKnown() const { return ids_.size() == keyCount; }
    // Nothing for an unknown table, a key above 127 or a key without a region.
    std::optional<int64_t> region(int64_t key) const {
        if (!isKnown() || key < 0 || key >= static_cast<int64_t>(keyCount)) return std::nullopt;
        return ids_[static_cast<std::size_t>(key)];
    }

    bool operator==(const GlideRegionTable&) const = default;

private:
    std::vector<std::optional<int64_t>> ids_;
};

// Whether a glide keeps the sounding voice and bends it, or strikes the next note.
struct GlideVoicePolicy {
    // `hold` always, `retrigger` never, `auto` exactly when both notes are known to sit in one region.
    static bool shouldHold(GlideSamplePolicy policy, std::optional<int64_t> fromRegion,
                           std::optional<int64_t> toRegion);
    static bool resolvesToHold(GlideSamplePolicy policy, std::optional<int64_t> fromRegion,
                               std::optional<int64_t> toRegion) {
        return shouldHold(policy, fromRegion, toRegion);
    }
};

}  // namespace qarn
