/*
 * Edits that act on a mixed selection of MIDI blocks and audio clips: copying, splitting, pasting,
 * moving and removing, with blocks and clips handled together as one undo step. Ids pick the
 * items. The copying edits first gather placements (a destination index plus the item) without
 * touching the arrangement, so a refused edit leaves no trace, and then append them through
 * assign. After the argument checks, recordUndo comes ahead of the first change, and
 * notifyMutation and stampModified close the edit. Appending breaks the start order of a track's
 * list, so the adding and moving edits sort before they notify.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/BlockEditMath.h"
#include "model/document/AppConstants.h"
#include "model/layers/TrackWriteTarget.h"

namespace qarn {

namespace arranger_selection_detail {

// Holds the block by value together with the index of the track it will be appended to. Owning the
// block matters because the track lists it came from are changed while placements are still
// waiting.
struct BlockPlacement {
    size_t track = 0;
    Block block;
};
// The audio counterpart, where track indexes audioTracks rather than tracks.
struct ClipPlacement {
    size_t track = 0;
    AudioClip clip;
};

// `a - b` without overflowing; the result only feeds a clamped row.
int64_t saturatingDifference(int64_t a, int64_t b) {
    // Overflow can only go in the direction opposite to the sign of b. Taking -1 from the largest
    // int64_t overflows upward and gives the maximum, and taking 1 from the smallest gives the
    // minimum.
    int64_t result = 0;
    if (!__builtin_sub_overflow(a, b, &result)) return result;
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The copy needs its own id because selection, splitting and removal all find blocks by id, so a
// shared one would make them act on both. The ids inside the block are renewed for the copy too,
// and the source stays untouched.
Block freshBlockCopy(const Block& source, double startTick) {
    Block copy = source;
    copy.id = UUID::random();
    block_edit::renewContentIDs(copy);
    copy.startTick = startTick;
    return copy;
}

// Everything but the id and the start is carried over from the source clip.
AudioClip freshClipCopy(const AudioClip& source, double startTick) {
    AudioClip copy = source;
    copy.id = UUID::random();
    copy.startTick = startTick;
    return copy;
}

// The first record with the smallest row offset.
template <typename Record> const Record& anchorRecord(const std::vector<Record>& records) {
    return *std::min_element(records.begin(), records.end(),
                             [](const Record& x, const Record& y) { return x.rowOffset < y.rowOffset; });
}

}  // namespace arranger_selection_detail

// Shifts every copy by the length of the whole selection, blocks and clips measured together, so
// the copied group begins where the original ends and keeps its inner spacing. With a block at
// ticks 0 to 1920 and a clip at 960 to 3840 the span is 3840, and the copies start at 3840 and
// 4800. Returned ids follow the gathering order, not the sorted order.
Arranger::SelectionCopies Arranger::duplicateSelectionAfterSpan(const std::set<std::string>& blockIDs,
                                                                const std::set<std::string>& clipIDs) {
    namespace detail = arranger_selection_detail;
    if (blockIDs.empty() && clipIDs.empty()) return {};
    std::vector<detail::BlockPlacement> blocks;
    std::vector<detail::ClipPlacement> clips;
    // Starting from opposite infinities lets the first item found set both bounds.
    double earliest = std::numeric_limits<double>::infinity();
    double latest = -std::numeric_limits<double>::infinity();
    for (size_t t = 0; t < arrangement_.tracks.size(); ++t) {
        // These pointers refer into the live track list, which is sound because nothing is written
        // to the arrangement until the gathering is over.
        std::vector<const Block*> selected;
        for (const auto& block : arrangement_.tracks[t].blocks) {
            if (blockIDs.count(block.id.string()) > 0) selected.push_back(&block);
        }
        if (selected.empty()) continue;
        // Copies go to the track this lookup names for row t, not to t directly. Without a target
        // the row's blocks are left out, and they do not widen the span either.
        const auto target = TrackWriteTarget::blockTargetIndex(static_cast<int64_t>(t), arrangement_);
        if (!target) continue;
        for (const Block* block : selected) {
            blocks.push_back({static_cast<size_t>(*target), *block});
            earliest = std::min(earliest, block->startTick);
            latest = std::max(latest, block->startTick + block->lengthTicks);
        }
    }
    for (size_t t = 0; t < arrangement_.audioTracks.size(); ++t) {
        for (const auto& clip : arrangement_.audioTracks[t].clips) {
            if (clipIDs.count(clip.id.string()) == 0) continue;
            clips.push_back({t, clip});
            earliest = std::min(earliest, clip.startTick);
            latest = std::max(latest, arrangement_.clipEndTick(clip));
        }
    }
    if (blocks.empty() && clips.empty()) return {};
    // The floor of one tick keeps copies from landing exactly on their originals when the selected
    // items have no length.
    const double span = std::max(1.0, latest - earliest);
    // A span that is not a number would put every copy nowhere.
    if (!std::isfinite(span)) return {};

    const std::string label = "duplicateSelectionAfterSpan(blockIDs:clipIDs:)";
    recordUndo(label);
    SelectionCopies result;
    for (auto& item : blocks) {
        Block copy = detail::freshBlockCopy(item.block, item.block.startTick + span);
        // The id has to be read before the next line moves the copy away.
        result.blockIDs.push_back(copy.id.string());
        assign([&](Arrangement& a) { a.tracks[item.track].blocks.push_back(std::move(copy)); });
    }
    // One sort after the loop is enough, as nothing in between relies on start order.
    if (!blocks.empty()) sortAllBlocksByStartTick();
    for (auto& item : clips) {
        AudioClip copy = detail::freshClipCopy(item.clip, item.clip.startTick + span);
        result.clipIDs.push_back(copy.id.string());
        assign([&](Arrangement& a) { a.audioTracks[item.track].clips.push_back(std::move(copy)); });
    }
    if (!clips.empty()) sortAllAudioClipsByStartTick();
    notifyMutation(label);
    stampModified();
    return result;
}

// Cuts the selected items that the bar line passes through and returns how many cuts succeeded.
// Ids are gathered first and resolved again just before each cut, because a cut may change the
// lists and make earlier indexes stale.
Arranger::SelectionSplitCounts Arranger::splitSelectionBlocksAndClips(const std::set<std::string>& blockIDs,
                                                                      const std::set<std::string>& clipIDs,
                                                                      double atBar) {
    if (!std::isfinite(atBar)) return {};
    const double x = AppConstants::barToTick(atBar, arrangement_.timeSignatures);
    std::vector<std::string> blockCandidates;
    for (const auto& track : arrangement_.tracks) {
        for (const auto& block : track.blocks) {
            // Both comparisons are strict so that neither half can be empty. A block from tick 0
            // to 1920 is cut at 960, but not at 0 or 1920.
            if (blockIDs.count(block.id.string()) > 0 && block.startTick < x &&
                x < block.startTick + block.lengthTicks) {
                blockCandidates.push_back(block.id.string());
            }
        }
    }
    std::vector<std::pair<std::string, std::string>> clipCandidates;
    for (const auto& track : arrangement_.audioTracks) {
        for (const auto& clip : track.clips) {
            if (clipIDs.count(clip.id.string()) > 0 && clip.startTick < x && x < arrangement_.clipEndTick(clip)) {
                // The track id is kept with the clip id so that the later search covers one
                // track's clips only.
                clipCandidates.emplace_back(track.id.string(), clip.id.string());
            }
        }
    }
    if (blockCandidates.empty() && clipCandidates.empty()) return {};

    const std::string label = "splitSelectionBlocksAndClips(blockIDs:clipIDs:atBar:)";
    recordUndo(label);
    SelectionSplitCounts counts;
    for (const auto& id : blockCandidates) {
        const auto location = locateBlock(id);
        // Only a successful cut is counted, so the totals can be lower than the number of
        // candidates.
        if (location && splitBlockCore(location->trackIndex, location->blockIndex, x)) ++counts.blocks;
    }
    for (const auto& candidate : clipCandidates) {
        const std::string& clipID = candidate.second;
        const auto t = audioTrackIndex(candidate.first);
        if (!t) continue;
        const auto& clips = arrangement_.audioTracks[*t].clips;
        const auto it = std::find_if(clips.begin(), clips.end(),
                                     [&](const AudioClip& c) { return c.id.string() == clipID; });
        if (it == clips.end()) continue;
        if (splitAudioClipCore(*t, static_cast<size_t>(it - clips.begin()), x)) ++counts.clips;
    }
    notifyMutation(label);
    stampModified();
    return counts;
}

// Pastes relative to an anchor, the record with the smallest row offset, chosen separately for
// blocks and for clips. If the anchor's track still exists, it lands on its own row and the others
// keep their distance from it. If not, the row offsets count from the top row. With anchor offset
// 2 found on row 4, a record with offset 3 goes to row 5; with the anchor's track gone it goes to
// row 3. Rows outside the arrangement are clamped.
Arranger::SelectionCopies Arranger::pasteSelection(double atTick, const std::vector<PasteboardBlock>& blocks,
                                                   const std::vector<PasteboardClip>& clips) {
    namespace detail = arranger_selection_detail;
    if (!std::isfinite(atTick)) return {};
    std::vector<detail::BlockPlacement> placedBlocks;
    const size_t midiRows = arrangement_.tracks.size();
    if (!blocks.empty() && midiRows > 0) {
        const auto& anchor = detail::anchorRecord(blocks);
        const auto anchorRow = trackIndex(anchor.trackID);
        const size_t baseRow = anchorRow.value_or(0);
        // A base of 0 in the fallback leaves the recorded offsets as they are, so the anchor
        // itself also goes to the row of its own offset instead of row 0.
        const int64_t baseOffset = anchorRow ? anchor.rowOffset : 0;
        for (const auto& record : blocks) {
            const size_t row = block_edit::clampedRow(
                baseRow, detail::saturatingDifference(record.rowOffset, baseOffset), midiRows);
            const auto target = TrackWriteTarget::blockTargetIndex(static_cast<int64_t>(row), arrangement_);
            // Nothing may start before the song: atTick 480 with an offset of -960 gives 0, not
            // -480. A start that is still infinite drops this record alone, and the rest of the
            // paste goes on.
            const double start = std::max(0.0, atTick + record.tickOffset);
            if (!target || !std::isfinite(start)) continue;
            placedBlocks.push_back({static_cast<size_t>(*target), detail::freshBlockCopy(record.block, start)});
        }
    }
    std::vector<detail::ClipPlacement> placedClips;
    const size_t audioRows = arrangement_.audioTracks.size();
    if (!clips.empty() && audioRows > 0) {
        const auto& anchor = detail::anchorRecord(clips);
        const auto anchorRow = audioTrackIndex(anchor.audioTrackID);
        const size_t baseRow = anchorRow.value_or(0);
        const int64_t baseOffset = anchorRow ? anchor.rowOffset : 0;
        for (const auto& record : clips) {
            // Audio rows take the clamped row as it is, with no write target lookup as for blocks.
            const size_t row = block_edit::clampedRow(
                baseRow, detail::saturatingDifference(record.rowOffset, baseOffset), audioRows);
            const double start = std::max(0.0, atTick + record.tickOffset);
            if (!std::isfinite(start)) continue;
            placedClips.push_back({row, detail::freshClipCopy(record.clip, start)});
        }
    }
    // Reached with nothing placed when there are no records, no tracks to receive them or no
    // usable target, and then no undo step is recorded.
    if (placedBlocks.empty() && placedClips.empty()) return {};

    const std::string label = "pasteSelection(atTick:blocks:clips:)";
    recordUndo(label);
    SelectionCopies result;
    for (auto& item : placedBlocks) {
        result.blockIDs.push_back(item.block.id.string());
        assign([&](Arrangement& a) { a.tracks[item.track].blocks.push_back(std::move(item.block)); });
    }
    if (!placedBlocks.empty()) sortAllBlocksByStartTick();
    for (auto& item : placedClips) {
        result.clipIDs.push_back(item.clip.id.string());
        assign([&](Arrangement& a) { a.audioTracks[item.track].clips.push_back(std::move(item.clip)); });
    }
    if (!placedClips.empty()) sortAllAudioClipsByStartTick();
    notifyMutation(label);
    stampModified();
    return result;
}

// Copies the selection by a distance in bars and by separate row distances for blocks and clips.
// The copies are complete, with new ids, before the first write, so one start that is not finite
// cancels the whole edit with the arrangement unchanged.
Arranger::SelectionCopies Arranger::duplicateSelectionBlocksAndClips(const std::set<std::string>& blockIDs,
                                                                     double byDeltaBars, int64_t midiDeltaTrackIndices,
                                                                     const std::set<std::string>& clipIDs,
                                                                     int64_t audioDeltaTrackIndices) {
    namespace detail = arranger_selection_detail;
    if (!std::isfinite(byDeltaBars)) return {};
    // This refers to the live arrangement, so it is used during gathering only, before any assign.
    const auto& signatures = arrangement_.timeSignatures;
    std::vector<detail::BlockPlacement> blocks;
    const size_t midiRows = arrangement_.tracks.size();
    for (size_t row = 0; row < midiRows; ++row) {
        std::vector<const Block*> selected;
        for (const auto& block : arrangement_.tracks[row].blocks) {
            if (blockIDs.count(block.id.string()) > 0) selected.push_back(&block);
        }
        if (selected.empty()) continue;
        // The row shift stops at the edges. With three rows, a block on row 2 shifted by 5 stays
        // on row 2, so blocks from different rows can end up on the same one.
        const size_t targetRow = block_edit::clampedRow(row, midiDeltaTrackIndices, midiRows);
        const auto target = TrackWriteTarget::blockTargetIndex(static_cast<int64_t>(targetRow), arrangement_);
        if (!target) continue;
        for (const Block* block : selected) {
            const double start = AppConstants::startTickShiftedByBars(block->startTick, byDeltaBars, signatures);
            if (!std::isfinite(start)) return {};
            blocks.push_back({static_cast<size_t>(*target), detail::freshBlockCopy(*block, start)});
        }
    }
    std::vector<detail::ClipPlacement> clips;
    const size_t audioRows = arrangement_.audioTracks.size();
    for (size_t row = 0; row < audioRows; ++row) {
        const size_t target = block_edit::clampedRow(row, audioDeltaTrackIndices, audioRows);
        for (const auto& clip : arrangement_.audioTracks[row].clips) {
            if (clipIDs.count(clip.id.string()) == 0) continue;
            const double start = AppConstants::startTickShiftedByBars(clip.startTick, byDeltaBars, signatures);
            if (!std::isfinite(start)) return {};
            clips.push_back({target, detail::freshClipCopy(clip, start)});
        }
    }
    if (blocks.empty() && clips.empty()) return {};

    const std::string label =
        "duplicateSelectionBlocksAndClips(blockIDs:byDeltaBars:midiDeltaTrackIndices:clipIDs:audioDeltaTrackIndices:)";
    recordUndo(label);
    SelectionCopies result;
    for (auto& item : blocks) {
        result.blockIDs.push_back(item.block.id.string());
        assign([&](Arrangement& a) { a.tracks[item.track].blocks.push_back(std::move(item.block)); });
    }
    if (!blocks.empty()) sortAllBlocksByStartTick();
    for (auto& item : clips) {
        result.clipIDs.push_back(item.clip.id.string());
        assign([&](Arrangement& a) { a.audioTracks[item.track].clips.push_back(std::move(item.clip)); });
    }
    if (!clips.empty()) sortAllAudioClipsByStartTick();
    notifyMutation(label);
    stampModified();
    return result;
}

// Moves items in place of copying them, so their ids survive and an existing selection stays
// valid. Blocks and clips go through the same two phases: take the selected items out of all rows,
// then append them at their destinations with the new start.
void Arranger::moveSelectionBlocksAndClips(const std::set<std::string>& blockIDs, double byDeltaBars,
                                           int64_t midiDeltaTrackIndices, const std::set<std::string>& clipIDs,
                                           int64_t audioDeltaTrackIndices) {
    namespace detail = arranger_selection_detail;
    if (blockIDs.empty() && clipIDs.empty()) return;
    // A move of nothing in any direction ends here, ahead of recordUndo, so it adds no undo step.
    if (byDeltaBars == 0 && midiDeltaTrackIndices == 0 && audioDeltaTrackIndices == 0) return;
    if (!std::isfinite(byDeltaBars)) return;
    const std::string label =
        "moveSelectionBlocksAndClips(blockIDs:byDeltaBars:midiDeltaTrackIndices:clipIDs:audioDeltaTrackIndices:)";
    recordUndo(label);

    if (!blockIDs.empty() && !arrangement_.tracks.empty()) {
        // Taken blocks wait here until every row has been scanned. If they were appended at once,
        // a block moved down from row 0 to row 1 would be found again on row 1 and moved a second
        // time.
        std::vector<detail::BlockPlacement> taken;
        const size_t rows = arrangement_.tracks.size();
        for (size_t row = 0; row < rows; ++row) {
            const auto& list = arrangement_.tracks[row].blocks;
            if (std::none_of(list.begin(), list.end(),
                             [&](const Block& b) { return blockIDs.count(b.id.string()) > 0; })) {
                continue;
            }
            std::vector<Block> moving;
            assign([&](Arrangement& a) {
                // Splitting the list in one pass keeps the remaining blocks in their order.
                std::vector<Block> kept;
                for (auto& block : a.tracks[row].blocks) {
                    (blockIDs.count(block.id.string()) > 0 ? moving : kept).push_back(std::move(block));
                }
                a.tracks[row].blocks = std::move(kept);
            });
            const size_t targetRow = block_edit::clampedRow(row, midiDeltaTrackIndices, rows);
            const auto target = TrackWriteTarget::blockTargetIndex(static_cast<int64_t>(targetRow), arrangement_);
            // These blocks have already left their track, so skipping them as the copying edits do
            // would lose them. Without a target they go back to their own row and still shift in
            // time.
            const size_t destination = target ? static_cast<size_t>(*target) : row;
            for (auto& block : moving) taken.push_back({destination, std::move(block)});
        }
        if (!taken.empty()) {
            assign([&](Arrangement& a) {
                for (auto& item : taken) {
                    item.block.startTick = AppConstants::startTickShiftedByBars(item.block.startTick, byDeltaBars,
                                                                                a.timeSignatures);
                    a.tracks[item.track].blocks.push_back(std::move(item.block));
                }
            });
        }
        sortAllBlocksByStartTick();
    }
    if (!clipIDs.empty() && !arrangement_.audioTracks.empty()) {
        std::vector<detail::ClipPlacement> taken;
        const size_t rows = arrangement_.audioTracks.size();
        for (size_t row = 0; row < rows; ++row) {
            const auto& list = arrangement_.audioTracks[row].clips;
            if (std::none_of(list.begin(), list.end(),
                             [&](const AudioClip& c) { return clipIDs.count(c.id.string()) > 0; })) {
                continue;
            }
            // Computed from the source row once, as all clips of a row share the same destination.
            const size_t target = block_edit::clampedRow(row, audioDeltaTrackIndices, rows);
            assign([&](Arrangement& a) {
                std::vector<AudioClip> kept;
                for (auto& clip : a.audioTracks[row].clips) {
                    if (clipIDs.count(clip.id.string()) > 0) {
                        taken.push_back({target, std::move(clip)});
                    } else {
                        kept.push_back(std::move(clip));
                    }
                }
                a.audioTracks[row].clips = std::move(kept);
            });
        }
        if (!taken.empty()) {
            assign([&](Arrangement& a) {
                for (auto& item : taken) {
                    item.clip.startTick = AppConstants::startTickShiftedByBars(item.clip.startTick, byDeltaBars,
                                                                               a.timeSignatures);
                    a.audioTracks[item.track].clips.push_back(std::move(item.clip));
                }
            });
        }
        sortAllAudioClipsByStartTick();
    }
    notifyMutation(label);
    stampModified();
}

// Erases the selected items from whichever tracks hold them. Erasing keeps the order of what
// remains, so no sort follows.
void Arranger::removeSelectionBlocksAndClips(const std::set<std::string>& blockIDs,
                                             const std::set<std::string>& clipIDs) {
    if (blockIDs.empty() && clipIDs.empty()) return;
    const std::string label = "removeSelectionBlocksAndClips(blockIDs:clipIDs:)";
    recordUndo(label);
    // The emptiness test in the loop condition skips the scan altogether when only clips are
    // selected.
    for (size_t t = 0; t < arrangement_.tracks.size() && !blockIDs.empty(); ++t) {
        const auto& list = arrangement_.tracks[t].blocks;
        // Tracks without a selected block are passed over, so assign is not called for them.
        if (std::none_of(list.begin(), list.end(), [&](const Block& b) { return blockIDs.count(b.id.string()) > 0; })) {
            continue;
        }
        assign([&](Arrangement& a) {
            std::erase_if(a.tracks[t].blocks, [&](const Block& b) { return blockIDs.count(b.id.string()) > 0; });
        });
    }
    for (size_t t = 0; t < arrangement_.audioTracks.size() && !clipIDs.empty(); ++t) {
        const auto& list = arrangement_.audioTracks[t].clips;
        if (std::none_of(list.begin(), list.end(),
                         [&](const AudioClip& c) { return clipIDs.count(c.id.string()) > 0; })) {
            continue;
        }
        assign([&](Arrangement& a) {
            std::erase_if(a.audioTracks[t].clips, [&](const AudioClip& c) { return clipIDs.count(c.id.string()) > 0; });
        });
    }
    notifyMutation(label);
    stampModified();
}

}  // namespace qarn
