#pragma once
// The geometry of drag-to-reorder in the track list: rows folded into one block per track (the
// track row with its automation and version rows under it), the insertion point for a pointer
// position, and where a drop on a track header lands. y grows downwards in display order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarn::TrackReorderMath {

struct GroupRange {
    std::string id;  // the block's track row
    double minY = 0;
    double maxY = 0;
    bool operator==(const GroupRange&) const = default;
};

struct RowRange {
    std::string id;
    double minY = 0;
    double maxY = 0;
};

struct Insertion {
    std::int64_t index = 0;  // counts blocks, not rows
    double indicatorY = 0;
    bool operator==(const Insertion&) const = default;
};

// Rows "automation-..." and "versions-..." extend the block above them; "__master__" closes the
// open block and belongs to none.
std::vector<GroupRange> groupRanges(const std::vector<RowRange>& rowRanges);
// Before the first block whose midpoint lies below the pointer; after the last one otherwise.
Insertion insertion(double pointerY, const std::vector<GroupRange>& groups);
// The header's position in `order`, plus one on its bottom half; absent for an unknown track.
std::optional<std::int64_t> headerInsertion(const std::string& trackID, const std::vector<std::string>& order,
                                            bool bottomHalf);

}  // namespace qarn::TrackReorderMath
