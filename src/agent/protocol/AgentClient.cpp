/*
 * Checks a client's scopes and converts the client to and from JSON. Reading is strict about
 * identity, scopes, the destructive flag, the creation date and the token hint, while last
 * activity, setup and the enabled flag may be missing. The date form given by the caller also
 * reaches the nested setup record.
 */
#include "agent/protocol/AgentClient.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace qarn {

bool AgentClient::hasScope(AgentAPIScope scope) const {
    // Looks at the list alone: a suspended client still reports its scopes, so `isEnabled` has to
    // be checked separately.
    return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

Json AgentClient::toJson(AgentDateForm dates) const {
    Json scopeNames = Json::array();
    for (AgentAPIScope scope : scopes) scopeNames.push_back(std::string(toString(scope)));
    Json json = Json::object();
    json["id"] = id;
    json["name"] = name;
    json["scopes"] = std::move(scopeNames);
    json["allowsDestructive"] = allowsDestructive;
    json["createdAt"] = agentDateJson(createdAt, dates);
    if (lastActiveAt) json["lastActiveAt"] = agentDateJson(*lastActiveAt, dates);
    json["tokenHint"] = tokenHint;
    if (setup) json["setup"] = setup->toJson(dates);
    json["isEnabled"] = isEnabled;
    return json;
}

AgentClient AgentClient::fromJson(const Json& json, AgentDateForm dates, const std::string& path) {
    return read(JsonReader(json, path), dates);
}

AgentClient AgentClient::read(const JsonReader& reader, AgentDateForm dates) {
    AgentClient client;
    client.id = reader.require<std::string>("id");
    client.name = reader.require<std::string>("name");
    client.scopes = reader.listOf(
        "scopes",
        [](const Json& item, const std::string& path) {
            std::string name = json::as<std::string>(item, path);
            std::optional<AgentAPIScope> scope = agentAPIScopeFromString(name);
            // One unknown name fails the read with that element's path, instead of dropping the
            // scope and loading a client whose rights differ from the stored ones.
            if (!scope) throw JsonError(path, "unknown scope \"" + name + "\"");
            return *scope;
        },
        true);
    client.allowsDestructive = reader.require<bool>("allowsDestructive");
    client.createdAt = readAgentDate(reader, "createdAt", dates);
    client.lastActiveAt = readOptionalAgentDate(reader, "lastActiveAt", dates);
    client.tokenHint = reader.require<std::string>("tokenHint");
    client.setup = reader.optionalObject("setup",
                                         [&](const JsonReader& r) { return AgentSetupRecord::read(r, dates); });
    // A record without this key counts as enabled; suspension has to be stored explicitly.
    client.isEnabled = reader.get<bool>("isEnabled", true);
    return client;
}

}  // namespace qarn
