#include "agent/protocol/AgentSetupRecord.h"

#include <nlohmann/json.hpp>

namespace qarn {

std::vector<std::string> AgentSetupRecord::allConfigPaths() const {
    std::vector<std::string> paths;
    if (configPath) paths.push_back(*configPath);
    if (extraConfigPaths) paths.insert(paths.end(), extraConfigPaths->begin(), extraConfigPaths->end());
    return paths;
}

Json AgentSetupRecord::toJson(AgentDateForm dates) const {
    Json json = Json::object();
    json["adapterID"] = adapterID;
    json["method"] = method;
    json["tokenFilePath"] = tokenFilePath;
    if (configPath) json["configPath"] = *configPath;
    if (extraConfigPaths) json["extraConfigPaths"] = *extraConfigPaths;
    json["connectedAt"] = agentDateJson(connectedAt, dates);
    return json;
}

AgentSetupRecord AgentSetupRecord::fromJson(const Json& json, AgentDateForm dates, const std::string& path) {
    return read(JsonReader(json, path), dates);
}

AgentSetupRecord AgentSetupRecord::read(const JsonReader& reader, AgentDateForm dates) {
    AgentSetupRecord record;
    record.adapterID = reader.require<std::string>("adapterID");
    record.method = reader.require<std::string>("method");
    record.tokenFilePath = reader.require<std::string>("tokenFilePath");
    record.configPath = reader.optional<std::string>("configPath");
    if (reader.has("extraConfigPaths")) record.extraConfigPaths = reader.list<std::string>("extraConfigPaths", true);
    record.connectedAt = readAgentDate(reader, "connectedAt", dates);
    return record;
}

}  // namespace qarn
