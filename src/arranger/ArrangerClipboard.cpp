/*
 * Pastes copied blocks onto a track as a group that begins at the given bar and keeps its inner
 * spacing. The target track and the start ticks are settled before undo is recorded, so a rejected
 * paste changes nothing and returns an empty list.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/BlockEditMath.h"
#include "model/document/AppConstants.h"
#include "model/layers/TrackWriteTarget.h"

namespace qarn {

std::vector<UUID> Arranger::pasteBlocks(const std::vector<Block>& blocks, const std::string& trackID, double atBar) {
    if (blocks.empty() || !std::isfinite(atBar)) return {};
    const auto targetID = TrackWriteTarget::blockTargetID(trackID, arrangement_);
    if (!targetID) return {};
    const auto index = trackIndex(*targetID);
    if (!index) return {};

    // Clipboard content comes from outside: every copy's start must be a real tick at or after 0.
    const double x = AppConstants::barToTick(std::max(atBar, 0.0), arrangement_.timeSignatures);
    // The earliest block lands on x and the others keep their distance to it: blocks at 1920 and
    // 960 pasted at x = 3840 start at 4800 and 3840.
    double earliest = blocks.front().startTick;
    for (const auto& block : blocks) earliest = std::min(earliest, block.startTick);
    std::vector<double> starts;
    starts.reserve(blocks.size());
    for (const auto& block : blocks) {
        const double start = x + (block.startTick - earliest);
        // One bad block rejects the whole paste.
        if (!std::isfinite(start) || !std::isfinite(block.lengthTicks)) return {};
        starts.push_back(start);
    }

    const std::string label = "pasteBlocks(_:trackID:atBar:)";
    recordUndo(label);
    const size_t t = *index;
    std::vector<UUID> pasted;
    pasted.reserve(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        Block copy = blocks[i];
        copy.id = UUID::random();
        block_edit::renewContentIDs(copy);
        copy.startTick = starts[i];
        // Noted before the block is moved away; the returned ids follow the order of the input,
        // not the sorted track.
        pasted.push_back(copy.id);
        assign([&](Arrangement& a) { a.tracks[t].blocks.push_back(std::move(copy)); });
    }
    assign([&](Arrangement& a) { block_edit::sortByStart(a.tracks[t].blocks); });
    notifyMutation(label);
    stampModified();
    return pasted;
}

}  // namespace qarn
