/*
 * Gives one name to many blocks or tracks at once and reports how many were renamed, how many were
 * skipped and, for a refusal, the reason. Both methods clean the name first, then collect the
 * indexes that really need a change, and only then record undo, write all names in one assign,
 * notify and stamp. A call that would change nothing returns before the undo step is recorded.
 */
#include <string>
#include <utility>
#include <vector>

#include "arranger/Arranger.h"
#include "model/document/RecordName.h"
#include "platform/Unicode.h"

namespace qarn {

namespace batch_rename_detail {

constexpr const char* blankName = "名字为空或全为空白";

// Counts all given identifiers as skipped: 3 unknown ones give 0 renamed, 3 skipped and a reason
// that names the 3.
BatchRenameReceipt nothingMatched(size_t given) {
    return {0, static_cast<int64_t>(given), "目标不存在：" + std::to_string(given) + " 项均未命中"};
}

}  // namespace batch_rename_detail

BatchRenameReceipt Arranger::renameBlocks(const std::set<std::string>& ids, std::string_view name) {
    if (ids.empty()) return {0, 0, "目标为空：未指定块"};
    std::string newName = RecordName::cleaned(name);
    if (newName.empty()) return {0, 0, batch_rename_detail::blankName};

    std::vector<BlockLocation> targets;
    bool matched = false;
    const auto& tracks = arrangement_.tracks;
    for (size_t t = 0; t < tracks.size(); ++t) {
        const auto& blocks = tracks[t].blocks;
        for (size_t b = 0; b < blocks.size(); ++b) {
            if (!ids.count(blocks[b].id.string())) continue;
            matched = true;
            // A block that already bears the name counts as matched but is no target, so it ends
            // up among the skipped.
            if (blocks[b].name && *blocks[b].name == newName) continue;
            targets.push_back({t, b});
        }
    }
    if (targets.empty()) {
        // No reason is given here: the blocks exist and already have the name, which is not a
        // failure.
        if (matched) return {0, static_cast<int64_t>(ids.size()), std::nullopt};
        return batch_rename_detail::nothingMatched(ids.size());
    }
    recordUndo("renameBlocks(ids:to:)");
    assign([&](Arrangement& a) {
        for (const auto& at : targets) a.tracks[at.trackIndex].blocks[at.blockIndex].name = newName;
    });
    notifyMutation("renameBlocks(ids:to:)");
    stampModified();
    const auto renamed = static_cast<int64_t>(targets.size());
    // With 5 identifiers, of which 3 are renamed, 1 already has the name and 1 is unknown, the
    // receipt says 3 and 2.
    return {renamed, static_cast<int64_t>(ids.size()) - renamed, std::nullopt};
}

BatchRenameReceipt Arranger::renameTracks(const std::set<std::string>& ids, const std::optional<std::string>& name) {
    if (ids.empty()) return {0, 0, "目标为空：未指定轨道"};
    if (!name) return {0, 0, batch_rename_detail::blankName};
    std::string newName = RecordName::cleaned(*name);
    if (newName.empty()) return {0, 0, batch_rename_detail::blankName};

    std::vector<size_t> midiTargets;
    std::vector<size_t> audioTargets;
    bool matched = false;
    for (const auto& id : ids) {
        // The two track lists are searched in turn, so an identifier yields at most one target and
        // the skipped count cannot fall below zero.
        if (auto index = trackIndex(id)) {
            matched = true;
            const auto& current = arrangement_.tracks[*index].customName;
            if (!current || *current != newName) midiTargets.push_back(*index);
        } else if (auto audio = audioTrackIndex(id)) {
            matched = true;
            if (arrangement_.audioTracks[*audio].name != newName) audioTargets.push_back(*audio);
        }
    }
    const auto renamed = static_cast<int64_t>(midiTargets.size() + audioTargets.size());
    const auto skipped = static_cast<int64_t>(ids.size()) - renamed;
    if (renamed == 0) {
        if (matched) return {0, skipped, std::nullopt};
        return batch_rename_detail::nothingMatched(ids.size());
    }
    recordUndo("renameTracks(ids:to:)");
    assign([&](Arrangement& a) {
        for (size_t index : midiTargets) a.tracks[index].customName = newName;
        for (size_t index : audioTargets) a.audioTracks[index].name = newName;
    });
    notifyMutation("renameTracks(ids:to:)");
    stampModified();
    return {renamed, skipped, std::nullopt};
}

}  // namespace qarn
