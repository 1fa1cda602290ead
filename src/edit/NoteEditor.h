#pragma once
// Adding, changing and deleting the notes of one MIDI track. Each operation changes the track
// handed to it and keeps its blocks in shape: a note goes into the block that covers its start or
// into a new block, blocks fit their notes to the next bar line, blocks left without notes and
// controller events disappear, and the blocks an edit touched can be merged into one.
// Positions compared here are absolute ticks (block start plus the note's start).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "edit/NoteChanges.h"
#include "edit/NoteEditResult.h"
#include "edit/NoteFilter.h"
#include "edit/NoteInput.h"
#include "model/document/Block.h"
#include "model/document/TimeSignatureSlot.h"
#include "model/document/Track.h"

namespace qarn::NoteEditor {

using NoteIDs = std::set<std::string, std::less<>>;

// Places each input; with `coalesce`, then merges the blocks from the first input's start to the
// last input's end.
EditResult addNotes(const std::vector<NoteInput>& inputs, Track& track,
                    const std::vector<TimeSignatureSlot>& timeSignatures, bool coalesce);

// Changes the notes selected by identifier text (exact upper case), filter, both, or neither
// (every note). Changed notes are taken out and placed again, then the region is merged. Notes
// stay in blocks of the same transposition and mute state as the blocks they came from.
EditResult updateNotes(const std::optional<NoteIDs>& ids, const std::optional<NoteFilter>& filter,
                       const NoteChanges& changes, Track& track, const std::vector<TimeSignatureSlot>& timeSignatures);

EditResult deleteNotes(const std::optional<NoteIDs>& ids, const std::optional<NoteFilter>& filter, Track& track,
                       const std::vector<TimeSignatureSlot>& timeSignatures);

// Deletes every stored note equal to an input by fingerprint (absolute start rounded to a whole
// tick, duration, pitch, velocity, lyrics).
EditResult deleteNotesMatching(const std::vector<NoteInput>& inputs, Track& track,
                               const std::vector<TimeSignatureSlot>& timeSignatures);

// Removes every block, controller events included.
EditResult clearNotes(Track& track);

// Merges the blocks with notes that overlap or touch minTick...maxEndTick into one block per
// transposition and mute state. The merged block keeps every controller event (rebased), the
// first name and annotation found, and starts at the earliest note or controller event. Returns
// 1 when it merged, 0 when no block qualified.
int64_t coalesceRegion(uint32_t minTick, uint32_t maxEndTick, Track& track,
                       const std::vector<TimeSignatureSlot>& timeSignatures);

// The first block whose start <= tick <= its reach (the later of its end and its notes' end).
std::optional<size_t> placingBlockIndex(double globalTick, const std::vector<Block>& blocks,
                                        const std::vector<TimeSignatureSlot>& timeSignatures);
// The length that ends a block starting at `start` at the first bar line at or after `end`, but
// at least one bar after the start; never below 1 tick.
double barEndLength(double start, double end, const std::vector<TimeSignatureSlot>& timeSignatures);
// A block with notes gets the length that covers them by the bar-end rule (it may shrink).
void extendBlockToCoverNotes(Block& block, const std::vector<TimeSignatureSlot>& timeSignatures);
// Notes by start, pitch, velocity; blocks by start; both stable.
void sortBlocks(std::vector<Block>& blocks);
// Removes blocks without notes and controller events; returns how many.
int64_t removeEmptyEditableBlocks(std::vector<Block>& blocks);

}  // namespace qarn::NoteEditor
