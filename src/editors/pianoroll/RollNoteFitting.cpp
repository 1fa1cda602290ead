/*
 * Sets single values of a note and keeps the notes and the block's length consistent with each
 * other. Fitting first pulls notes back inside the end limit, then grows the block to cover them
 * and the controller events; nothing here shortens the block. The left overflow belongs to moves
 * and left resizes, which record the earliest start asked for.
 */
#include <algorithm>

#include "editors/pianoroll/RollDocumentModel.h"
#include "editors/pianoroll/RollTicks.h"

namespace qarn {

void RollDocumentModel::setNotePitch(uint8_t pitch, const UUID& id) { setNotePitch(id, pitch); }

void RollDocumentModel::setNoteStart(uint32_t start, const UUID& id) {
    if (MIDINote* found = firstNote(id)) found->startTick = start;
}

void RollDocumentModel::setNoteDuration(uint32_t duration, const UUID& id) {
    if (MIDINote* found = firstNote(id)) found->durationTicks = std::max(duration, std::min<uint32_t>(snapTicks, 60));
}

void RollDocumentModel::extendBlock(uint32_t to) { blockTicks = std::max(blockTicks, to); }

void RollDocumentModel::unmuteAll() {
    std::vector<MIDINote>& notes = editNotes();
    for (auto& n : notes) n.isMuted = false;
}

std::vector<MIDINote> RollDocumentModel::clampedNoteEnds(const std::vector<MIDINote>& notes,
                                                         std::optional<uint32_t> limit) {
    std::vector<MIDINote> result = notes;
    if (!limit || *limit == 0) return result;
    const uint32_t end = *limit;
    for (auto& n : result) {
        if (n.endTick() <= end) continue;  // ending exactly on the limit is inside
        const uint32_t length = n.durationTicks == 0 ? 1 : std::min(n.durationTicks, end);
        // A note is moved left before it is shortened: with a limit of 1920, a note at 1800 of 240
        // ticks moves whole to 1680, while one of 3000 ticks starts at 0 and keeps 1920.
        const uint32_t start = end > length ? std::min(end - length, n.startTick) : 0;
        n.startTick = start;
        n.durationTicks = start >= end ? 1 : std::max<uint32_t>(std::min(end - start, length), 1);
    }
    return result;
}

void RollDocumentModel::clampNoteEnds(std::optional<uint32_t> limit) {
    std::vector<MIDINote>& notes = editNotes();
    notes = clampedNoteEnds(notes, limit);
}

bool RollDocumentModel::fitBlockToNotesAtTail() {
    std::vector<MIDINote>& notes = editNotes();
    std::vector<MIDINote> clamped = clampedNoteEnds(notes, maxEndTickLimit);
    const bool changed = clamped != notes;
    notes = std::move(clamped);

    uint32_t need = 0;
    for (const auto& n : notes) need = std::max(need, n.endTick());
    for (const auto& e : ccEvents) need = std::max(need, e.startTick);
    if (blockTicks >= need) return changed;
    // From 1920 ticks with a need of 2400, a limit of 2160 stops the growth at 2160. Taking the
    // larger with the current length keeps a block already past its limit from shrinking.
    const uint32_t target = maxEndTickLimit ? std::max(blockTicks, std::min(*maxEndTickLimit, need)) : need;
    if (blockTicks < target) {
        blockTicks = target;
        return true;
    }
    return changed;
}

uint32_t RollDocumentModel::consumeWantedLeftOverflow() {
    const std::optional<int64_t> wanted = lastMoveWantedMinStartTick_;
    // Cleared on reading, so a second call returns 0 until another move or left resize. A wanted
    // start of -120 gives 120.
    lastMoveWantedMinStartTick_.reset();
    if (!wanted || *wanted >= 0) return 0;
    if (*wanted < -static_cast<int64_t>(rollticks::maxTick)) return rollticks::maxTick;
    return static_cast<uint32_t>(-*wanted);
}

void RollDocumentModel::zoomInVertical() { noteHeight = std::min(noteHeight * zoomFactor, noteHeightMax); }

void RollDocumentModel::zoomOutVertical() { noteHeight = std::max(noteHeight / zoomFactor, noteHeightMin); }

}  // namespace qarn
