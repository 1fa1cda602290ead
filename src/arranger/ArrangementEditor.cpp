/*
 * Edits the tracks and blocks of an arrangement in place. An edit pushes undo before its first
 * change, so that the snapshot holds the old state, and stamps the modification time at the end.
 * Track removal first asks the planner for a MIDI plan, which is carried out by
 * removePlannedTracks; an audio track is removed directly. Block edits search the tracks by
 * identifier text, and a move lifts all its blocks out before it puts any back.
 */
#include "arranger/ArrangementEditor.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "arranger/BlockEditMath.h"
#include "foundation/Logger.h"
#include "model/document/AppConstants.h"
#include "model/layers/TrackRemovalPlanner.h"
#include "model/layers/TrackWriteTarget.h"

namespace qarn {

namespace arrangement_editor_detail {

// With no track of either kind left, the song's sections and chords have nothing to belong to.
void clearSongWhenNoTracks(Arrangement& arrangement) {
    if (!arrangement.tracks.empty() || !arrangement.audioTracks.empty()) return;
    arrangement.sections.clear();
    arrangement.chords.clear();
}

}  // namespace arrangement_editor_detail

void ArrangementEditor::callPushUndo() const {
    // Calling an empty std::function would throw, so an unset hook is skipped.
    if (pushUndo) pushUndo();
}

void ArrangementEditor::removeTrack(const std::string& trackID, Arrangement& arrangement) const {
    if (auto plan = TrackRemovalPlanner::midiPlan(trackID, arrangement)) {
        applyMidiRemoval(*plan, arrangement);
        return;
    }
    auto& audio = arrangement.audioTracks;
    const bool isAudio = std::any_of(audio.begin(), audio.end(),
                                     [&](const AudioTrackItem& item) { return item.id.string() == trackID; });
    // Checked before the undo push, so an unknown identifier costs no undo step.
    if (!isAudio) {
        Logger::warn("[TD-1348] 删轨 no-op：目标不存在或悬空 " + trackID);
        return;
    }
    callPushUndo();
    std::erase_if(audio, [&](const AudioTrackItem& item) { return item.id.string() == trackID; });
    // The display order and the automation map refer to the track by its text, so both must drop
    // it along with the track.
    std::erase(arrangement.trackOrder, trackID);
    arrangement.automation.erase(trackID);
    arrangement_editor_detail::clearSongWhenNoTracks(arrangement);
    arrangement.modifiedAt = Date::now();
}

void ArrangementEditor::applyMidiRemoval(const MidiTrackRemovalPlan& plan, Arrangement& arrangement) const {
    callPushUndo();
    removePlannedTracks(plan, {}, arrangement);
    arrangement.modifiedAt = Date::now();
}

void ArrangementEditor::removePlannedTracks(const MidiTrackRemovalPlan& plan, const std::set<std::string>& audioIDs,
                                            Arrangement& arrangement) {
    // The plan holds UUIDs, while the order, the automation and the chord voice hold text. One
    // text set for both kinds of track serves all three.
    std::set<std::string, std::less<>> victims(audioIDs.begin(), audioIDs.end());
    for (const auto& id : plan.victims) victims.insert(id.string());
    const auto isVictimID = [&](const UUID& id) { return plan.victims.count(id) > 0; };

    arrangement.tracks.eraseIf([&](const Track& track) { return isVictimID(track.id); });
    for (const auto& [parentID, layers] : plan.repairedParentLayers) {
        for (auto& track : arrangement.tracks) {
            if (track.id == parentID) track.layerIDs = layers;
        }
    }
    // Runs after the planned repairs and over every remaining track, so no layer list can still
    // name a removed track, even where the plan lists no repair.
    for (auto& track : arrangement.tracks) std::erase_if(track.layerIDs, isVictimID);
    std::erase_if(arrangement.audioTracks,
                  [&](const AudioTrackItem& item) { return audioIDs.count(item.id.string()) > 0; });
    std::erase_if(arrangement.trackOrder, [&](const std::string& id) { return victims.count(id) > 0; });
    std::erase_if(arrangement.automation, [&](const auto& entry) { return victims.count(entry.first) > 0; });
    if (arrangement.chordVoiceTrackID && victims.count(*arrangement.chordVoiceTrackID) > 0) {
        arrangement.chordVoiceTrackID.reset();
    }
    arrangement_editor_detail::clearSongWhenNoTracks(arrangement);
}

void ArrangementEditor::removeBlocksInRange(const std::string& trackID, double fromBar, double toBar,
                                            Arrangement& arrangement) const {
    // Pushed before the lookup, so an unknown track or an empty range still records a step.
    callPushUndo();
    auto track = std::find_if(arrangement.tracks.begin(), arrangement.tracks.end(),
                              [&](const Track& candidate) { return candidate.id.string() == trackID; });
    if (track == arrangement.tracks.end()) return;
    // In 4/4 at 480 ticks per quarter, bars 2 to 4 are ticks 3840 to 7680: a block starting at
    // 3840 goes, one starting at 7680 stays, and so does one that starts earlier and reaches into
    // the range.
    const double start = AppConstants::barToTick(fromBar, arrangement.timeSignatures);
    const double end = AppConstants::barToTick(toBar, arrangement.timeSignatures);
    // Only a block's start decides; nothing is cut.
    std::erase_if(track->blocks, [&](const Block& block) { return start <= block.startTick && block.startTick < end; });
    arrangement.modifiedAt = Date::now();
}

void ArrangementEditor::removeBlock(const std::string& blockID, Arrangement& arrangement) const {
    callPushUndo();
    for (auto& track : arrangement.tracks) {
        auto block = std::find_if(track.blocks.begin(), track.blocks.end(),
                                  [&](const Block& candidate) { return candidate.id.string() == blockID; });
        if (block == track.blocks.end()) continue;
        track.blocks.erase(block);
        // The stamp is set only when a block was found, although the undo step is recorded either
        // way.
        arrangement.modifiedAt = Date::now();
        return;
    }
}

void ArrangementEditor::removeBlocks(const std::set<std::string>& blockIDs, Arrangement& arrangement) const {
    // An empty set leaves no trace; any other set records a step and stamps, even if no block
    // matches.
    if (blockIDs.empty()) return;
    callPushUndo();
    for (auto& track : arrangement.tracks) {
        std::erase_if(track.blocks, [&](const Block& block) { return blockIDs.count(block.id.string()) > 0; });
    }
    arrangement.modifiedAt = Date::now();
}

void ArrangementEditor::moveBlocks(const std::set<std::string>& blockIDs, double deltaBars, int64_t deltaTrackIndices,
                                   Arrangement& arrangement) const {
    if (blockIDs.empty() || (deltaBars == 0 && deltaTrackIndices == 0)) return;
    callPushUndo();

    struct Move {
        Block block;
        size_t source = 0;
        int64_t target = 0;
    };
    // Lifting every block out first keeps a block that moves to a later track from being met again
    // and moved twice.
    std::vector<Move> moves;
    auto& tracks = arrangement.tracks;
    for (size_t i = 0; i < tracks.size(); ++i) {
        auto& blocks = tracks[i].blocks;
        // Each row is clamped on its own: with three tracks and a delta of 1, blocks from rows 1
        // and 2 both aim at row 2.
        const auto target = static_cast<int64_t>(block_edit::clampedRow(i, deltaTrackIndices, tracks.size()));
        // Keeps the staying blocks in order at the front and gathers the moving ones at the end,
        // where they are moved out and the emptied tail is erased.
        auto keep = std::stable_partition(blocks.begin(), blocks.end(),
                                          [&](const Block& block) { return blockIDs.count(block.id.string()) == 0; });
        for (auto it = keep; it != blocks.end(); ++it) moves.push_back({std::move(*it), i, target});
        blocks.erase(keep, blocks.end());
    }

    const auto& signatures = arrangement.timeSignatures;
    for (auto& move : moves) {
        // The shift is made in bars, so a block keeps its place within the bar where the time
        // signature stays the same. Each block is clamped alone: blocks at bars 1 and 2 moved by
        // -2 both land on bar 0 and lose their distance.
        const double bar = std::max(0.0, AppConstants::tickToBar(move.block.startTick, signatures) + deltaBars);
        move.block.startTick = AppConstants::barToTick(bar, signatures);
        const auto destination = TrackWriteTarget::blockTargetIndex(move.target, arrangement);
        // The block has already left its track, so without a valid destination it goes back to the
        // source row; otherwise it would be lost.
        const size_t index = destination ? static_cast<size_t>(*destination) : move.source;
        tracks[index].blocks.push_back(std::move(move.block));
    }
    // Moved blocks were appended at the end, so the start order has to be restored.
    for (auto& track : tracks) block_edit::sortByStart(track.blocks);
    arrangement.modifiedAt = Date::now();
}

}  // namespace qarn
