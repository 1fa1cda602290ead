/*
 * Links tracks into groups by giving them a common group ID; there is no separate group record, so
 * membership is found by scanning the tracks. Grouping and ungrouping record one undo step, change
 * every affected track, then stamp and notify once, and both return the number of tracks changed.
 */
#include <set>
#include <string>

#include "arranger/Arranger.h"

namespace qarn {

namespace track_groups_detail {

constexpr const char* groupLabel = "groupTracks(ids:)";
constexpr const char* ungroupLabel = "ungroupTrack(id:)";

}  // namespace track_groups_detail

int64_t Arranger::groupTracks(const std::vector<std::string>& ids) {
    using namespace track_groups_detail;
    if (ids.size() < 2) return 0;
    // Existing groups are absorbed whole: if A is grouped with C, grouping A and B puts all three
    // in the new group and returns 3. The set keeps a track from being counted twice.
    std::set<std::string> members;
    for (const auto& id : ids) {
        members.insert(id);
        for (auto& member : groupMemberIDs(id)) members.insert(std::move(member));
    }
    recordUndo(groupLabel);
    const UUID group = UUID::random();
    int64_t changed = 0;
    for (const auto& id : members) {
        const auto index = trackIndex(id);
        // An unknown ID gets this far because groupMemberIDs returns it unchanged; it is skipped
        // and not counted.
        if (!index) continue;
        assign([&](Arrangement& a) { a.tracks[*index].groupID = group; });
        ++changed;
    }
    stampModified();
    notifyMutation(groupLabel);
    return changed;
}

std::vector<std::string> Arranger::groupMemberIDs(const std::string& trackID) const {
    const auto index = trackIndex(trackID);
    // An ungrouped track counts as a group of one.
    if (!index || !arrangement_.tracks[*index].groupID) return {trackID};
    const UUID group = *arrangement_.tracks[*index].groupID;
    std::vector<std::string> members;
    for (const auto& track : arrangement_.tracks) {
        if (track.groupID == group) members.push_back(track.id.string());
    }
    return members;
}

int64_t Arranger::ungroupTrack(const std::string& trackID) {
    using namespace track_groups_detail;
    const auto index = trackIndex(trackID);
    if (!index || !arrangement_.tracks[*index].groupID) return 0;
    // Copied because the loop below clears the field that it comes from.
    const UUID group = *arrangement_.tracks[*index].groupID;
    recordUndo(ungroupLabel);
    int64_t changed = 0;
    const size_t count = arrangement_.tracks.size();
    for (size_t i = 0; i < count; ++i) {
        if (arrangement_.tracks[i].groupID != group) continue;
        assign([&](Arrangement& a) { a.tracks[i].groupID = std::nullopt; });
        ++changed;
    }
    stampModified();
    notifyMutation(ungroupLabel);
    return changed;
}

int64_t Arranger::groupHue(const UUID& groupID) {
    uint64_t hash = 5381;
    // Unsigned arithmetic wraps on overflow, so the hash stays well defined and the hue falls in 0
    // to 359. For the single letter "A" it would be 5381 * 33 + 65 = 177638, which gives 158.
    for (unsigned char byte : groupID.string()) hash = hash * 33 + byte;
    return static_cast<int64_t>(hash % 360);
}

}  // namespace qarn
