#pragma once
#include <optional>
#include <string>
#include <vector>

#include "agent/protocol/AgentDateForm.h"
#include "platform/Date.h"
#include "platform/Json.h"

namespace qarn {

// How the setup flow wired an outside MCP client to the workstation.
struct AgentSetupRecord {
    std::string adapterID;
    std::string method;  // "cli", "json", "toml" or "copy" as written by the setup flow; any text reads
    std::string tokenFilePath;
    std::optional<std::string> configPath;
    std::optional<std::vector<std::string>> extraConfigPaths;  // none differs from an empty list
    Date connectedAt;

    // configPath, then extraConfigPaths, as stored: nothing removed, nothing reordered.
    std::vector<std::string> allConfigPaths() const;

    Json toJson(AgentDateForm dates = AgentDateForm::secondsSinceReferenceDate) const;
    static AgentSetupRecord fromJson(const Json& json, AgentDateForm dates = AgentDateForm::secondsSinceReferenceDate,
                                     const std::string& path = {});
    static AgentSetupRecord read(const JsonReader& reader, AgentDateForm dates);

    friend bool operator==(const AgentSetupRecord&, const AgentSetupRecord&) = default;
};

}  // namespace qarn
