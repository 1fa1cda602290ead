#pragma once
// A folder an outside AI can be handed to connect its MCP client: the token file, the
// configuration snippet, a README for the AI and install and verify scripts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"
#include "platform/Error.h"

namespace qarn {

enum class AgentOnboardingKitPlatform { darwin, windows };
std::string_view toString(AgentOnboardingKitPlatform platform);
std::optional<AgentOnboardingKitPlatform> agentOnboardingKitPlatformFromString(std::string_view text);
// The kit for a machine like this one: bash scripts.
inline constexpr AgentOnboardingKitPlatform currentAgentOnboardingKitPlatform = AgentOnboardingKitPlatform::darwin;

struct AgentOnboardingKitInputs {
    std::filesystem::path parentDirectory;
    std::string clientName;
    std::string token;
    std::string socketPath;
    std::string mcpBinaryPath;
    // The POSIX kit: bash scripts that run on this system and on macOS alike.
    AgentOnboardingKitPlatform platform = AgentOnboardingKitPlatform::darwin;
    Date generatedAt;
};

struct AgentOnboardingKitResult {
    std::filesystem::path directoryURL;
    std::vector<std::filesystem::path> fileURLs;
    std::string clientName;
    std::string tokenPrefix;
    std::string configJSON;
    std::vector<std::string> warnings;

    const std::filesystem::path& readmeURL() const { return fileURLs.at(0); }
    const std::filesystem::path& tokenFileURL() const { return fileURLs.at(2); }
};

class AgentOnboardingKitError : public Error {
public:
    enum class Case { directoryUnavailable, emptyToken, malformedToken, malformedPath };
    static AgentOnboardingKitError directoryUnavailable(std::string message);
    static AgentOnboardingKitError emptyToken();
    static AgentOnboardingKitError malformedToken();
    // A path the scripts would carry holds a control character.
    static AgentOnboardingKitError malformedPath(std::string path);
    Case kind() const { return kind_; }
    std::string describe() const override;

private:
    AgentOnboardingKitError(Case kind, std::string message) : Error(std::move(message)), kind_(kind) {}
    Case kind_;
};

struct AgentOnboardingKit {
    static constexpr const char* baseDirectoryName = "Qarn Agent 接入包";
    static constexpr const char* tokenFileName = "qarn-agent-token";
    static constexpr unsigned tokenFilePermissions = 0600;
    static constexpr unsigned documentPermissions = 0644;
    static constexpr unsigned scriptPermissions = 0755;

    static std::vector<std::string> fileNames(AgentOnboardingKitPlatform platform = AgentOnboardingKitPlatform::darwin);
    // Throws AgentOnboardingKitError or FileError.
    static AgentOnboardingKitResult write(const AgentOnboardingKitInputs& inputs);
    static std::filesystem::path makeDirectory(const std::filesystem::path& parent, Date now,
                                               const std::string& baseName);
    // The standard mcpServers snippet, twelve lines, no final line feed.
    static std::string configJSON(const std::string& binaryPath, const std::string& socketPath,
                                  const std::string& tokenFilePath);
};

// The filled script and README texts.
struct AgentOnboardingKitTemplates {
    static std::string dateText(Date date);
    static std::string readme(AgentOnboardingKitPlatform platform, Date generatedAt, const std::string& clientName);
    static std::string installScript(AgentOnboardingKitPlatform platform, Date generatedAt,
                                     const std::string& mcpBinaryPath, const std::string& socketPath);
    static std::string verifyScript(AgentOnboardingKitPlatform platform, Date generatedAt,
                                    const std::string& mcpBinaryPath, const std::string& socketPath);
    // 'text' for a POSIX shell, with each ' written as '\''.
    static std::string shellQuoted(std::string_view text);
    // 'text' for PowerShell, with each ' doubled.
    static std::string powerShellQuoted(std::string_view text);
    // Every occurrence of each placeholder ("{{NAME}}") replaced by its value.
    static std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values);
};

}  // namespace qarn
