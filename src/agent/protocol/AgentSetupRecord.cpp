/*
 * Turns the record of one client connection, with its receipts for edited configuration files,
 * into JSON and back. toJson and read mirror each other member by member: an optional member
 * without a value is left out on writing, so that it can come back as none. fromJson only wraps
 * the value in a JsonReader and hands over to read. The caller picks the date form of connectedAt
 * in both directions.
 */
#include "agent/protocol/AgentSetupRecord.h"

#include <nlohmann/json.hpp>

namespace qarn {

std::vector<std::string> AgentSetupRecord::allConfigPaths() const {
    std::vector<std::string> paths;
    if (configPath) paths.push_back(*configPath);
    // An absent and an empty extra list give the same result here, though the record keeps them
    // apart.
    if (extraConfigPaths) paths.insert(paths.end(), extraConfigPaths->begin(), extraConfigPaths->end());
    return paths;
}

// Compares the path text exactly as stored; the first match wins, and nullptr means none. The
// pointer leads into receipts, so it holds only until that list changes.
const AgentSetupRecord::FileReceipt* AgentSetupRecord::receipt(const std::string& path) const {
    for (const auto& receipt : receipts)
        if (receipt.path == path) return &receipt;
    return nullptr;
}

Json AgentSetupRecord::FileReceipt::toJson() const {
    Json json = Json::object();
    json["path"] = path;
    json["alreadyPresent"] = alreadyPresent;
    json["createdFile"] = createdFile;
    // Written only when set, so that a count of 0 stays distinct from none.
    if (replacedEntry) json["replacedEntry"] = *replacedEntry;
    if (createdContainers) json["createdContainers"] = *createdContainers;
    if (separatorLineFeeds) json["separatorLineFeeds"] = *separatorLineFeeds;
    return json;
}

AgentSetupRecord::FileReceipt AgentSetupRecord::FileReceipt::read(const JsonReader& reader) {
    FileReceipt receipt;
    receipt.path = reader.require<std::string>("path");
    // Only the path is required; a missing flag reads as false.
    receipt.alreadyPresent = reader.get<bool>("alreadyPresent", false);
    receipt.createdFile = reader.get<bool>("createdFile", false);
    receipt.replacedEntry = reader.optional<std::string>("replacedEntry");
    receipt.createdContainers = reader.optional<std::uint64_t>("createdContainers");
    receipt.separatorLineFeeds = reader.optional<std::uint64_t>("separatorLineFeeds");
    return receipt;
}

Json AgentSetupRecord::toJson(AgentDateForm dates) const {
    Json json = Json::object();
    json["adapterID"] = adapterID;
    json["method"] = method;
    json["tokenFilePath"] = tokenFilePath;
    if (configPath) json["configPath"] = *configPath;
    if (extraConfigPaths) json["extraConfigPaths"] = *extraConfigPaths;
    json["connectedAt"] = agentDateJson(connectedAt, dates);
    if (!receipts.empty()) {
        Json list = Json::array();
        for (const auto& receipt : receipts) list.push_back(receipt.toJson());
        json["receipts"] = std::move(list);
    }
    if (cliRegistered) json["cliRegistered"] = *cliRegistered;
    if (cliScope) json["cliScope"] = *cliScope;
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
    // Asking has() first keeps a missing member as none, while an empty array becomes an empty
    // list.
    if (reader.has("extraConfigPaths")) record.extraConfigPaths = reader.list<std::string>("extraConfigPaths", true);
    record.connectedAt = readAgentDate(reader, "connectedAt", dates);
    record.receipts = reader.objects("receipts", [](const JsonReader& r) { return FileReceipt::read(r); });
    record.cliRegistered = reader.optional<bool>("cliRegistered");
    record.cliScope = reader.optional<std::string>("cliScope");
    return record;
}

}  // namespace qarn
