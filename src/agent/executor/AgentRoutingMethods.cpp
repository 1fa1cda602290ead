/*
 * Runs the agent's commands that route tracks to buses, add and remove buses, and set or drop
 * sends. Tracks are given by id and buses by name or id; both are resolved against the current
 * arrangement before the arranger is asked to change it. Replies then read names and counts back
 * from the arrangement. Where a reply tells whether something changed, the old value is read
 * before the edit, since the arranger's own result only says whether the edit was accepted.
 */
#include <algorithm>
#include <cmath>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentExecutorSupport.h"
#include "arranger/Arranger.h"
#include "platform/Unicode.h"

namespace qarn {

namespace agent_routing_detail {

// Gives an unknown track its own not-found error, so that a later refusal by the arranger can be
// reported as a different failure.
void requireRoutingTrack(const Arranger& arranger, const std::string& id) {
    if (!AgentCommandExecutor::trackExists(id, arranger.arrangement()))
        throw AgentAPIError::notFound("Unknown track id '" + id + "'.");
}

// The bus named by `bus`: its exact id first, else its unique name (any letter case).
std::string resolveBus(const AgentParams& params, const Arranger& arranger) {
    // Blanks around the text are dropped before both lookups. The id is tried first, so a bus
    // whose name equals another bus's id cannot shadow that other bus. Either way the caller gets
    // an id, which the later calls need.
    const std::string trimmed = unicode::trimmed(params.string("bus"));
    if (const auto index = arranger.busesIndex(trimmed)) return arranger.arrangement().buses[*index].id.string();
    if (auto id = arranger.busID(trimmed)) return *id;
    throw AgentAPIError::notFound("Unknown bus '" + trimmed + "' (pass the unique bus name).");
}

// Gives an empty string when no bus has the id, so a bus's name has to be read before the bus is
// removed.
std::string storedBusName(const Arranger& arranger, std::string_view busID) {
    const auto index = arranger.busesIndex(busID);
    return index ? arranger.arrangement().buses[*index].name : std::string();
}

int64_t busCount(const Arranger& arranger) { return static_cast<int64_t>(arranger.arrangement().buses.size()); }

}  // namespace agent_routing_detail

AgentCommandExecutor::Outcome AgentCommandExecutor::setTrackOutput(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_routing_detail;
    const std::string track = params.string("track");
    const std::string output = params.string("output");
    d::requireRoutingTrack(*arranger_, track);
    std::optional<std::string> busID;
    // The word master, in any letter case, is tested before the bus names and leaves busID unset,
    // which stands for the master output. Any other text goes to the name lookup.
    if (unicode::lowercased(output) != "master") {
        busID = arranger_->busID(output);
        if (!busID) throw AgentAPIError::notFound("Unknown bus name '" + output + "'.");
    }
    // Read before the edit, for the changed flag below. Two unset values compare equal, so sending
    // a track to the master when it already goes there reports changed as false.
    const auto previous = arranger_->trackOutputBusID(track);
    if (!arranger_->setTrackOutputBus(track, busID))
        throw AgentAPIError::invalidParams("Cannot route track '" + track + "'.", "track");
    return {Value::object({{"id", Value::string(track)},
                           {"track_id", Value::string(track)},
                           {"output", Value::string(busID ? d::storedBusName(*arranger_, *busID) : "master")},
                           {"bus_id", busID ? Value::string(*busID) : Value::null()},
                           {"changed", Value::bool_(previous != busID)}}),
            "track:" + track};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::addBus(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_routing_detail;
    const std::string name = params.name("name");
    const auto id = arranger_->addBus(name);
    // An empty result is reported to the agent as a name that is already taken.
    if (!id)
        throw AgentAPIError::invalidParams(
            "Bus name '" + name + "' already exists (names are unique, case-insensitive).", "name");
    // Counted after the add. The index in the reply rests on the new bus being the last in the
    // list: with three buses now, it is 2.
    const int64_t count = d::busCount(*arranger_);
    return {Value::object({{"bus_id", Value::string(id->string())},
                           {"name", Value::string(name)},
                           {"index", Value::int_(count - 1)},
                           {"bus_count", Value::int_(count)}}),
            "bus:" + id->string()};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::removeBus(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_routing_detail;
    const std::string busID = d::resolveBus(params, *arranger_);
    // Has to be read while the bus still exists: both the error below and the reply after the
    // removal show this name.
    const std::string name = d::storedBusName(*arranger_, busID);
    const auto users = arranger_->trackNamesReferencing(busID);
    // A bus in use is refused, not detached from its tracks. The error carries the reason
    // bus_in_use and the track names as data, so the agent can clear those routes and try again
    // without reading the message text.
    if (!users.empty()) {
        throw AgentAPIError(
            AgentAPIErrorCode::invalidParams,
            "Bus '" + name + "' is still routed by " + agent_executor_detail::commaJoined(users) +
                " — clear those routes first.",
            Value::object({{"reason", Value::string("bus_in_use")}, {"tracks", Value::strings(users)}}));
    }
    if (!arranger_->removeBus(busID)) throw AgentAPIError::notFound("Unknown bus '" + busID + "'.");
    return {Value::object({{"bus_id", Value::string(busID)},
                           {"name", Value::string(name)},
                           {"removed", Value::bool_(true)},
                           {"bus_count", Value::int_(d::busCount(*arranger_))}}),
            "bus:" + busID};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::setSend(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_routing_detail;
    const std::string track = params.string("track");
    d::requireRoutingTrack(*arranger_, track);
    const std::string busID = d::resolveBus(params, *arranger_);
    const auto level = aliasDouble(params, {"level"});
    if (!level) throw AgentAPIError::invalidParams("Missing required number parameter 'level'.", "level");
    // Compared and reported as the 32-bit value the send stores.
    const float amount = std::isnan(*level) ? -120.0f : static_cast<float>(std::clamp(*level, -120.0, 6.0));
    // Stays unset when the track has no send to this bus. An unset optional differs from every
    // number, so a new send reports changed as true, even at -120. It has to be read before
    // setTrackSend, which replaces the old amount.
    std::optional<float> before;
    for (const auto& send : arranger_->trackSends(track)) {
        if (send.busID == busID) {
            before = send.amountDb;
            break;
        }
    }
    if (!arranger_->setTrackSend(track, busID, amount))
        throw AgentAPIError::invalidParams("Cannot set send on track '" + track + "'.", "track");
    return {Value::object({{"id", Value::string(track)},
                           {"track_id", Value::string(track)},
                           {"bus", Value::string(d::storedBusName(*arranger_, busID))},
                           {"bus_id", Value::string(busID)},
                           {"level_db", Value::number(rounded4(amount))},
                           {"changed", Value::bool_(before != amount)}}),
            "track:" + track};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::removeSend(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_routing_detail;
    const std::string track = params.string("track");
    d::requireRoutingTrack(*arranger_, track);
    const std::string busID = d::resolveBus(params, *arranger_);
    if (!arranger_->removeTrackSend(track, busID)) {
        // The message repeats the bus as the agent wrote it, which is easier to recognize than the
        // resolved id; the id stands in when there is no such text.
        const Value* given = params.member("bus");
        const std::string shown = given && given->stringValue() ? *given->stringValue() : busID;
        throw AgentAPIError::notFound("Track '" + track + "' has no send to bus '" + shown + "'.");
    }
    // The bus itself remains after its send is gone, so its stored name can still be looked up
    // here.
    return {Value::object({{"id", Value::string(track)},
                           {"track_id", Value::string(track)},
                           {"bus", Value::string(d::storedBusName(*arranger_, busID))},
                           {"bus_id", Value::string(busID)},
                           {"removed", Value::bool_(true)}}),
            "track:" + track};
}

}  // namespace qarn
