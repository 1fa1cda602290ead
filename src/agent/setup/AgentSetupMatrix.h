/*
 * Describes a client as plain comparable values: an AgentSetupClientSpec holds an
 * AgentSetupStrategy, which in turn holds the file targets it may edit. The alternative held by
 * the strategy variant drives the rest: the tier, the list of files and the branch the setup flow
 * takes. Paths stay relative to "~" until a caller supplies a home folder, so the same rows serve
 * any home. AgentSetupMatrix has no state of its own in its objects; its functions are static.
 */
#pragma once
// The outside MCP clients the setup knows how to wire to qarn-mcp: how each is configured, where
// its configuration lives below the home folder and how to tell it is installed. Pure data.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/protocol/AgentAPIScope.h"

namespace qarn {

// The numeric values index the name table in AgentSetupMatrix.cpp, so order matters.
enum class AgentSetupClientID { claudeCode, codex, cursor, vscode, qoder, doubao, zcode, other };
// Kept by hand: an id missing here cannot be found by agentSetupClientIDFromString, even if it has
// a name and a row.
inline constexpr AgentSetupClientID allAgentSetupClientIDs[] = {
    AgentSetupClientID::claudeCode, AgentSetupClientID::codex,  AgentSetupClientID::cursor, AgentSetupClientID::vscode,
    AgentSetupClientID::qoder,      AgentSetupClientID::doubao, AgentSetupClientID::zcode,  AgentSetupClientID::other};
std::string_view toString(AgentSetupClientID id);
std::optional<AgentSetupClientID> agentSetupClientIDFromString(std::string_view text);

enum class AgentSetupTier { oneClick, copyOnly };
std::string_view toString(AgentSetupTier tier);
std::optional<AgentSetupTier> agentSetupTierFromString(std::string_view text);

enum class AgentSetupCLIKind { claudeCode };
// Ignores its argument, which holds only while there is a single kind.
inline std::string_view toString(AgentSetupCLIKind) { return "claude"; }

struct AgentSetupFileTarget {
    struct JSONFormat {
        // A list of keys, not a dotted name: {"mcp", "servers"} is two entries, where TOMLFormat
        // would use one string.
        std::vector<std::string> containerPath;
        bool operator==(const JSONFormat&) const = default;
    };
    struct TOMLFormat {
        std::string section;  // dotted table name, e.g. "mcp_servers.qarn"
        bool operator==(const TOMLFormat&) const = default;
    };
    using Format = std::variant<JSONFormat, TOMLFormat>;

    std::string path;  // normally "~/..."
    Format format;

    bool isTOML() const { return std::holds_alternative<TOMLFormat>(format); }
    std::string expanded(const std::filesystem::path& home) const;
    bool operator==(const AgentSetupFileTarget&) const = default;
};

struct AgentSetupStrategy {
    // The file is a second choice, not an addition: when the program gives any answer other than
    // unavailable, the fallback is left alone.
    struct CLIThenFile {
        AgentSetupCLIKind cli;
        AgentSetupFileTarget fallback;
        bool operator==(const CLIThenFile&) const = default;
    };
    struct File {
        AgentSetupFileTarget target;
        bool operator==(const File&) const = default;
    };
    // Setup succeeds if at least one of the two files is written. The other is then reported as
    // degraded, and only when neither is written does the first error reach the caller.
    struct FilePair {
        AgentSetupFileTarget primary;
        AgentSetupFileTarget secondary;
        bool operator==(const FilePair&) const = default;
    };
    // No client file is edited, though the flow still writes the token and the instructions.
    struct CopyOnly {
        bool operator==(const CopyOnly&) const = default;
    };
    // A default-constructed strategy holds the first alternative, CLIThenFile, not CopyOnly; set
    // it explicitly when building a spec.
    std::variant<CLIThenFile, File, FilePair, CopyOnly> value;

    bool isCopyOnly() const { return std::holds_alternative<CopyOnly>(value); }
    bool isCLIThenFile() const { return std::holds_alternative<CLIThenFile>(value); }
    bool operator==(const AgentSetupStrategy&) const = default;
};

struct AgentSetupClientSpec {
    AgentSetupClientID id = AgentSetupClientID::other;
    std::string titleKey;
    AgentSetupStrategy strategy;
    std::vector<std::string> detectionPaths;
    std::optional<std::string> detectionExecutable;

    // Derived from the strategy rather than stored, so the two cannot disagree.
    AgentSetupTier tier() const { return strategy.isCopyOnly() ? AgentSetupTier::copyOnly : AgentSetupTier::oneClick; }
    bool operator==(const AgentSetupClientSpec&) const = default;
};

struct AgentSetupMatrix {
    static const std::vector<AgentSetupClientSpec>& all();
    static AgentSetupClientSpec entry(AgentSetupClientID id);
    static std::vector<AgentSetupFileTarget> fileTargets(const AgentSetupClientSpec& entry);
    // Returns nullopt when the path belongs to none of the entry's targets.
    static std::optional<AgentSetupFileTarget> fileTarget(const AgentSetupClientSpec& entry, std::string_view path,
                                                          const std::filesystem::path& home);
    // Disk and program lookups go through the two callbacks, so the caller decides what counts as
    // existing; fileExists receives expanded paths and must accept folders too.
    static bool isInstalled(const AgentSetupClientSpec& entry, const std::filesystem::path& home,
                            const std::function<bool(const std::string&)>& fileExists,
                            const std::function<bool(const std::string&)>& executableExists);
    // "~" and "~/rest" against `home`; anything else unchanged.
    static std::string expand(std::string_view path, const std::filesystem::path& home);
    // The current user's home folder (HOME, else the password database), else the temporary folder.
    static std::filesystem::path homeDirectory();
    static std::vector<AgentAPIScope> implementedScopes();
};

}  // namespace qarn
