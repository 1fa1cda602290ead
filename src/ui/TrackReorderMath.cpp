/*
 * Folds display rows into track blocks in one pass, keeping at most one block open, and places a
 * drop by comparing the pointer with block midpoints. Rows and blocks must come in display order,
 * top to bottom.
 */
#include "ui/TrackReorderMath.h"

#include <algorithm>

namespace qarn::TrackReorderMath {

namespace {

bool isSubRow(const std::string& id) { return id.starts_with("automation-") || id.starts_with("versions-"); }

}  // namespace

std::vector<GroupRange> groupRanges(const std::vector<RowRange>& rowRanges) {
    std::vector<GroupRange> groups;
    std::optional<GroupRange> open;
    for (const RowRange& row : rowRanges) {
        if (row.id == "__master__") {
            if (open) groups.push_back(std::move(*open));
            // A moved-from optional still holds a value, so without the reset the closed block
            // would be added a second time.
            open.reset();
        } else if (isSubRow(row.id)) {
            // A sub-row with no open block above it is ignored.
            if (open) open->maxY = row.maxY;
        } else {
            if (open) groups.push_back(std::move(*open));
            open = GroupRange{row.id, row.minY, row.maxY};
        }
    }
    if (open) groups.push_back(std::move(*open));
    return groups;
}

Insertion insertion(double pointerY, const std::vector<GroupRange>& groups) {
    if (groups.empty()) return {0, 0};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // With blocks at 0 to 40 and 40 to 100 the midpoints are 20 and 70, so a pointer at 50
        // gives index 1 and indicator 40. A pointer exactly on a midpoint falls past that block.
        if (pointerY < (groups[i].minY + groups[i].maxY) / 2) return {static_cast<std::int64_t>(i), groups[i].minY};
    }
    return {static_cast<std::int64_t>(groups.size()), groups.back().maxY};
}

std::optional<std::int64_t> headerInsertion(const std::string& trackID, const std::vector<std::string>& order,
                                            bool bottomHalf) {
    const auto found = std::find(order.begin(), order.end(), trackID);
    if (found == order.end()) return std::nullopt;
    return static_cast<std::int64_t>(found - order.begin()) + (bottomHalf ? 1 : 0);
}

}  // namespace qarn::TrackReorderMath
