/*
 * Finds the items whose identifiers are in a set and turns them into pasteboard records placed
 * relative to the group's top-left corner. Both public functions pass their track list and two
 * small lambdas to one shared template. It needs two passes, because no relative row or tick can
 * be worked out before the whole group has been seen.
 */
#include "editors/pianoroll/PasteboardCollector.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "model/document/Arrangement.h"

namespace qarn::PasteboardCollector {

namespace {

// Both collections walk tracks (rows) and their items twice: first for the top row and the
// earliest start, then to make the records.
template <class Tracks, class ItemsOf, class Make>
auto collectPasteboardItems(const std::unordered_set<std::string>& ids, const Tracks& tracks, ItemsOf itemsOf,
                            Make make) {
    using Record = decltype(make(tracks[0], itemsOf(tracks[0])[0], int64_t{0}, 0.0));
    // The record type comes from a decltype, which evaluates nothing, so tracks[0] is not read
    // even when the track list is empty.
    std::vector<Record> records;
    if (ids.empty()) return records;
    std::optional<int64_t> topRow;
    double earliest = std::numeric_limits<double>::infinity();
    for (size_t row = 0; row < tracks.size(); ++row) {
        for (const auto& item : itemsOf(tracks[row])) {
            if (ids.count(item.id.string()) == 0) continue;
            // value_or(row) makes the first match its own minimum.
            topRow = std::min(topRow.value_or(static_cast<int64_t>(row)), static_cast<int64_t>(row));
            earliest = std::min(earliest, item.startTick);
        }
    }
    // Without a match there is no top row to subtract, and earliest is still infinity.
    if (!topRow) return records;
    // Matches on rows 2 and 4 starting at ticks 960 and 480 become (row 0, tick 480) and (row 2,
    // tick 0): the top row and the earliest start may belong to different items.
    for (size_t row = 0; row < tracks.size(); ++row)
        for (const auto& item : itemsOf(tracks[row]))
            if (ids.count(item.id.string()) != 0)
                records.push_back(
                    make(tracks[row], item, static_cast<int64_t>(row) - *topRow, item.startTick - earliest));
    return records;
}

}  // namespace

std::vector<PasteboardBlock> collectPasteboardBlocks(const std::unordered_set<std::string>& ids,
                                                     const Arrangement& arrangement) {
    // The lambda's explicit reference return type matters; with a deduced one, each call would
    // copy the track's whole block list.
    return collectPasteboardItems(
        ids, arrangement.tracks, [](const Track& track) -> const std::vector<Block>& { return track.blocks; },
        [](const Track& track, const Block& block, int64_t row, double tick) {
            return PasteboardBlock(track.id.string(), block, row, tick);
        });
}

std::vector<PasteboardClip> collectPasteboardClips(const std::unordered_set<std::string>& ids,
                                                   const Arrangement& arrangement) {
    return collectPasteboardItems(
        ids, arrangement.audioTracks,
        [](const AudioTrackItem& track) -> const std::vector<AudioClip>& { return track.clips; },
        [](const AudioTrackItem& track, const AudioClip& clip, int64_t row, double tick) {
            return PasteboardClip(track.id.string(), clip, row, tick);
        });
}

}  // namespace qarn::PasteboardCollector
