/*
 * Turns a delete command into a plan by narrowing step by step: track, target, lane, then an
 * optional bar span. Each step needs the result of the one before, and the first that fails
 * returns an error naming what was wrong. Target, lane and bar lookup are borrowed from
 * AutomationWriteService, so deleting addresses lanes by the same rules as drawing. The plan
 * carries the lane's id and the ticks to drop; applying it is left to the caller.
 */
#include "ai/tools/AutomationDeleteService.h"

#include <cmath>
#include <limits>

#include "ai/tools/AICommandValidator.h"
#include "ai/tools/AutomationWriteService.h"
#include "edit/ArrangementQuery.h"
#include "foundation/AIDebug.h"
#include "model/document/AppConstants.h"
#include "model/document/Arrangement.h"
#include "model/mixer/AutomationLane.h"

namespace qarn::AutomationDeleteService {

Result evaluate(const AICommand& command, const Arrangement& arrangement) {
    const std::optional<std::string> trackRef = command.track();
    const std::optional<size_t> trackIndex = trackRef
                                                 ? ArrangementQuery::resolveTrackIndex(*trackRef, arrangement.tracks)
                                                 : std::nullopt;
    if (!trackIndex) return AICommandError("deleteAutomation 找不到轨道「" + trackRef.value_or("?") + "」");
    // An index exists only when a reference was given, so trackRef can be dereferenced from here
    // on.
    const std::string trackID = arrangement.tracks[*trackIndex].id.string();

    const auto target = AutomationWriteService::resolveAutomationTarget(command, *trackIndex, arrangement);
    if (!target)
        return AICommandError(
            "deleteAutomation target 需为 volume/pan/effectParam/effectMix（effectParam 另需 "
            "moduleIndex+paramKey，effectMix 需 moduleIndex）");
    const std::string targetText = command.string("target").value_or("");

    const AutomationLane* lane = AutomationWriteService::existingLane(arrangement, trackID, *target);
    if (!lane) return AICommandError("deleteAutomation 轨道「" + *trackRef + "」没有 " + targetText + " 车道");

    const std::optional<std::string> spanText = command.string("span");
    // Only a missing span means the whole lane. A span that is present but cannot be read is
    // refused further down, so a typing slip does not widen the deletion.
    if (!spanText) {
        const std::string count = std::to_string(lane->points.size());
        AIDebug::log("deleteAutomation：track=" + *trackRef + " target=" + targetText + " 整道删除 " + "点数=" + count);
        return Plan{trackID, lane->id, std::nullopt,
                    "轨道「" + *trackRef + "」" + targetText + " 车道已删除（原 " + count + " 点）"};
    }

    const auto span = AICommandValidator::parseBars(*spanText);
    const std::optional<uint32_t> startTick = span ? AutomationWriteService::barTick(static_cast<double>(span->start),
                                                                                     arrangement.timeSignatures)
                                                   : std::nullopt;
    const std::optional<uint32_t> endTick = span ? AutomationWriteService::barTick(
                                                       static_cast<double>(span->start + span->length),
                                                       arrangement.timeSignatures)
                                                 : std::nullopt;
    // An end past the 32-bit tick range is refused like any other unusable span.
    if (!startTick || !endTick) return AICommandError("deleteAutomation span 格式应为「起-止」小节（如 \"8-16\"）");

    std::set<uint32_t> ticks;
    // Both ends are inclusive: for ticks 3840 to 7680, a point at exactly 7680 goes too.
    // AutomationWriteService can place a shape's last point on its end tick, so the same span also
    // removes that point.
    for (const AutomationPoint& point : lane->points)
        if (point.tick >= *startTick && point.tick <= *endTick) ticks.insert(point.tick);
    if (ticks.empty())
        return AICommandError("轨道「" + *trackRef + "」" + targetText + " 车道 " + *spanText + " 小节内没有自动化点");

    const size_t removed = ticks.size();
    // Points of a lane have distinct ticks once normalised; count what stays, not the difference.
    size_t remaining = 0;
    // If two points share tick 480, the set holds it once but both points go, so subtracting set
    // size from lane size would overstate what stays.
    for (const AutomationPoint& point : lane->points)
        if (!ticks.contains(point.tick)) ++remaining;
    AIDebug::log("deleteAutomation：track=" + *trackRef + " target=" + targetText + " span=" + *spanText + " " + "删 " +
                 std::to_string(removed) + " 点 剩 " + std::to_string(remaining) + " 点");
    return Plan{trackID, lane->id, std::move(ticks),
                "轨道「" + *trackRef + "」" + targetText + " 车道 " + *spanText + " 小节已清空" + "（删 " +
                    std::to_string(removed) + " 点，剩 " + std::to_string(remaining) + " 点）"};
}

}  // namespace qarn::AutomationDeleteService
