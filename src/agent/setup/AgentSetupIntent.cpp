/*
 * Turns a setup intent into a JSON file and back, and finds or removes such files in a folder.
 * save writes the output of toJson under a name built from the direction and the adapter id, so a
 * later save for the same two replaces the earlier record. pending goes the other way: it picks
 * files by that naming, passes each through fromJson and returns the path that discard needs. The
 * keys in toJson and fromJson have to stay in step, and so do the names built by path and matched
 * by pending.
 */
#include "agent/setup/AgentSetupIntent.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/Files.h"

namespace qarn {

namespace {

constexpr std::string_view intentPrefix = "connecting-";
constexpr std::string_view disconnectingPrefix = "disconnecting-";
constexpr std::string_view intentSuffix = ".json";
// A record of a few paths and receipts; anything larger is not one of ours.
constexpr std::uint64_t intentMaxBytes = 1 << 20;

}  // namespace

Json AgentSetupIntent::toJson() const {
    Json json = Json::object();
    json["adapterID"] = adapterID;
    // Left out when false, since fromJson reads a missing flag as false. mayRegister is written
    // either way, because there a missing key reads as true: such a record counts as one that may
    // have registered the server.
    if (disconnecting) json["disconnecting"] = true;
    if (disconnected) json["disconnected"] = true;
    json["tokenFilePath"] = tokenFilePath;
    if (tokenHash) json["tokenHash"] = *tokenHash;
    json["configPaths"] = configPaths;
    json["mayRegister"] = mayRegister;
    json["clientName"] = clientName;
    json["clientsBefore"] = clientsBefore;
    if (clientID) json["clientID"] = *clientID;
    if (previous) json["previous"] = previous->toJson();
    // An empty list is still written as [], which keeps "written, with no receipts" apart from
    // "not there yet", where the key is missing.
    if (receipts) {
        Json list = Json::array();
        for (const auto& receipt : *receipts) list.push_back(receipt.toJson());
        json["receipts"] = std::move(list);
    }
    if (cliRegistered) json["cliRegistered"] = *cliRegistered;
    if (finalRecord) json["finalRecord"] = finalRecord->toJson();
    return json;
}

AgentSetupIntent AgentSetupIntent::fromJson(const Json& json) {
    const JsonReader reader(json);
    AgentSetupIntent intent;
    intent.adapterID = reader.require<std::string>("adapterID");
    intent.disconnecting = reader.get<bool>("disconnecting", false);
    intent.disconnected = reader.get<bool>("disconnected", false);
    intent.tokenFilePath = reader.require<std::string>("tokenFilePath");
    intent.tokenHash = reader.optional<std::string>("tokenHash");
    intent.configPaths = reader.list<std::string>("configPaths", true);
    intent.mayRegister = reader.get<bool>("mayRegister", true);
    intent.clientName = reader.get<std::string>("clientName", "");
    intent.clientsBefore = reader.list<std::string>("clientsBefore", true);
    intent.clientID = reader.optional<std::string>("clientID");
    if (const Json* previous = reader.find("previous")) intent.previous = AgentSetupRecord::fromJson(*previous);
    if (reader.has("receipts"))
        intent.receipts = reader.objects(
            "receipts", [](const JsonReader& r) { return AgentSetupRecord::FileReceipt::read(r); }, true);
    intent.cliRegistered = reader.optional<bool>("cliRegistered");
    if (const Json* record = reader.find("finalRecord")) intent.finalRecord = AgentSetupRecord::fromJson(*record);
    return intent;
}

std::filesystem::path AgentSetupIntent::path(const std::filesystem::path& folder, std::string_view adapterID,
                                             bool disconnecting) {
    return folder / (std::string(disconnecting ? disconnectingPrefix : intentPrefix) + std::string(adapterID) +
                     std::string(intentSuffix));
}

void AgentSetupIntent::save(const std::filesystem::path& folder) const {
    std::error_code error;
    // The error is dropped on purpose: if the folder could not be made, the write below fails and
    // throws.
    std::filesystem::create_directories(folder, error);
    writeFileAtomically(path(folder), json::write(toJson(), json::Style::pretty) + "\n", 0600);
}

std::vector<std::pair<std::filesystem::path, std::optional<AgentSetupIntent>>> AgentSetupIntent::pending(
    const std::filesystem::path& folder) {
    std::vector<std::pair<std::filesystem::path, std::optional<AgentSetupIntent>>> found;
    std::error_code error;
    // A missing folder sets the error at once and gives an empty result; an error half way ends
    // the loop and keeps what was found so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Both prefixes are tested because "disconnecting-codex.json" contains "connecting-" but
        // does not start with it.
        if (!(name.starts_with(intentPrefix) || name.starts_with(disconnectingPrefix)) || !name.ends_with(intentSuffix))
            continue;
        std::optional<AgentSetupIntent> intent;
        try {
            intent = fromJson(json::parse(readFile(it->path(), intentMaxBytes)));
        } catch (const std::exception&) {}
        // Added even when parsing failed, so the caller still learns that a record lies there.
        found.emplace_back(it->path(), std::move(intent));
    }
    // Directory order is unspecified; sorting makes it repeatable and puts "connecting-" files
    // before "disconnecting-" ones.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return found;
}

void AgentSetupIntent::discard(const std::filesystem::path& file) {
    std::error_code error;
    std::filesystem::remove(file, error);
    syncFolder(file.parent_path());
}

}  // namespace qarn
