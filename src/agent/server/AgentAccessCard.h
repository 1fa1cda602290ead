#pragma once
#include <filesystem>
#include <string>

namespace qarn {

// What an outside MCP client needs to reach the agent socket, as a one-line configuration entry
// and a Markdown card the user hands to an assistant. Pure apart from `write`.
struct AgentAccessCard {
    static constexpr const char* fileName = "Qarn-MCP-接入.md";

    std::string assistantName;
    std::string token;
    std::string socketPath;
    std::string mcpBinaryPath;
    std::string tokenFilePath;

    // {"mcpServers":{"qarn":{"args":[...],"command":...}}}, compact, keys sorted, "/" escaped.
    std::string oneLineJSON() const;
    std::string markdown() const;
    // Writes the card into `folder` (created when missing), readable by the owner only from the
    // moment it exists; an existing card is replaced. Throws FileError; returns the file's path.
    std::filesystem::path write(const std::filesystem::path& folder) const;

    friend bool operator==(const AgentAccessCard&, const AgentAccessCard&) = default;
};

// The default place of the token file an outside client reads.
struct AgentAccessTokenPath {
    static constexpr const char* fileName = ".qarn-mcp-token";
    static std::string defaultPath(const std::filesystem::path& home);
};

}  // namespace qarn
