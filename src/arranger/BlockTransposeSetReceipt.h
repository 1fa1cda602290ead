#pragma once
#include <cstdint>

namespace qarn {

// What a block transposition did.
struct BlockTransposeSetReceipt {
    int64_t appliedBlocks = 0;  // blocks whose transposition changed
    int64_t clampedNotes = 0;   // notes of those blocks that will sound clamped to 0...127
    int64_t missingBlocks = 0;  // requested identifiers that named no block
    bool operator==(const BlockTransposeSetReceipt&) const = default;
};

}  // namespace qarn
