/*
 * Writes edited notes and controller events back into blocks, growing a block to the left or right
 * where asked. The work is split in two: planning reads the arrangement and computes the new
 * start, length and content without changing anything, and applying writes a finished plan by
 * index. The single and the batch entry point both plan first, record undo only if a plan came
 * back, apply, and sort afterwards, because sorting would make the indexes in a plan stale.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/BlockEditMath.h"

namespace qarn {

// Returns nothing for an unknown block, for an end that is not finite and for a commit that would
// leave the block as it is; callers take each of these as "do nothing".
std::optional<Arranger::BlockCommitPlan> Arranger::blockCommitPlan(
    std::string_view blockID, const std::vector<MIDINote>& notes, const std::vector<MIDICCEvent>& ccEvents,
    std::optional<double> extendTo, double extendLeftTicks, std::optional<double> startTickOverride) const {
    const auto location = locateBlock(blockID);
    if (!location) return std::nullopt;
    // An end that is not finite would give the block an endless length.
    if (extendTo && !std::isfinite(*extendTo)) return std::nullopt;
    const auto& blocks = arrangement_.tracks[location->trackIndex].blocks;
    const Block& block = blocks[location->blockIndex];
    const double start = block.startTick;
    const double length = block.lengthTicks;

    // The override counts only when it lies before the present start; otherwise extendLeftTicks
    // decides, even though an override was given.
    const bool overridden = startTickOverride && start > *startTickOverride;
    const double requested = overridden ? start - *startTickOverride : extendLeftTicks;

    BlockCommitPlan plan;
    plan.blockID = std::string(blockID);
    plan.trackIndex = location->trackIndex;
    plan.blockIndex = location->blockIndex;
    plan.notes = notes;
    plan.ccEvents = ccEvents;

    double shift = 0;
    if (requested > 0) {
        shift = std::min(requested, start);
        if (const auto previous = block_edit::nearestNeighbour(blocks, location->blockIndex, start, false)) {
            // One tick, not zero, stays clear of the previous block's end.
            const double gap = start - (blocks[*previous].endTick() + 1);
            // With start 960, a previous block ending at 700 and 480 ticks requested, the gap is
            // 960 - 701 = 259, so the block grows by 259 and starts at 701.
            shift = std::min(shift, std::max(gap, 0.0));
        }
        // A block already before tick 0 does not move right.
        shift = std::max(std::round(shift), 0.0);
        // Content ticks count from the block's start, so they must grow by the shift to stay in
        // place when the start moves left. With an override the content is taken as given.
        if (shift > 0 && !startTickOverride) {
            for (auto& note : plan.notes) note.startTick = block_edit::saturatingTick(note.startTick, shift);
            for (auto& event : plan.ccEvents) event.startTick = block_edit::saturatingTick(event.startTick, shift);
        }
    }
    plan.shift = shift;

    double contentEnd = 0;
    for (const auto& note : plan.notes) {
        contentEnd = std::max(contentEnd,
                              static_cast<double>(note.startTick) + static_cast<double>(note.durationTicks));
    }
    for (const auto& event : plan.ccEvents) contentEnd = std::max(contentEnd, static_cast<double>(event.startTick));

    plan.newStart = start - shift;
    // Adding the shift to the length keeps the right edge where it was.
    const double base = length + shift;
    double newLength = std::max({base, contentEnd, 1.0});
    if (extendTo) {
        // Without an override, extendTo is measured from the old start: 1920 with a shift of 240
        // becomes 2160 from the new one.
        const double wanted = startTickOverride ? *extendTo : *extendTo + shift;
        newLength = std::max({base, contentEnd, wanted, 1.0});
        if (const auto next = block_edit::nearestNeighbour(blocks, location->blockIndex, start, true)) {
            // Only the growth asked for stops at the next block; the old extent and the content stay.
            const double limit = std::max(std::round(blocks[*next].startTick - plan.newStart), 1.0);
            // With base 480, wanted 2000 and limit 960 the length becomes 960; if the content
            // reaches 1000, it stays 1000.
            if (newLength > limit) newLength = std::max({base, contentEnd, limit, 1.0});
        }
    }
    plan.newLength = newLength;

    if (plan.newStart == start && plan.newLength == length && block.notes == plan.notes &&
        block.ccEvents == plan.ccEvents) {
        return std::nullopt;
    }
    return plan;
}

// Finds the block by index alone, so the plan must stem from the present order of the blocks;
// indexes out of range are ignored.
void Arranger::applyBlockCommit(const BlockCommitPlan& plan) {
    if (plan.trackIndex >= arrangement_.tracks.size() ||
        plan.blockIndex >= arrangement_.tracks[plan.trackIndex].blocks.size()) {
        return;
    }
    assign([&](Arrangement& a) {
        Block& block = a.tracks[plan.trackIndex].blocks[plan.blockIndex];
        block.startTick = plan.newStart;
        block.lengthTicks = plan.newLength;
        block.notes = plan.notes;
        block.ccEvents = plan.ccEvents;
    });
}

void Arranger::setBlockNotes(std::string_view blockID, const std::vector<MIDINote>& notes,
                             const std::vector<MIDICCEvent>& ccEvents, std::optional<double> extendTo,
                             double extendLeftTicks, std::optional<double> startTickOverride) {
    if (!locateBlock(blockID)) return;
    // Before planning: a running audition is marked even when nothing changes.
    invalidateAuditionOverride(blockID);
    const auto plan = blockCommitPlan(blockID, notes, ccEvents, extendTo, extendLeftTicks, startTickOverride);
    if (!plan) return;

    const std::string label = "setBlockNotes(blockID:notes:ccEvents:extendTo:extendLeftTicks:startTickOverride:)";
    recordUndo(label);
    applyBlockCommit(*plan);
    // Only growth to the left changes a start, so only then can the order in the track be
    // disturbed.
    if (plan->shift > 0) {
        assign([&](Arrangement& a) { block_edit::sortByStart(a.tracks[plan->trackIndex].blocks); });
    }
    notifyMutation(label);
    stampModified();
}

void Arranger::setBlocksNotes(const std::map<std::string, RollBlockCommit>& commits) {
    // The map's order is the plain string order of the identifiers, which fixes the plans' order.
    std::vector<BlockCommitPlan> plans;
    // All plans are made before the first is applied, so each one measures its neighbours as they
    // stood before the batch.
    for (const auto& [blockID, commit] : commits) {
        if (auto plan = blockCommitPlan(blockID, commit.notes, commit.ccEvents, commit.extendTo, commit.extendLeftTicks,
                                        commit.startTickOverride)) {
            plans.push_back(std::move(*plan));
        }
    }
    if (plans.empty()) return;

    const std::string label = "setBlocksNotes(_:)";
    recordUndo(label);
    for (const auto& plan : plans) {
        // Applying never reorders blocks, so every plan's indexes still hold.
        if (auditionBlocksOverride)
            auditionInvalidatedTrackIDs.insert(arrangement_.tracks[plan.trackIndex].id.string());
        applyBlockCommit(plan);
    }
    // Sorting has to wait until the last plan is applied, since it may move blocks to other
    // indexes.
    sortAllBlocksByStartTick();
    notifyMutation(label);
    stampModified();
}

}  // namespace qarn
