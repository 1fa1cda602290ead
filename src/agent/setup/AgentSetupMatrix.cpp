/*
 * Holds the table of known clients and the lookups over it. makeSetupMatrix builds one row per
 * client id, all keeps the rows for the life of the process, and entry picks one by id.
 * fileTargets flattens a row's strategy into the files it may edit, and fileTarget searches those
 * by path. Rows store paths with "~", so each comparison or disk check first goes through expand
 * with the caller's home folder.
 */
#include "agent/setup/AgentSetupMatrix.h"

#include "agent/protocol/AgentAPIMethod.h"
#include "platform/UserFolders.h"

namespace qarn {

namespace {

// Indexed by the numeric value of AgentSetupClientID, so the order must match the enum: cursor is
// 2 and gives "cursor". An id inserted in the middle of the enum needs its text at the same place
// here.
constexpr std::string_view setupClientRawValues[] = {"claude_code", "codex",  "cursor", "vscode",
                                                     "qoder",       "doubao", "zcode",  "other"};

AgentSetupFileTarget jsonTarget(std::string path, std::vector<std::string> container) {
    return {std::move(path), AgentSetupFileTarget::JSONFormat{std::move(container)}};
}

std::vector<AgentSetupClientSpec> makeSetupMatrix() {
    using S = AgentSetupStrategy;
    using ID = AgentSetupClientID;
    std::vector<AgentSetupClientSpec> rows;
    // The setup flow asks the "claude" program first and edits ~/.claude.json only when that
    // program is not found or reports itself unavailable.
    rows.push_back({ID::claudeCode,
                    "settings.agentAdapterClaudeCode",
                    S{S::CLIThenFile{AgentSetupCLIKind::claudeCode, jsonTarget("~/.claude.json", {"mcpServers"})}},
                    {"~/.claude", "~/.claude.json"},
                    "claude"});
    // The folder alone is enough for detection, so the client is found even before its config.toml
    // exists.
    rows.push_back({ID::codex,
                    "settings.agentAdapterCodex",
                    S{S::File{{"~/.codex/config.toml", AgentSetupFileTarget::TOMLFormat{"mcp_servers.qarn"}}}},
                    {"~/.codex/config.toml", "~/.codex"},
                    std::nullopt});
    rows.push_back({ID::cursor,
                    "settings.agentAdapterCursor",
                    S{S::File{jsonTarget("~/.cursor/mcp.json", {"mcpServers"})}},
                    {"~/.cursor/mcp.json", "~/.cursor"},
                    std::nullopt});
    rows.push_back({ID::vscode,
                    "settings.agentAdapterVSCode",
                    S{S::File{jsonTarget("~/.config/Code/User/mcp.json", {"servers"})}},
                    {"~/.config/Code/User", "~/.vscode"},
                    "code"});
    // Only the configuration file itself counts here, so this client shows as installed only once
    // that file exists.
    rows.push_back({ID::qoder,
                    "settings.agentAdapterQoder",
                    S{S::File{jsonTarget("~/.config/QoderCN/SharedClientCache/mcp.json", {"mcpServers"})}},
                    {"~/.config/QoderCN/SharedClientCache/mcp.json"},
                    std::nullopt});
    // With no paths and no executable to look for, isInstalled answers false for this row.
    rows.push_back({ID::doubao, "settings.agentAdapterDoubao", S{S::CopyOnly{}}, {}, std::nullopt});
    // The first target is the primary one. The flow writes the second only if its folder,
    // ~/.agents, already exists.
    rows.push_back({ID::zcode,
                    "settings.agentAdapterZCode",
                    S{S::FilePair{jsonTarget("~/.zcode/cli/config.json", {"mcp", "servers"}),
                                  jsonTarget("~/.agents/mcp.json", {"mcpServers"})}},
                    {"~/.zcode/cli/config.json", "~/.zcode", "~/.agents/mcp.json"},
                    std::nullopt});
    rows.push_back({ID::other, "settings.agentAdapterOther", S{S::CopyOnly{}}, {}, std::nullopt});
    return rows;
}

}  // namespace

std::string_view toString(AgentSetupClientID id) { return setupClientRawValues[static_cast<int>(id)]; }

// Searches through toString, so both directions share one table. The match is exact: "other" gives
// the id other, while unknown text such as "Codex" gives nullopt.
std::optional<AgentSetupClientID> agentSetupClientIDFromString(std::string_view text) {
    for (AgentSetupClientID id : allAgentSetupClientIDs)
        if (toString(id) == text) return id;
    return std::nullopt;
}

std::string_view toString(AgentSetupTier tier) { return tier == AgentSetupTier::oneClick ? "oneClick" : "copyOnly"; }

// These literals repeat those in toString above; change both together or a written tier no longer
// reads back.
std::optional<AgentSetupTier> agentSetupTierFromString(std::string_view text) {
    if (text == "oneClick") return AgentSetupTier::oneClick;
    if (text == "copyOnly") return AgentSetupTier::copyOnly;
    return std::nullopt;
}

std::string AgentSetupFileTarget::expanded(const std::filesystem::path& home) const {
    return AgentSetupMatrix::expand(path, home);
}

const std::vector<AgentSetupClientSpec>& AgentSetupMatrix::all() {
    // Built on the first call and never changed afterwards, so references to rows stay valid until
    // the process ends.
    static const std::vector<AgentSetupClientSpec> rows = makeSetupMatrix();
    return rows;
}

AgentSetupClientSpec AgentSetupMatrix::entry(AgentSetupClientID id) {
    for (const auto& row : all())
        if (row.id == id) return row;
    // Reached only by an id without a row. It keeps the id asked for and is copy-only, so no
    // client file is edited for it.
    return {id, "settings.agentAdapterOther", AgentSetupStrategy{AgentSetupStrategy::CopyOnly{}}, {}, std::nullopt};
}

std::vector<AgentSetupFileTarget> AgentSetupMatrix::fileTargets(const AgentSetupClientSpec& entry) {
    using S = AgentSetupStrategy;
    // The order of the result matters for a pair: primary, then secondary. A copy-only client
    // falls through to the empty list.
    if (const auto* cli = std::get_if<S::CLIThenFile>(&entry.strategy.value)) return {cli->fallback};
    if (const auto* file = std::get_if<S::File>(&entry.strategy.value)) return {file->target};
    if (const auto* pair = std::get_if<S::FilePair>(&entry.strategy.value)) return {pair->primary, pair->secondary};
    return {};
}

std::optional<AgentSetupFileTarget> AgentSetupMatrix::fileTarget(const AgentSetupClientSpec& entry,
                                                                 std::string_view path,
                                                                 const std::filesystem::path& home) {
    // Both sides are expanded before comparing, so with home /home/u a recorded
    // "/home/u/.codex/config.toml" finds the row's "~/.codex/config.toml". The comparison is of
    // text alone; links are not resolved.
    const std::string wanted = expand(path, home);
    for (const auto& target : fileTargets(entry))
        if (target.expanded(home) == wanted) return target;
    return std::nullopt;
}

bool AgentSetupMatrix::isInstalled(const AgentSetupClientSpec& entry, const std::filesystem::path& home,
                                   const std::function<bool(const std::string&)>& fileExists,
                                   const std::function<bool(const std::string&)>& executableExists) {
    // One existing path settles it. The executable is asked about only when no path exists, and by
    // its bare name, such as "code".
    for (const auto& path : entry.detectionPaths)
        if (fileExists(expand(path, home))) return true;
    if (entry.detectionExecutable) return executableExists(*entry.detectionExecutable);
    return false;
}

std::string AgentSetupMatrix::expand(std::string_view path, const std::filesystem::path& home) {
    if (path == "~") return home.string();
    if (path.substr(0, 2) == "~/") {
        // Joining home with an empty rest leaves a trailing slash: "~/" under /home/u becomes
        // "/home/u/" and is trimmed to "/home/u", the same as "~". The size check keeps a plain
        // "/" from being emptied.
        std::string result = (home / std::string(path.substr(2))).string();
        while (result.size() > 1 && result.back() == '/') result.pop_back();
        return result;
    }
    return std::string(path);
}

std::filesystem::path AgentSetupMatrix::homeDirectory() {
    return userfolders::home().value_or(userfolders::temporary());
}

// A scope is listed when at least one API method requires it, so a scope no method uses yet is
// left out.
std::vector<AgentAPIScope> AgentSetupMatrix::implementedScopes() {
    std::vector<AgentAPIScope> scopes;
    for (AgentAPIScope scope : allAgentAPIScopes)
        for (AgentAPIMethod method : allAgentAPIMethods())
            if (requiredScope(method) == scope) {
                scopes.push_back(scope);
                // One method is enough; going on would list the scope again for each further
                // method that requires it.
                break;
            }
    return scopes;
}

}  // namespace qarn
