/*
 * Edits automation lanes, which the arrangement keeps as one list for each owner id. The editing
 * methods take a copy of that list from lanesOf, change the copy and hand it to
 * writeAutomationLanes, which replaces the stored list, notifies and stamps. Because only the copy
 * changes, a method can still back out until that write, and an undo snapshot is in time as long
 * as it comes before it. Requests that would change nothing return before the snapshot, so they
 * add no empty undo step.
 */
#include <algorithm>
#include <utility>

#include "arranger/Arranger.h"

namespace qarn {

namespace arranger_automation_detail {

std::vector<AutomationLane> lanesOf(const Arrangement& arrangement, const std::string& owner) {
    // Uses find so that asking about an owner without lanes gives an empty list and creates no
    // entry for it.
    auto found = arrangement.automation.find(owner);
    return found == arrangement.automation.end() ? std::vector<AutomationLane>{} : found->second;
}

std::optional<size_t> laneIndex(const std::vector<AutomationLane>& lanes, const UUID& laneID) {
    for (size_t i = 0; i < lanes.size(); ++i) {
        if (lanes[i].id == laneID) return i;
    }
    return std::nullopt;
}

// Gives the first lane in list order when several share the target.
std::optional<size_t> laneIndex(const std::vector<AutomationLane>& lanes, const AutomationTarget& target) {
    for (size_t i = 0; i < lanes.size(); ++i) {
        if (lanes[i].target == target) return i;
    }
    return std::nullopt;
}

AutomationLane newLane(const AutomationTarget& target, std::vector<AutomationPoint> points) {
    // The lane's id is the one a newly built AutomationLane brings; addLane and
    // upsertAutomationPoints report it to the caller.
    AutomationLane lane;
    lane.target = target;
    lane.points = std::move(points);
    return lane;
}

}  // namespace arranger_automation_detail

void Arranger::writeAutomationLanes(const std::string& trackID, std::vector<AutomationLane> lanes,
                                    const std::string& label) {
    assign([&](Arrangement& a) {
        // An owner without lanes has no entry at all, so removing its last lane also removes its
        // key.
        if (lanes.empty()) {
            a.automation.erase(trackID);
        } else {
            a.automation[trackID] = std::move(lanes);
        }
    });
    notifyMutation(label);
    stampModified();
}

// Replaces all points of the target's lane instead of merging into them, and creates the lane if
// there is none, even for an empty list of points. Returns the lane's id in every case.
std::optional<UUID> Arranger::upsertAutomationPoints(const std::string& trackID, const AutomationTarget& target,
                                                     const std::vector<AutomationPoint>& points) {
    // Normalized first, so the comparison below sets the new points against stored ones in the
    // same form.
    auto normalized = AutomationLane::normalized(points, target.valueDomain());
    auto lanes = arranger_automation_detail::lanesOf(arrangement_, trackID);
    if (auto index = arranger_automation_detail::laneIndex(lanes, target)) {
        if (lanes[*index].points == normalized) return lanes[*index].id;
        // Each branch takes its own snapshot, since one placed before the look-up would also be
        // taken when the points are unchanged.
        pushUndoSnapshot();
        lanes[*index].points = std::move(normalized);
    } else {
        pushUndoSnapshot();
        lanes.push_back(arranger_automation_detail::newLane(target, std::move(normalized)));
    }
    // Searched again because the lane may just have been added, and read now because the list is
    // moved away on the next line.
    const UUID written = lanes[*arranger_automation_detail::laneIndex(lanes, target)].id;
    writeAutomationLanes(trackID, std::move(lanes), "upsertAutomationPoints(trackID:target:points:)");
    return written;
}

void Arranger::deleteLanePoints(const std::string& trackID, const UUID& laneID, const std::set<uint32_t>& ticks) {
    if (ticks.empty()) return;
    auto lanes = arranger_automation_detail::lanesOf(arrangement_, trackID);
    const auto index = arranger_automation_detail::laneIndex(lanes, laneID);
    if (!index) return;
    auto& points = lanes[*index].points;
    const auto kept = std::remove_if(points.begin(), points.end(),
                                     [&](const AutomationPoint& p) { return ticks.count(p.tick) > 0; });
    // Nothing matched, so the copy is dropped. For points at 0, 480 and 960 with ticks 480 and
    // 500, the point at 480 goes and 500 is ignored.
    if (kept == points.end()) return;
    points.erase(kept, points.end());
    pushUndoSnapshot();
    writeAutomationLanes(trackID, std::move(lanes), "deleteLanePoints(trackID:laneID:ticks:)");
}

void Arranger::removeLane(const std::string& trackID, const UUID& laneID) {
    auto lanes = arranger_automation_detail::lanesOf(arrangement_, trackID);
    const auto index = arranger_automation_detail::laneIndex(lanes, laneID);
    if (!index) return;
    pushUndoSnapshot();
    // Has to follow the index check: the position comes from this same copy and is good for one
    // erase.
    lanes.erase(lanes.begin() + static_cast<std::ptrdiff_t>(*index));
    writeAutomationLanes(trackID, std::move(lanes), "removeLane(trackID:laneID:)");
}

void Arranger::clearLane(const std::string& trackID, const UUID& laneID) {
    auto lanes = arranger_automation_detail::lanesOf(arrangement_, trackID);
    const auto index = arranger_automation_detail::laneIndex(lanes, laneID);
    if (!index || lanes[*index].points.empty()) return;
    pushUndoSnapshot();
    // The lane itself stays, with its id, target and mute state, so later edits can still find it.
    lanes[*index].points.clear();
    writeAutomationLanes(trackID, std::move(lanes), "clearLane(trackID:laneID:)");
}

std::optional<UUID> Arranger::addLane(const std::string& trackID, const AutomationTarget& target) {
    auto lanes = arranger_automation_detail::lanesOf(arrangement_, trackID);
    // No result means that the target already has a lane; upsertAutomationPoints would return that
    // lane's id instead.
    if (arranger_automation_detail::laneIndex(lanes, target)) return std::nullopt;
    auto lane = arranger_automation_detail::newLane(target, {});
    // Read before the lane is moved into the list.
    const UUID id = lane.id;
    pushUndoSnapshot();
    lanes.push_back(std::move(lane));
    writeAutomationLanes(trackID, std::move(lanes), "addLane(trackID:target:)");
    return id;
}

void Arranger::setLaneTarget(const std::string& trackID, const UUID& laneID, const AutomationTarget& target) {
    auto lanes = arranger_automation_detail::lanesOf(arrangement_, trackID);
    const auto index = arranger_automation_detail::laneIndex(lanes, laneID);
    if (!index || lanes[*index].target == target) return;
    pushUndoSnapshot();
    auto& lane = lanes[*index];
    lane.target = target;
    // Values of another domain would drive the new target outside its range (a pan lane's 0...1
    // is fine as decibels, but -6 dB is no pan position).
    const auto domain = target.valueDomain();
    // Only values change; each point keeps its tick. Going to a 0...1 target, -6 becomes 0 while
    // 0.5 stays.
    for (auto& point : lane.points) point.value = clamp(domain, point.value);
    writeAutomationLanes(trackID, std::move(lanes), "setLaneTarget(trackID:laneID:target:)");
}

void Arranger::setLaneMuted(const std::string& trackID, const UUID& laneID, bool muted) {
    auto lanes = arranger_automation_detail::lanesOf(arrangement_, trackID);
    const auto index = arranger_automation_detail::laneIndex(lanes, laneID);
    if (!index || lanes[*index].isMuted == muted) return;
    // Muting takes no undo snapshot, unlike the other lane edits here, but it still notifies and
    // stamps through the write.
    lanes[*index].isMuted = muted;
    writeAutomationLanes(trackID, std::move(lanes), "setLaneMuted(trackID:laneID:muted:)");
}

}  // namespace qarn
