/*
 * Converts audit entries to JSON and back, and outcomes to and from their stored words. Writing
 * leaves out optional fields that are unset, and reading takes those same keys as optional, so an
 * entry keeps the difference between a missing value and an empty or zero one. The id and the date
 * are parsed from their stored form, and a malformed id is refused.
 */
#include "agent/protocol/AgentAuditEntry.h"

#include <nlohmann/json.hpp>

namespace qarn {

std::string_view toString(AgentAuditOutcome outcome) {
    switch (outcome) {
        case AgentAuditOutcome::ok: return "ok";
        case AgentAuditOutcome::denied: return "denied";
        case AgentAuditOutcome::failed: return "failed";
    }
    // Reached only by a value outside the enumerators, which is then reported as a failure, not as
    // a success.
    return "failed";
}

std::optional<AgentAuditOutcome> agentAuditOutcomeFromString(std::string_view text) {
    // Matching goes through toString, so the spelling lives in one place. A new outcome has to
    // join this list as well as the switch, or it could be written but not read back. The
    // comparison is exact: "OK" gives nothing.
    for (AgentAuditOutcome outcome : {AgentAuditOutcome::ok, AgentAuditOutcome::denied, AgentAuditOutcome::failed})
        if (toString(outcome) == text) return outcome;
    return std::nullopt;
}

Json AgentAuditEntry::toJson(AgentDateForm dates) const {
    Json json = Json::object();
    json["id"] = id.string();
    json["at"] = agentDateJson(at, dates);
    json["clientID"] = clientID;
    json["clientName"] = clientName;
    json["method"] = method;
    if (object) json["object"] = *object;
    json["outcome"] = std::string(toString(outcome));
    if (errorCode) json["errorCode"] = *errorCode;
    if (detail) json["detail"] = *detail;
    if (durationMilliseconds) json["durationMilliseconds"] = *durationMilliseconds;
    return json;
}

AgentAuditEntry AgentAuditEntry::fromJson(const Json& json, AgentDateForm dates, const std::string& path) {
    return read(JsonReader(json, path), dates);
}

AgentAuditEntry AgentAuditEntry::read(const JsonReader& reader, AgentDateForm dates) {
    AgentAuditEntry entry;
    std::string idText = reader.require<std::string>("id");
    std::optional<UUID> id = UUID::fromString(idText);
    if (!id) reader.fail("id", "not a UUID: \"" + idText + "\"");
    entry.id = *id;
    entry.at = readAgentDate(reader, "at", dates);
    entry.clientID = reader.require<std::string>("clientID");
    entry.clientName = reader.require<std::string>("clientName");
    entry.method = reader.require<std::string>("method");
    entry.object = reader.optional<std::string>("object");
    entry.outcome = reader.requireEnum<AgentAuditOutcome>("outcome", agentAuditOutcomeFromString);
    entry.errorCode = reader.optional<int64_t>("errorCode");
    entry.detail = reader.optional<std::string>("detail");
    entry.durationMilliseconds = reader.optional<int64_t>("durationMilliseconds");
    return entry;
}

}  // namespace qarn
