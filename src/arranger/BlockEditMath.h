#pragma once
// Small pieces shared by the arranger's block and clip edits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/document/AudioClip.h"
#include "model/document/Block.h"

namespace qarn::block_edit {

// Stable, by start: an item appended before sorting lands after those already starting there.
void sortByStart(std::vector<Block>& blocks);
void sortByStart(std::vector<AudioClip>& clips);

// A block's notes and controller events split at `cut` ticks after its start: notes ending by the
// cut stay left, notes crossing it are cut in two (the right piece under a new identifier), the
// rest move left by `cut` into the right lists. `cut` is at most the largest 32-bit tick.
struct SplitContent {
    std::vector<MIDINote> leftNotes;
    std::vector<MIDINote> rightNotes;
    std::vector<MIDICCEvent> leftEvents;
    std::vector<MIDICCEvent> rightEvents;
};
SplitContent splitContent(const Block& block, uint64_t cut);

// New identifiers for every note and controller event of the block, so that a copy's content
// can be edited or deleted by identifier without touching the original's.
void renewContentIDs(Block& block);

// Among the blocks other than `self`, the index of the first of the nearest starts after `start`
// (or, with `after` false, before it); blocks starting exactly at `start` never qualify.
std::optional<size_t> nearestNeighbour(const std::vector<Block>& blocks, size_t self, double start, bool after);

// `tick + offset` (offset at least 0), stopping at the largest 32-bit tick instead of wrapping.
uint32_t saturatingTick(uint32_t tick, double offset);

// `row + delta` clamped to the rows 0 ... count - 1 without overflowing; `count` must be above 0.
size_t clampedRow(size_t row, int64_t delta, size_t count);

}  // namespace qarn::block_edit
