/*
 * Supplies a signature list holding 4/4 from tick 0, and a track made from given blocks.
 */
#pragma once
#include <utility>
#include <vector>

#include "model/document/Track.h"

namespace qarn::testing {

inline const std::vector<TimeSignatureSlot> fourFourSlots{TimeSignatureSlot(0, 4, 4)};

inline Track trackWith(std::vector<Block> blocks) {
    Track t;
    t.blocks = std::move(blocks);
    return t;
}

}  // namespace qarn::testing
