/*
 * Pure helpers for editing blocks and clips on the arranger's timeline: ordering by start, cutting
 * a block's content in two, finding a neighbour and clamping ticks and rows. They share no state
 * and work only on their arguments. Two of them change what they are given: sorting reorders the
 * vector in place, and renewing identifiers rewrites the block's own lists. The rest return a new
 * value, with tick sums and row steps arranged so that they cannot wrap.
 */
#include "arranger/BlockEditMath.h"

#include <algorithm>
#include <limits>

namespace qarn::block_edit {

void sortByStart(std::vector<Block>& blocks) {
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const Block& a, const Block& b) { return a.startTick < b.startTick; });
}

void sortByStart(std::vector<AudioClip>& clips) {
    std::stable_sort(clips.begin(), clips.end(),
                     [](const AudioClip& a, const AudioClip& b) { return a.startTick < b.startTick; });
}

SplitContent splitContent(const Block& block, uint64_t cut) {
    SplitContent out;
    for (const auto& note : block.notes) {
        const uint64_t start = note.startTick;
        // Summed in 64 bits, so a long note near the largest 32-bit tick does not wrap and look as
        // if it ended before the cut.
        const uint64_t end = start + note.durationTicks;
        if (end <= cut) {
            out.leftNotes.push_back(note);
        } else if (start < cut) {
            // With the cut at 480, a note at 400 lasting 200 becomes 400 for 80 on the left and 0
            // for 120 on the right. The left piece keeps the note's identifier.
            MIDINote left = note;
            left.durationTicks = static_cast<uint32_t>(cut - start);
            MIDINote right = note;
            right.id = UUID::random();
            right.startTick = 0;
            right.durationTicks = static_cast<uint32_t>(end - cut);
            out.leftNotes.push_back(std::move(left));
            out.rightNotes.push_back(std::move(right));
        } else {
            MIDINote right = note;
            right.startTick = static_cast<uint32_t>(start - cut);
            out.rightNotes.push_back(std::move(right));
        }
    }
    for (const auto& event : block.ccEvents) {
        // An event exactly at the cut goes right and lands on tick 0, so the right part starts
        // with that value.
        if (event.startTick < cut) {
            out.leftEvents.push_back(event);
        } else {
            MIDICCEvent right = event;
            right.startTick = static_cast<uint32_t>(event.startTick - cut);
            out.rightEvents.push_back(std::move(right));
        }
    }
    return out;
}

void renewContentIDs(Block& block) {
    if (!block.notes.empty()) {
        for (auto& note : block.notes.mutate()) note.id = UUID::random();
    }
    if (!block.ccEvents.empty()) {
        for (auto& event : block.ccEvents.mutate()) event.id = UUID::random();
    }
}

std::optional<size_t> nearestNeighbour(const std::vector<Block>& blocks, size_t self, double start, bool after) {
    std::optional<size_t> best;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i == self) continue;
        const double s = blocks[i].startTick;
        // Written as negated comparisons so that a NaN start rejects every block.
        if (after ? !(s > start) : !(s < start)) continue;
        // Strict comparisons keep the lowest index when several blocks share the nearest start.
        if (!best || (after ? s < blocks[*best].startTick : s > blocks[*best].startTick)) best = i;
    }
    return best;
}

uint32_t saturatingTick(uint32_t tick, double offset) {
    constexpr double top = std::numeric_limits<uint32_t>::max();
    const double sum = static_cast<double>(tick) + (offset > 0 ? offset : 0);
    // NaN offsets were mapped to 0 above; a sum past the top (or infinite) stops there.
    return sum >= top ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(sum);
}

size_t clampedRow(size_t row, int64_t delta, size_t count) {
    const size_t last = count == 0 ? 0 : count - 1;
    if (delta < 0) {
        // -(delta + 1) + 1 avoids negating the smallest 64-bit value.
        const uint64_t back = static_cast<uint64_t>(-(delta + 1)) + 1;
        // The upper limit still matters when moving back, as the row may lie past the end: row 9
        // moved by -2 with 5 rows gives 4, not 7.
        return back >= row ? 0 : std::min(row - static_cast<size_t>(back), last);
    }
    const uint64_t forward = static_cast<uint64_t>(delta);
    // Compared by subtraction so that row + forward is never formed when it could overflow; the
    // first test keeps last - forward from going below zero.
    return forward >= last || row >= last - forward ? last : row + static_cast<size_t>(forward);
}

}  // namespace qarn::block_edit
