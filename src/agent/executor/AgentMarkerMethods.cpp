#include <algorithm>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "foundation/L10n.h"
#include "model/document/AppConstants.h"
#include "model/document/RecordName.h"
#include "model/document/SectionMarker.h"
#include "platform/Unicode.h"

namespace qarn {

namespace agent_marker_detail {

using Value = AgentJSONValue;

constexpr size_t maxMarkerNameCharacters = 60;

Value markerPayload(const TimelineMarker& marker, const Arrangement& arrangement) {
    const std::string id = marker.id.string();
    return Value::object({{"id", Value::string(id)},
                          {"marker_id", Value::string(id)},
                          {"name", Value::string(marker.name)},
                          {"tick", Value::number(marker.tick)},
                          {"bar", Value::number(AppConstants::tickToBar(marker.tick, arrangement.timeSignatures))}});
}

const TimelineMarker* findMarker(const Arrangement& arrangement, std::string_view id) {
    const auto found = std::find_if(arrangement.markers.begin(), arrangement.markers.end(),
                                    [&](const TimelineMarker& m) { return m.id.string() == id; });
    return found == arrangement.markers.end() ? nullptr : &*found;
}

std::string checkedMarkerName(const std::string& given) {
    std::string name = RecordName::withoutControls(given);
    if (name.empty()) throw AgentAPIError::invalidParams("'name' must not be empty.", "name");
    if (unicode::characterCount(name) > maxMarkerNameCharacters)
        throw AgentAPIError::invalidParams("'name' must be at most 60 characters.", "name");
    return name;
}

// Exactly one step recorded; a push at the stack's limit keeps the depth but still counts.
bool recordedOneStep(const Arranger& arranger, uint64_t pushesBefore) {
    return arranger.undoPushCount() == pushesBefore + 1;
}

}  // namespace agent_marker_detail

AgentCommandExecutor::Outcome AgentCommandExecutor::listMarkers() const {
    using Value = AgentJSONValue;
    const Arrangement& arrangement = arranger_->arrangement();
    Value::Array markers;
    for (const auto& marker : arrangement.markers)
        markers.push_back(agent_marker_detail::markerPayload(marker, arrangement));
    return {Value::object({{"total", Value::int_(static_cast<int64_t>(arrangement.markers.size()))},
                           {"markers", Value::array(std::move(markers))}}),
            std::nullopt};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::addMarker(const AgentParams& params) {
    namespace d = agent_marker_detail;
    const auto tick = aliasDouble(params, {"tick"});
    const auto bar = aliasDouble(params, {"bar"});
    if (tick && bar) throw AgentAPIError::invalidParams("Pass either 'tick' or 'bar', not both.", "tick");
    const Arrangement before = arranger_->arrangement();
    double position = 0;
    if (tick) {
        if (!(*tick >= 0)) throw AgentAPIError::invalidParams("'tick' must be >= 0.", "tick");
        checkPositionTick(*tick, before.timeSignatures, "tick");
        position = *tick;
    } else if (bar) {
        if (!(*bar >= 0)) throw AgentAPIError::invalidParams("'bar' must be >= 0.", "bar");
        checkPositionBar(*bar, "bar");
        position = AppConstants::barToTick(*bar, before.timeSignatures);
    } else {
        position = currentPlayheadTick();
    }
    std::string name;
    if (params.member("name")) {
        name = d::checkedMarkerName(params.string("name"));
    } else {
        name = L10n::shared().t("ruler.markerDefaultName") + " " + std::to_string(before.markers.size() + 1);
    }
    const uint64_t pushes = arranger_->undoPushCount();
    arranger_->addTimelineMarker(position, name);
    const Arrangement& after = arranger_->arrangement();
    const TimelineMarker* added = nullptr;
    for (const auto& marker : after.markers)
        if (marker.tick == position) added = &marker;
    if (!added || !d::recordedOneStep(*arranger_, pushes)) throw AgentAPIError::appState("Marker was not added.");
    return {d::markerPayload(*added, after), "marker:" + added->id.string()};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::renameMarker(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_marker_detail;
    const std::string id = params.string("marker");
    const TimelineMarker* found = d::findMarker(arranger_->arrangement(), id);
    if (!found) throw AgentAPIError::notFound("Unknown marker id '" + id + "'.");
    const TimelineMarker original = *found;
    const std::string name = d::checkedMarkerName(params.string("name"));
    arranger_->renameTimelineMarker(id, name);
    const TimelineMarker* now = d::findMarker(arranger_->arrangement(), id);
    const TimelineMarker& shown = now ? *now : original;
    return {Value::object({{"id", Value::string(id)},
                           {"marker_id", Value::string(id)},
                           {"name", Value::string(shown.name)},
                           {"tick", Value::number(shown.tick)}}),
            "marker:" + id};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::deleteMarker(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_marker_detail;
    const std::string id = params.string("marker");
    if (!d::findMarker(arranger_->arrangement(), id)) throw AgentAPIError::notFound("Unknown marker id '" + id + "'.");
    const uint64_t pushes = arranger_->undoPushCount();
    arranger_->removeTimelineMarker(id);
    if (d::findMarker(arranger_->arrangement(), id) || !d::recordedOneStep(*arranger_, pushes))
        throw AgentAPIError::appState("Marker was not removed.");
    return {Value::object({{"id", Value::string(id)},
                           {"marker_id", Value::string(id)},
                           {"deleted", Value::bool_(true)},
                           {"remaining", Value::int_(static_cast<int64_t>(arranger_->arrangement().markers.size()))}}),
            "marker:" + id};
}

}  // namespace qarn
