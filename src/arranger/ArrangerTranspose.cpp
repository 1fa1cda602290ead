/*
 * Sets or shifts the transpose value of a set of blocks and reports what happened. Both entry
 * points supply only a rule from the old value to the new, already clamped one; a shared routine
 * finds the blocks, writes those that change and stamps once at the end. The notes themselves are
 * not rewritten: those that would sound outside the MIDI range are only counted.
 */
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "arranger/Arranger.h"

namespace qarn {

namespace arranger_transpose_detail {

// Both bounds are themselves allowed values.
int64_t clampTranspose(int64_t value) {
    return std::clamp(value, Arranger::blockTransposeRange.lowerBound, Arranger::blockTransposeRange.upperBound);
}

// Saturates instead of overflowing; the clamp that follows gives the same result.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both numbers have the same sign, so the sign of b tells which end
    // was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t notesOutOfRange(const Block& block, int64_t transpose) {
    return std::count_if(block.notes.begin(), block.notes.end(), [&](const MIDINote& note) {
        // Note 120 with a transpose of 12 would sound at 132 and is counted; note 3 with -5 gives
        // -2 and is counted too.
        const int64_t sounding = static_cast<int64_t>(note.note) + transpose;
        return sounding < 0 || sounding > 127;
    });
}

}  // namespace arranger_transpose_detail

BlockTransposeSetReceipt Arranger::transposeBlocks(const std::set<std::string>& ids,
                                                   const std::function<int64_t(int64_t)>& targetOf, const char* label) {
    struct Target {
        size_t track;
        size_t block;
        int64_t transpose;
    };
    // Targets are gathered before anything is written, so the walk does not run over tracks that a
    // store is changing. Positions stay valid meanwhile, because only transpose values are
    // written.
    std::vector<Target> targets;
    std::set<std::string> matched;
    const auto& tracks = arrangement_.tracks;
    for (size_t t = 0; t < tracks.size(); ++t) {
        for (size_t b = 0; b < tracks[t].blocks.size(); ++b) {
            const Block& block = tracks[t].blocks[b];
            auto id = block.id.string();
            if (!ids.count(id)) continue;
            targets.push_back({t, b, targetOf(block.transpose)});
            matched.insert(std::move(id));
        }
    }
    BlockTransposeSetReceipt receipt;
    // Counted by identifier, so that two blocks sharing one cannot make the count negative.
    receipt.missingBlocks = static_cast<int64_t>(ids.size() - matched.size());
    for (const auto& target : targets) {
        // Read afresh from the document each time, since the store before it may have replaced the
        // track's record.
        const Block& block = arrangement_.tracks[target.track].blocks[target.block];
        // A block already at its target is neither applied nor searched for notes out of range,
        // yet it is not missing either.
        if (block.transpose == target.transpose) continue;
        receipt.clampedNotes += arranger_transpose_detail::notesOutOfRange(block, target.transpose);
        assign([&](Arrangement& a) { a.tracks[target.track].blocks[target.block].transpose = target.transpose; });
        ++receipt.appliedBlocks;
    }
    // One stamp covers the whole set, and a call that changed nothing leaves none.
    if (receipt.appliedBlocks > 0) stampEdit(label);
    return receipt;
}

BlockTransposeSetReceipt Arranger::shiftBlocksTranspose(const std::set<std::string>& ids, int64_t by) {
    // A shift of 0 returns an empty receipt without looking the ids up, so missing blocks are not
    // reported.
    if (ids.empty() || by == 0) return {};
    return transposeBlocks(
        ids,
        [by](int64_t current) {
            // Each block shifts from its own value, so differences within the set survive until a
            // block meets a bound. One already at the upper bound stays there when shifted up and
            // is not counted as applied.
            return arranger_transpose_detail::clampTranspose(arranger_transpose_detail::saturatingAdd(current, by));
        },
        "shiftBlocksTranspose(ids:by:)");
}

BlockTransposeSetReceipt Arranger::setBlocksTranspose(const std::set<std::string>& ids, int64_t to) {
    // Unlike a shift, a value of 0 is a real request here: it clears the transpose.
    if (ids.empty()) return {};
    const int64_t value = arranger_transpose_detail::clampTranspose(to);
    return transposeBlocks(
        ids, [value](int64_t) { return value; }, "setBlocksTranspose(ids:to:)");
}

}  // namespace qarn
