#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace qarn {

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

}  // namespace qarn
