/*
 * Splits, moves, merges, mutes and adds blocks on the arrangement's tracks. The public methods
 * share one course: resolve the block, refuse whatever would change nothing or give unusable
 * ticks, then record undo, write through assign, notify and stamp. Splitting runs through a core
 * that does none of this bookkeeping, so that a batch of splits makes a single undo step.
 * Locations are plain indexes, which hold only until blocks are added, removed or sorted; the
 * lists are sorted by start after edits that could disturb that order.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/BlockEditMath.h"
#include "model/document/AppConstants.h"
#include "model/layers/TrackWriteTarget.h"

namespace qarn {

namespace arranger_blocks_detail {

// Beyond any note position of the model, so every note sits before such an offset.
constexpr double offsetCeiling = 8589934592.0;  // 2^33

// The whole-tick offset at which a block's content is divided; 0 when the split lies less than
// one tick after the start.
uint64_t splitOffset(double start, double splitTick) {
    // A start of 100.5 and a split at 340.2 lie 239.7 apart, which gives offset 239.
    const double whole = std::floor(splitTick - start);
    // The negated test also turns a difference that is not a number into 0.
    if (!(whole >= 1)) return 0;
    // The limit is applied before the cast, because converting a double too large for the integer
    // type is undefined.
    return whole >= offsetCeiling ? static_cast<uint64_t>(offsetCeiling) : static_cast<uint64_t>(whole);
}

// Asks the same questions as splitBlockCore, so that callers can refuse before they record undo.
// The two must stay in step, or an undo step could be recorded for a split that does not happen.
bool splittable(const Block& block, double splitTick) {
    return block.startTick < splitTick && splitTick < block.endTick() && splitOffset(block.startTick, splitTick) > 0;
}

// Appends the items later by `offset` (stopping at the largest tick) under new identifiers, as
// the content a merge absorbs.
template <class Item> void appendMoved(CowList<Item>& into, const CowList<Item>& from, double offset) {
    // Returning before mutate() leaves the destination alone when there is nothing to append.
    if (from.empty()) return;
    auto& items = into.mutate();
    // Each item is taken by value, so the source list keeps its own identifiers and ticks.
    for (Item item : from) {
        item.id = UUID::random();
        item.startTick = block_edit::saturatingTick(item.startTick, offset);
        items.push_back(std::move(item));
    }
}

}  // namespace arranger_blocks_detail

// Divides one block without recording undo, notifying or stamping; the caller has to do that. The
// left part keeps the identifier and the right part gets a new one, which is returned.
std::optional<UUID> Arranger::splitBlockCore(size_t trackIndex, size_t blockIndex, double splitTickAbs) {
    if (trackIndex >= arrangement_.tracks.size() || blockIndex >= arrangement_.tracks[trackIndex].blocks.size()) {
        return std::nullopt;
    }
    const Block& block = arrangement_.tracks[trackIndex].blocks[blockIndex];
    const double x = splitTickAbs;
    // Both bounds are strict, so a split on either edge is refused, as is a tick that is not a
    // number.
    if (!(block.startTick < x && x < block.endTick())) return std::nullopt;
    const uint64_t m = arranger_blocks_detail::splitOffset(block.startTick, x);
    if (m == 0) return std::nullopt;

    auto content = block_edit::splitContent(block, m);

    Block right;
    right.id = UUID::random();
    // The right part starts at the exact split tick, although the content is divided at the whole
    // offset m. A block from 960 to 2880 split at 1920 has m = 960 and gives two parts of 960
    // ticks.
    right.startTick = x;
    // The end must be read now, because the assign below shortens this same block.
    right.lengthTicks = block.endTick() - x;
    right.notes = std::move(content.rightNotes);
    right.ccEvents = std::move(content.rightEvents);
    right.name = block.name;
    const UUID rightID = right.id;

    assign([&](Arrangement& a) {
        Block& left = a.tracks[trackIndex].blocks[blockIndex];
        left.lengthTicks = x - left.startTick;
        left.notes = std::move(content.leftNotes);
        left.ccEvents = std::move(content.leftEvents);
    });
    assign([&](Arrangement& a) {
        auto& blocks = a.tracks[trackIndex].blocks;
        blocks.push_back(std::move(right));
        block_edit::sortByStart(blocks);
    });
    return rightID;
}

std::optional<UUID> Arranger::splitBlock(std::string_view blockID, double atBar) {
    const auto location = locateBlock(blockID);
    if (!location) return std::nullopt;
    const double x = AppConstants::barToTick(atBar, arrangement_.timeSignatures);
    const Block& block = arrangement_.tracks[location->trackIndex].blocks[location->blockIndex];
    // Checked before recordUndo; a bar whose tick is infinite or not a number fails here too.
    if (!arranger_blocks_detail::splittable(block, x)) return std::nullopt;

    const std::string label = "splitBlock(blockID:atBar:)";
    recordUndo(label);
    // The core's own answer: a block that already started at the split tick is not the new one.
    auto rightID = splitBlockCore(location->trackIndex, location->blockIndex, x);
    notifyMutation(label);
    stampModified();
    return rightID;
}

int64_t Arranger::splitBlocks(const std::vector<std::string>& blockIDs, double atBar) {
    const double x = AppConstants::barToTick(atBar, arrangement_.timeSignatures);
    std::vector<std::string> candidates;
    for (const auto& id : blockIDs) {
        const auto location = locateBlock(id);
        if (!location) continue;
        // Candidates the core would refuse are left out, so that an undo step always splits.
        if (arranger_blocks_detail::splittable(arrangement_.tracks[location->trackIndex].blocks[location->blockIndex],
                                               x)) {
            candidates.push_back(id);
        }
    }
    if (candidates.empty()) return 0;

    const std::string label = "splitBlocks(blockIDs:atBar:)";
    recordUndo(label);
    int64_t splits = 0;
    for (const auto& id : candidates) {
        // Earlier splits add blocks and shift indices.
        const auto location = locateBlock(id);
        // Only splits the core reports are counted, since being a candidate does not guarantee
        // that the block can still be split.
        if (location && splitBlockCore(location->trackIndex, location->blockIndex, x)) ++splits;
    }
    notifyMutation(label);
    stampModified();
    return splits;
}

void Arranger::moveBlock(std::string_view blockID, double toBar) {
    if (!std::isfinite(toBar)) return;
    const auto location = locateBlock(blockID);
    if (!location) return;
    const double target = AppConstants::barToTick(std::max(toBar, 0.0), arrangement_.timeSignatures);
    if (!std::isfinite(target)) return;
    // A block already at the target returns here, so no empty undo step is recorded.
    if (arrangement_.tracks[location->trackIndex].blocks[location->blockIndex].startTick == target) return;

    const std::string label = "moveBlock(blockID:toBar:)";
    recordUndo(label);
    const size_t t = location->trackIndex;
    const size_t b = location->blockIndex;
    // The index b is used only before the sort, which may put the block elsewhere in the list.
    assign([&](Arrangement& a) { a.tracks[t].blocks[b].startTick = target; });
    assign([&](Arrangement& a) { block_edit::sortByStart(a.tracks[t].blocks); });
    notifyMutation(label);
    stampModified();
}

std::optional<UUID> Arranger::mergeBlock(std::string_view blockID) {
    const auto location = locateBlock(blockID);
    if (!location) return std::nullopt;
    const size_t t = location->trackIndex;
    const auto& blocks = arrangement_.tracks[t].blocks;
    const Block& target = blocks[location->blockIndex];
    auto partner = block_edit::nearestNeighbour(blocks, location->blockIndex, target.startTick, true);
    // The following block is preferred; the one before is taken only when nothing follows.
    if (!partner) partner = block_edit::nearestNeighbour(blocks, location->blockIndex, target.startTick, false);
    if (!partner) return std::nullopt;

    // With equal starts the partner counts as the left block, so its identifier survives, not that
    // of the block passed in.
    const bool targetFirst = target.startTick < blocks[*partner].startTick;
    const Block& left = targetFirst ? target : blocks[*partner];
    const Block& right = targetFirst ? blocks[*partner] : target;
    // Right content moves by whole ticks: starts of 0 and 1000.7 give an offset of 1000.
    const double offset = std::max(0.0, std::floor(right.startTick - left.startTick));

    Block merged = left;
    // The later of the two ends counts, because the right block may lie inside the left: 0 to 960
    // with 480 to 720 stays 960 long. A gap between the blocks becomes part of the merged one.
    merged.lengthTicks = std::max(left.endTick(), right.endTick()) - left.startTick;
    arranger_blocks_detail::appendMoved(merged.notes, right.notes, offset);
    arranger_blocks_detail::appendMoved(merged.ccEvents, right.ccEvents, offset);
    // Both identifiers are copied out because left and right refer into the list that is about to
    // change.
    const UUID leftID = left.id;
    const UUID rightID = right.id;

    const std::string label = "mergeBlock(blockID:)";
    recordUndo(label);
    assign([&](Arrangement& a) {
        auto& list = a.tracks[t].blocks;
        // The merged block carries the left identifier, so it may be added only after this erase,
        // which would otherwise remove it.
        std::erase_if(list, [&](const Block& block) { return block.id == leftID || block.id == rightID; });
        list.push_back(std::move(merged));
        block_edit::sortByStart(list);
    });
    notifyMutation(label);
    stampModified();
    return leftID;
}

int64_t Arranger::setBlocksMuted(const std::vector<std::string>& ids, bool muted) {
    const std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
    if (wanted.empty()) return 0;
    std::vector<BlockLocation> changes;
    for (size_t t = 0; t < arrangement_.tracks.size(); ++t) {
        const auto& blocks = arrangement_.tracks[t].blocks;
        for (size_t b = 0; b < blocks.size(); ++b) {
            // Blocks already in the wanted state are left out, so the result counts real changes
            // and an unchanged selection records no undo.
            if (blocks[b].isMuted != muted && wanted.count(blocks[b].id.string()) > 0) changes.push_back({t, b});
        }
    }
    if (changes.empty()) return 0;

    const std::string label = "setBlocksMuted(ids:to:)";
    recordUndo(label);
    for (const auto& change : changes) {
        assign([&](Arrangement& a) { a.tracks[change.trackIndex].blocks[change.blockIndex].isMuted = muted; });
    }
    stampModified();
    notifyMutation(label);
    return static_cast<int64_t>(changes.size());
}

// Returns the new state, or nothing when the block is unknown, so a caller can tell "now unmuted"
// from "not found".
std::optional<bool> Arranger::toggleBlockMuted(std::string_view blockID) {
    const auto location = locateBlock(blockID);
    if (!location) return std::nullopt;
    const size_t t = location->trackIndex;
    const size_t b = location->blockIndex;
    const bool muted = !arrangement_.tracks[t].blocks[b].isMuted;

    const std::string label = "toggleBlockMuted(blockID:)";
    recordUndo(label);
    assign([&](Arrangement& a) { a.tracks[t].blocks[b].isMuted = muted; });
    stampModified();
    notifyMutation(label);
    return muted;
}

std::optional<UUID> Arranger::addBlockToCustomTrack(const std::string& trackID, double atBar, double lengthBars) {
    if (!std::isfinite(atBar) || !std::isfinite(lengthBars)) return std::nullopt;
    // The block may land on another track than the one named, so the index is looked up from the
    // resolved identifier.
    const auto targetID = TrackWriteTarget::blockTargetID(trackID, arrangement_);
    if (!targetID) return std::nullopt;
    const auto index = trackIndex(*targetID);
    if (!index) return std::nullopt;

    const auto& signatures = arrangement_.timeSignatures;
    const double bar = std::max(atBar, 0.0);
    const double start = AppConstants::barToTick(bar, signatures);
    // The length is at least a quarter bar: 0.1 at bar 4 ends at 4.25. It is taken as the
    // difference of two bar positions, so the time signatures are applied at both ends.
    const double end = AppConstants::barToTick(bar + std::max(lengthBars, 0.25), signatures);
    const double length = std::max(end - start, 1.0);
    if (!std::isfinite(start) || !std::isfinite(length)) return std::nullopt;

    const std::string label = "addBlockToCustomTrack(trackID:atBar:lengthBars:)";
    recordUndo(label);
    Block block;
    block.startTick = start;
    block.lengthTicks = length;
    // The identifier is kept before the block is moved into the list.
    const UUID id = block.id;
    const size_t t = *index;
    assign([&](Arrangement& a) { a.tracks[t].blocks.push_back(std::move(block)); });
    assign([&](Arrangement& a) { block_edit::sortByStart(a.tracks[t].blocks); });
    notifyMutation(label);
    stampModified();
    return id;
}

// Sorts each track's list, after which block indexes taken earlier may point at other blocks;
// batch edits therefore call it once they are done with their indexes.
void Arranger::sortAllBlocksByStartTick() {
    for (size_t t = 0; t < arrangement_.tracks.size(); ++t) {
        assign([&](Arrangement& a) { block_edit::sortByStart(a.tracks[t].blocks); });
    }
}

void Arranger::sortAllAudioClipsByStartTick() {
    for (size_t t = 0; t < arrangement_.audioTracks.size(); ++t) {
        assign([&](Arrangement& a) { block_edit::sortByStart(a.audioTracks[t].clips); });
    }
}

}  // namespace qarn
