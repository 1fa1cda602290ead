/*
 * Turns the agent access settings into JSON and back, and finds a client by its id. Writing and
 * reading mirror each other key by key: nested clients, inbox settings and stranded token files
 * each handle their own object. The date form is passed down to the clients, the one part here
 * that takes it, so a document has to be read with the form it was written with.
 */
#include "agent/protocol/AgentAccessSettings.h"

#include <nlohmann/json.hpp>

namespace qarn {

const AgentAccessSettings& AgentAccessSettings::defaults() {
    // The values follow the order in which the header declares the members. The two flags around
    // the default client are both bool, so swapping them would still compile.
    static const AgentAccessSettings value{true, {}, AgentInboxSettings::defaults(), false, std::nullopt, false, {}};
    return value;
}

const AgentClient* AgentAccessSettings::client(std::string_view id) const {
    for (const AgentClient& candidate : clients)
        if (candidate.id == id) return &candidate;
    return nullptr;
}

AgentClient* AgentAccessSettings::client(std::string_view id) {
    // Dropping const is valid because this overload runs on a non-const object. The pointer leads
    // into `clients`, so adding or removing a client can leave it dangling.
    return const_cast<AgentClient*>(static_cast<const AgentAccessSettings&>(*this).client(id));
}

Json AgentAccessSettings::toJson(AgentDateForm dates) const {
    Json clientList = Json::array();
    for (const AgentClient& c : clients) clientList.push_back(c.toJson(dates));
    Json json = Json::object();
    json["enabled"] = enabled;
    json["clients"] = std::move(clientList);
    json["inbox"] = inbox.toJson();
    json["autoProvisioned"] = autoProvisioned;
    // Left out when unset rather than written as null; reading takes a missing key as no default
    // client.
    if (defaultClientID) json["defaultClientID"] = *defaultClientID;
    json["requireToken"] = requireToken;
    if (!strandedTokenFiles.empty()) {
        Json list = Json::array();
        for (const auto& stranded : strandedTokenFiles) list.push_back(stranded.toJson());
        json["strandedTokenFiles"] = std::move(list);
    }
    return json;
}

AgentAccessSettings AgentAccessSettings::fromJson(const Json& json, AgentDateForm dates, const std::string& path) {
    return read(JsonReader(json, path), dates);
}

AgentAccessSettings AgentAccessSettings::read(const JsonReader& reader, AgentDateForm dates) {
    AgentAccessSettings settings;
    settings.enabled = reader.get<bool>("enabled", true);
    settings.clients = reader.objects("clients", [&](const JsonReader& r) { return AgentClient::read(r, dates); });
    settings.inbox = reader.object("inbox", AgentInboxSettings::defaults(),
                                   [](const JsonReader& r) { return AgentInboxSettings::read(r); });
    settings.autoProvisioned = reader.get<bool>("autoProvisioned", false);
    settings.defaultClientID = reader.optional<std::string>("defaultClientID");
    settings.requireToken = reader.get<bool>("requireToken", false);
    settings.strandedTokenFiles = reader.objects("strandedTokenFiles",
                                                 [](const JsonReader& r) { return AgentStrandedTokenFile::read(r); });
    return settings;
}

Json AgentStrandedTokenFile::toJson() const {
    Json json = Json::object();
    json["path"] = path;
    json["adapterID"] = adapterID;
    return json;
}

AgentStrandedTokenFile AgentStrandedTokenFile::read(const JsonReader& reader) {
    // Both keys are required, unlike the top-level settings, which fall back to defaults.
    return {reader.require<std::string>("path"), reader.require<std::string>("adapterID")};
}

}  // namespace qarn
