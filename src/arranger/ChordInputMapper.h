#pragma once
#include <optional>
#include <vector>

#include "model/document/Chord.h"
#include "model/document/TimeSignatureSlot.h"
#include "platform/Json.h"

namespace qarn {

// Loosely typed chord entries ({"bar", "lengthBars", "chord"}) as the assistant writes them, laid
// out as chord slots at 480 ticks per quarter. Pure; may run on any thread.
struct ChordInputMapper {
    // Bars count from 1 when the first entry's bar is exactly 1, else from 0. A missing bar is
    // 4 x the entry's position; a missing length reaches the next entry's bar (at least half a
    // bar) or defaults by tempo. Slots keep the entries' order and get new identifiers; an entry
    // whose start or end lies beyond any finite tick is left out.
    static std::vector<ChordSlot> slots(const std::vector<Json>& entries, double tempo,
                                        const std::vector<TimeSignatureSlot>& timeSignatures);
    // As slots, one per entry in the entries' order; nothing for an entry slots leaves out.
    static std::vector<std::optional<ChordSlot>> layout(const std::vector<Json>& entries, double tempo,
                                                        const std::vector<TimeSignatureSlot>& timeSignatures);
};

}  // namespace qarn
