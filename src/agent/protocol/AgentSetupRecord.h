#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/protocol/AgentDateForm.h"
#include "platform/Date.h"
#include "platform/Json.h"

namespace qarn {

// How the setup flow wired an outside MCP client to the workstation.
struct AgentSetupRecord {
    // What the connection found in one configuration file it edited, so that a disconnect, in a
    // later run, gives the file back as it was.
    struct FileReceipt {
        std::string path;             // one of the record's configuration paths, as stored
        bool alreadyPresent = false;  // an equal entry was there: the file was not touched
        bool createdFile = false;
        std::optional<std::string> replacedEntry{};  // the entry's value before the connection rewrote it
        // What the connection added around the entry: JSON containers, line feeds before a TOML table.
        std::optional<std::uint64_t> createdContainers{};
        std::optional<std::uint64_t> separatorLineFeeds{};

        Json toJson() const;
        static FileReceipt read(const JsonReader& reader);
        friend bool operator==(const FileReceipt&, const FileReceipt&) = default;
    };

    std::string adapterID;
    std::string method;  // "cli", "json", "toml" or "copy" as written by the setup flow; any text reads
    std::string tokenFilePath;
    std::optional<std::string> configPath;
    std::optional<std::vector<std::string>> extraConfigPaths;  // none differs from an empty list
    Date connectedAt;
    // None in the records of older connections: a disconnect then takes the entry out.
    std::vector<FileReceipt> receipts{};
    // Whether the client's own program added the server (rather than finding one of that name);
    // none in the records of older connections.
    std::optional<bool> cliRegistered{};
    // The scope the program's add named ("user"), empty when it named none; none when not known.
    std::optional<std::string> cliScope{};

    // configPath, then extraConfigPaths, as stored: nothing removed, nothing reordered.
    std::vector<std::string> allConfigPaths() const;
    const FileReceipt* receipt(const std::string& path) const;

    Json toJson(AgentDateForm dates = AgentDateForm::secondsSinceReferenceDate) const;
    static AgentSetupRecord fromJson(const Json& json, AgentDateForm dates = AgentDateForm::secondsSinceReferenceDate,
                                     const std::string& path = {});
    static AgentSetupRecord read(const JsonReader& reader, AgentDateForm dates);

    friend bool operator==(const AgentSetupRecord&, const AgentSetupRecord&) = default;
};

}  // namespace qarn
