#pragma once
// Copied blocks and audio clips as pasteboard records that keep their layout: each item's row
// (its track's place in the stored track list) and start relative to the top-most row and the
// earliest start of the copied items. Pure functions.
#include <string>
#include <unordered_set>
#include <vector>

#include "arranger/PasteboardBlock.h"
#include "arranger/PasteboardClip.h"

namespace qarn {

struct Arrangement;

namespace PasteboardCollector {

// In track order and, within a track, in its block order; unknown identifiers are ignored.
std::vector<PasteboardBlock> collectPasteboardBlocks(const std::unordered_set<std::string>& ids,
                                                     const Arrangement& arrangement);
std::vector<PasteboardClip> collectPasteboardClips(const std::unordered_set<std::string>& ids,
                                                   const Arrangement& arrangement);

}  // namespace PasteboardCollector
}  // namespace qarn
