/*
 * Removes, clears and reorders tracks, and sets the master level and mute. A removal request is
 * first reduced to distinct targets: one target goes to the single-track path, several are planned
 * together against the untouched document and removed in one store. Changes to the track list call
 * recordUndo before the first assign, because the snapshot has to show the document as it was. The
 * master setters record no undo and return early when the value is already stored.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "arranger/Arranger.h"
#include "foundation/Logger.h"
#include "model/layers/TrackRemovalPlanner.h"

namespace qarn {

// Turns a selection into whole tracks. Selecting two layers of one layered track yields their
// aggregateID twice, which the set folds into one target, so removeTracks then takes its single-id
// path.
void Arranger::deleteTracks(const std::vector<std::string>& ids) {
    std::set<std::string> targets;
    for (const auto& id : ids) {
        if (const auto index = trackIndex(id)) {
            const Track& track = arrangement_.tracks[*index];
            // A layer stands for its whole layered track, whether or not that parent still exists.
            if (track.isAggregate || !track.aggregateID) {
                targets.insert(id);
            } else {
                targets.insert(track.aggregateID->string());
            }
        } else if (audioTrackIndex(id)) {
            targets.insert(id);
        } else {
            Logger::warn("[TD-1499] 批量删轨 no-op：目标不存在或悬空 " + id);
        }
    }
    if (targets.empty()) return;
    removeTracks(std::vector<std::string>(targets.begin(), targets.end()));
}

void Arranger::removeTracks(const std::vector<std::string>& ids) {
    const std::set<std::string> distinct(ids.begin(), ids.end());
    if (distinct.empty()) return;
    // A lone id is handed to the single-track methods, which do their own recording, so nothing
    // may be recorded here first.
    if (distinct.size() == 1) {
        const std::string& id = *distinct.begin();
        if (trackIndex(id)) {
            removeTrack(id);
        } else if (audioTrackIndex(id)) {
            removeAudioTrack(id);
        } else {
            Logger::warn("[TD-1348] 批量删轨 no-op：目标不存在 " + id);
        }
        return;
    }

    // Planned against the document as it stands, before anything is removed.
    MidiTrackRemovalPlan combined;
    std::set<std::string> audioIDs;
    for (const auto& id : distinct) {
        if (auto plan = TrackRemovalPlanner::midiPlan(id, arrangement_)) {
            combined.victims.insert(plan->victims.begin(), plan->victims.end());
            for (auto& [parent, layers] : plan->repairedParentLayers) combined.repairedParentLayers[parent] = layers;
        } else if (audioTrackIndex(id)) {
            audioIDs.insert(id);
        } else {
            Logger::warn("[TD-1348] 批量删轨 no-op：目标不存在或悬空 " + id);
        }
    }
    // Leaving before recordUndo keeps a list of stale ids from adding an undo step that changes
    // nothing.
    if (combined.victims.empty() && audioIDs.empty()) return;

    const std::string label = "removeTracks(ids:)";
    notifyMutation(label);
    recordUndo(label);
    // Victims also leave every remaining layer list, which repairs a parent that lost several
    // layers even though its repair entry names only one of them.
    assign([&](Arrangement& a) { ArrangementEditor::removePlannedTracks(combined, audioIDs, a); });
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
    stampModified();
    notifyMutation(label);
}

// The id must already be known to name an audio track, as removeTracks checks: recording and
// stamping here do not depend on a match. The track's place in trackOrder and its automation are
// keyed by the same id string and go with it.
void Arranger::removeAudioTrack(const std::string& trackID) {
    const std::string label = "removeAudioTrack(byID:)";
    recordUndo(label);
    assign([&](Arrangement& a) {
        std::erase_if(a.audioTracks, [&](const AudioTrackItem& item) { return item.id.string() == trackID; });
    });
    assign([&](Arrangement& a) { std::erase(a.trackOrder, trackID); });
    assign([&](Arrangement& a) { a.automation.erase(trackID); });
    notifyMutation(label);
    stampModified();
}

Arranger::RemovedTrackCounts Arranger::clearProjectTracks() {
    // Counted before the lists are emptied, since the caller is told how many tracks were removed.
    const RemovedTrackCounts counts{static_cast<int64_t>(arrangement_.tracks.size()),
                                    static_cast<int64_t>(arrangement_.audioTracks.size())};
    if (counts.midi == 0 && counts.audio == 0) return counts;
    const std::string label = "clearProjectTracks()";
    recordUndo(label);
    assign([](Arrangement& a) { a.tracks.clear(); });
    assign([](Arrangement& a) { a.audioTracks.clear(); });
    assign([](Arrangement& a) { a.trackOrder.clear(); });
    assign([](Arrangement& a) { a.automation.clear(); });
    assign([](Arrangement& a) { a.chordVoiceTrackID.reset(); });
    reconcileMuteSoloAfterStructureChange(std::nullopt, {});
    stampModified();
    notifyMutation(label);
    return counts;
}

// The target position counts in the list without the moved track. With A, B, C, D, moving A to 2
// leaves B, C, D and gives B, C, A, D; an index of 9 is clamped to 3 and puts A last. An unknown
// id or a move to the same place changes nothing.
void Arranger::moveTrack(const std::string& id, int64_t toIndex) {
    const std::vector<std::string> order = arrangement_.userTrackDisplayOrder();
    auto found = std::find(order.begin(), order.end(), id);
    if (found == order.end()) return;
    std::vector<std::string> moved = order;
    moved.erase(moved.begin() + (found - order.begin()));
    const auto place = std::clamp(toIndex, int64_t{0}, static_cast<int64_t>(moved.size()));
    moved.insert(moved.begin() + static_cast<std::ptrdiff_t>(place), id);
    if (moved == order) return;

    const std::string label = "moveTrack(id:toIndex:)";
    recordUndo(label);
    notifyMutation(label);
    // The lambda empties moved, so nothing may read that list afterwards. The full display order
    // is stored, not just the one changed place.
    assign([&](Arrangement& a) { a.trackOrder = std::move(moved); });
    stampModified();
    notifyMutation(label);
}

void Arranger::setMasterVolume(float volumeDb) {
    // Compared before clamping: a level out of range that differs from the stored one is still
    // written (clamped) and stamped. Not a number never equals anything and is stored as -120.
    if (arrangement_.masterVolumeDb == volumeDb) return;
    // Not a number is tested first because std::clamp would hand it back unchanged, both of its
    // comparisons being false. A request for 9 is stored as 6.
    const float level = std::isnan(volumeDb) ? -120.0f : std::clamp(volumeDb, -120.0f, 6.0f);
    assign([&](Arrangement& a) { a.masterVolumeDb = level; });
    notifyMutation("setMasterVolume(_:)");
    stampModified();
}

void Arranger::setMasterMuted(bool muted) {
    if (arrangement_.masterMuted == muted) return;
    assign([&](Arrangement& a) { a.masterMuted = muted; });
    notifyMutation("setMasterMuted(_:)");
    stampModified();
}

}  // namespace qarn
