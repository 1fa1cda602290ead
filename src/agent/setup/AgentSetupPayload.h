#pragma once
// The setup instructions for an AI that finishes or checks the wiring of an MCP client: which
// client record, the configuration entry, where the token file lies (never the token), steps,
// failures and what to report.
#include <filesystem>
#include <string>

#include "platform/Date.h"

namespace qarn {

struct AgentSetupPayload {
    static constexpr const char* fileName = "QARN-AGENT-SETUP.md";

    static std::filesystem::path defaultDirectory(const std::filesystem::path& root);
    static std::string markdown(const std::string& clientName, const std::string& clientID,
                                const std::string& tokenFilePath, const std::string& socketPath,
                                const std::string& mcpBinaryPath, Date generatedAt);
    // What the file says once the client it described is disconnected and none other is connected:
    // its token file is gone, and the old entry no longer works.
    static std::string disconnectedMarkdown(const std::string& clientName, const std::string& clientID,
                                            Date generatedAt);
    // Creates the folder as needed and replaces the file atomically. Throws FileError.
    static std::filesystem::path write(const std::filesystem::path& folder, const std::string& clientName,
                                       const std::string& clientID, const std::string& tokenFilePath,
                                       const std::string& socketPath, const std::string& mcpBinaryPath,
                                       Date generatedAt);
    // The text written, into `folder`.
    static std::filesystem::path writeText(const std::filesystem::path& folder, const std::string& text);
};

// A date in the system's time zone with a "yyyy-MM-dd HH:mm" or "yyyyMMdd-HHmm" pattern.
std::string agentSetupLocalTime(Date date, bool compact);

}  // namespace qarn
