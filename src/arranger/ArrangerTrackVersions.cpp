/*
 * Keeps named and automatic versions of a track inside the track itself, newest first, and
 * switches between them. Saving and renaming stand outside undo: they record no step and write the
 * same edit into the copies of the document that history holds, so that a later undo does not lose
 * it. Switching and deleting are ordinary undoable edits, so they call recordUndo first and leave
 * those copies alone. The two comparison helpers let the undo code tell a change of version lists
 * from a change of content.
 */
#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arranger/Arranger.h"
#include "foundation/Logger.h"
#include "model/document/RecordName.h"
#include "platform/Unicode.h"
#include "theory/BlockFeedbackRecorder.h"

namespace qarn {

namespace track_versions_detail {

constexpr const char* saveLabel = "saveTrackVersion(trackID:source:name:)";
constexpr const char* switchLabel = "switchTrackVersion(trackID:versionID:)";
constexpr const char* renameLabel = "renameTrackVersion(trackID:versionID:to:)";
constexpr const char* deleteLabel = "deleteTrackVersion(trackID:versionID:)";

// The index holds only until the list is next inserted into or erased from.
std::optional<size_t> versionIndexIn(const Track& track, const UUID& versionID) {
    for (size_t i = 0; i < track.versions.size(); ++i) {
        if (track.versions[i].id == versionID) return i;
    }
    return std::nullopt;
}

// Rollbacks pile up with every switch; beyond the version limit the oldest of them go, but
// never the one just made nor the version switched to. Saved versions are never pruned.
void pruneRollbacks(std::vector<TrackVersion>& versions, const UUID& newest, const UUID& target) {
    // The list is newest first, so the search from the back meets the oldest rollback first.
    while (versions.size() > Arranger::trackVersionLimit) {
        const auto oldest = std::find_if(versions.rbegin(), versions.rend(), [&](const TrackVersion& v) {
            return v.isRollback() && v.id != newest && v.id != target;
        });
        // With only saved versions and the two protected ones left, the list is allowed to stay
        // over the limit.
        if (oldest == versions.rend()) return;
        // The base of a reverse iterator points one element past the one it names, hence the step
        // forward before converting.
        versions.erase(std::next(oldest).base());
    }
}

}  // namespace track_versions_detail

// Applies one edit of a track's version list to every copy that could be published later. Undo and
// redo publish whole snapshots, so a copy left out would bring the old list back. The edit runs
// once for each copy holding the track, and those copies may hold different lists, so it must find
// versions by id and not by position.
void Arranger::keepVersionEditInHistory(const UUID& trackID,
                                        const std::function<void(std::vector<TrackVersion>&)>& edit) {
    // Only the track's own record is written: every other stays shared between the copies.
    const auto revise = [&](Arrangement& document) {
        // Ids are read through a const view; the writable access, which would part a shared record
        // from its other copies, is made only for the matching track.
        const TrackList& tracks = std::as_const(document.tracks);
        for (size_t i = 0; i < tracks.size(); ++i)
            if (tracks[i].id == trackID) edit(document.tracks[i].versions);
    };
    undoStack_.reviseEverySnapshot(revise);
    // Cleared redo sides can be given back, and an edit scope that changed nothing publishes its
    // before_ copy, so both need the edit too.
    for (auto& [serial, side] : clearedRedos_)
        for (Arrangement& snapshot : side.snapshots) revise(snapshot);
    for (EditScope* scope : editScopes_)
        if (scope->before_) revise(*scope->before_);
}

// Only tracks present in both documents count. For A, B, C against A, C, D, A is compared in
// place, C is found through the map, and B and D are ignored.
bool Arranger::versionListsDiffer(const Arrangement& before, const Arrangement& after) {
    // Track by track while both lists name the same tracks in the same places, as nearly every
    // pair of copies does; a track neither edit touched is still shared between them.
    const TrackList& was = before.tracks;
    const TrackList& now = after.tracks;
    size_t same = 0;
    // Equal addresses mean one shared record, which spares comparing its versions.
    for (; same < was.size() && same < now.size() && was[same].id == now[same].id; ++same)
        if (&was[same] != &now[same] && !(was[same].versions == now[same].versions)) return true;
    // All the earlier tracks were matched in place; what remains in the later document is new and
    // has nothing to be compared with.
    if (same == was.size()) return false;
    std::unordered_map<UUID, const std::vector<TrackVersion>*> lists;
    for (size_t i = same; i < now.size(); ++i) lists.emplace(now[i].id, &now[i].versions);
    for (size_t i = same; i < was.size(); ++i) {
        const auto found = lists.find(was[i].id);
        if (found != lists.end() && !(was[i].versions == *found->second)) return true;
    }
    return false;
}

// Gives the earlier document the later one's version lists, for the tracks both hold.
// claimStepBeforeStore uses it to see whether anything besides versions changed: if the result has
// the same content as the later document, nothing did.
Arrangement Arranger::withVersionListsOf(Arrangement before, const Arrangement& after) {
    if (!versionListsDiffer(before, after)) return before;
    std::unordered_map<UUID, const std::vector<TrackVersion>*> lists;
    for (const Track& track : after.tracks) lists.emplace(track.id, &track.versions);
    const TrackList& tracks = std::as_const(before.tracks);
    for (size_t i = 0; i < tracks.size(); ++i) {
        const auto now = lists.find(tracks[i].id);
        // The comparison is repeated for each track so that records with equal lists are not
        // written and stay shared.
        if (now != lists.end() && !(tracks[i].versions == *now->second)) before.tracks[i].versions = *now->second;
    }
    return before;
}

// The index must be valid. Automation lives outside the track, in a map keyed by its id string, so
// it is gathered here; a track without an entry gets an empty list, which switchTrackVersion reads
// as having no automation.
TrackSnapshot Arranger::captureTrackSnapshot(size_t trackIndex) const {
    const Track& track = arrangement_.tracks[trackIndex];
    const auto lanes = arrangement_.automation.find(track.id.string());
    return TrackSnapshot::capture(
        track, lanes == arrangement_.automation.end() ? std::vector<AutomationLane>{} : lanes->second);
}

std::optional<TrackVersion> Arranger::saveTrackVersion(const std::string& trackID, TrackVersion::Source source,
                                                       const std::optional<std::string>& name) {
    using namespace track_versions_detail;
    const auto index = trackIndex(trackID);
    if (!index) return std::nullopt;
    // A full list refuses the save instead of pruning. Only a switch may push the list past the
    // limit, and it then prunes rollbacks.
    if (arrangement_.tracks[*index].versions.size() >= trackVersionLimit) {
        Logger::warn("[TrackVersion] 轨道版本已达上限 " + std::to_string(trackVersionLimit) + "，打点被拒绝：" +
                     trackID);
        return std::nullopt;
    }
    TrackVersion version(UUID::random(), Date::now(), source, name, captureTrackSnapshot(*index));
    BlockFeedbackRecorder::record(BlockFeedbackRecorder::Action::versioned, trackIsAnnotated(*index));
    notifyMutation(saveLabel);
    assign([&](Arrangement& a) {
        auto& versions = a.tracks[*index].versions;
        // Inserting at the front keeps the newest-first order pruneRollbacks relies on.
        versions.insert(versions.begin(), version);
    });
    keepVersionEditInHistory(arrangement_.tracks[*index].id, [&](std::vector<TrackVersion>& versions) {
        // A copy that already holds this id is skipped, so the version cannot appear twice in it.
        if (std::none_of(versions.begin(), versions.end(), [&](const TrackVersion& v) { return v.id == version.id; }))
            versions.insert(versions.begin(), version);
    });
    stampModified();
    return version;
}

// Puts a version's content in place after backing up the current state as a rollback. The version
// switched to stays in the list, and undo takes back the content, the automation and the new
// rollback together.
bool Arranger::switchTrackVersion(const std::string& trackID, const UUID& versionID) {
    using namespace track_versions_detail;
    const auto index = trackIndex(trackID);
    if (!index) return false;
    const auto version = versionIndexIn(arrangement_.tracks[*index], versionID);
    if (!version) return false;
    // Copied, because the track is overwritten and its list shifted while the target is still
    // needed.
    const TrackVersion target = arrangement_.tracks[*index].versions[*version];
    // The backup has to be captured before the target is applied, or it would hold the target's
    // content.
    TrackVersion backup(UUID::random(), Date::now(), TrackVersion::Source::user,
                        TrackVersion::rollbackNamePrefix + target.displayName(), captureTrackSnapshot(*index));
    recordUndo(switchLabel);
    notifyMutation(switchLabel);
    assign([&](Arrangement& a) { target.snapshot.apply(a.tracks[*index]); });
    assign([&](Arrangement& a) {
        // A version without lanes removes the map entry, so automation of the state being left
        // does not linger.
        if (target.snapshot.automationLanes.empty()) {
            a.automation.erase(trackID);
        } else {
            a.automation[trackID] = target.snapshot.automationLanes;
        }
    });
    // Taken now because backup is moved from below, while pruning still needs its id.
    const UUID backupID = backup.id;
    assign([&](Arrangement& a) {
        auto& versions = a.tracks[*index].versions;
        versions.insert(versions.begin(), std::move(backup));
        // From a list exactly at the limit, the insert makes one too many and the oldest
        // unprotected rollback goes. If there is none, the list stays one over.
        pruneRollbacks(versions, backupID, versionID);
    });
    stampModified();
    return true;
}

bool Arranger::renameTrackVersion(const std::string& trackID, const UUID& versionID, std::string_view name) {
    using namespace track_versions_detail;
    const std::string trimmedName = RecordName::cleaned(name);
    if (trimmedName.empty()) return false;
    const auto index = trackIndex(trackID);
    if (!index) return false;
    const auto version = versionIndexIn(arrangement_.tracks[*index], versionID);
    if (!version) return false;
    // The name is already as asked: success, with no stamp and no pass through history.
    if (arrangement_.tracks[*index].versions[*version].name == trimmedName) return true;
    notifyMutation(renameLabel);
    assign([&](Arrangement& a) { a.tracks[*index].versions[*version].name = trimmedName; });
    keepVersionEditInHistory(arrangement_.tracks[*index].id, [&](std::vector<TrackVersion>& versions) {
        for (TrackVersion& kept : versions)
            if (kept.id == versionID) kept.name = trimmedName;
    });
    stampModified();
    return true;
}

bool Arranger::deleteTrackVersion(const std::string& trackID, const UUID& versionID) {
    using namespace track_versions_detail;
    const auto index = trackIndex(trackID);
    if (!index || !versionIndexIn(arrangement_.tracks[*index], versionID)) return false;
    // Snapshots keep the version, so undoing this step brings it back.
    recordUndo(deleteLabel);
    notifyMutation(deleteLabel);
    assign([&](Arrangement& a) {
        auto& versions = a.tracks[*index].versions;
        versions.erase(
            std::remove_if(versions.begin(), versions.end(), [&](const TrackVersion& v) { return v.id == versionID; }),
            versions.end());
    });
    stampModified();
    return true;
}

}  // namespace qarn
