#pragma once
#include <cstdint>
#include <string>

#include "model/document/Block.h"
#include "platform/Json.h"

namespace qarn {

// A copied MIDI block with its place relative to the rest of the copied selection: `rowOffset`
// counts MIDI tracks from the selection's top-most one, `tickOffset` ticks from its earliest start.
struct PasteboardBlock {
    std::string trackID;
    Block block;
    int64_t rowOffset = 0;
    double tickOffset = 0;

    PasteboardBlock(std::string trackID, Block block, int64_t rowOffset, double tickOffset)
        : trackID(std::move(trackID)), block(std::move(block)), rowOffset(rowOffset), tickOffset(tickOffset) {}

    // Exactly the four keys; reading requires all four and ignores others.
    Json toJson() const;
    static PasteboardBlock fromJson(const Json& json, const std::string& path = {});
    bool operator==(const PasteboardBlock&) const = default;
};

}  // namespace qarn
