#include <gtest/gtest.h>

#include <set>

#include "agent/protocol/AgentAPIMethod.h"
#include "agent/setup/AgentSetupMatrix.h"

namespace qarn {
namespace {

using ID = AgentSetupClientID;

TEST(AgentSetupMatrixTest, EveryKindHasItsOwnRowAndRawValue) {
    const std::vector<std::string> raw = {"claude_code", "codex",  "cursor", "vscode",
                                          "qoder",       "doubao", "zcode",  "other"};
    ASSERT_EQ(AgentSetupMatrix::all().size(), raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto id = agentSetupClientIDFromString(raw[i]);
        ASSERT_TRUE(id) << raw[i];
        EXPECT_EQ(toString(*id), raw[i]);
        EXPECT_EQ(AgentSetupMatrix::entry(*id).id, *id);
        EXPECT_EQ(AgentSetupMatrix::all()[i].id, *id);
        const bool copyOnly = *id == ID::doubao || *id == ID::other;
        EXPECT_EQ(AgentSetupMatrix::entry(*id).tier(), copyOnly ? AgentSetupTier::copyOnly : AgentSetupTier::oneClick);
    }
    EXPECT_FALSE(agentSetupClientIDFromString("claudeCode"));
    EXPECT_FALSE(agentSetupClientIDFromString("Codex"));
    EXPECT_EQ(AgentSetupMatrix::entry(ID::vscode).titleKey, "settings.agentAdapterVSCode");
}

TEST(AgentSetupMatrixTest, FileTargetsFollowTheStrategy) {
    const auto claude = AgentSetupMatrix::fileTargets(AgentSetupMatrix::entry(ID::claudeCode));
    ASSERT_EQ(claude.size(), 1u);
    EXPECT_EQ(claude[0].path, "~/.claude.json");
    const auto zcode = AgentSetupMatrix::fileTargets(AgentSetupMatrix::entry(ID::zcode));
    ASSERT_EQ(zcode.size(), 2u);
    EXPECT_EQ(zcode[0].path, "~/.zcode/cli/config.json");
    EXPECT_EQ(zcode[0].format, (AgentSetupFileTarget::Format{AgentSetupFileTarget::JSONFormat{{"mcp", "servers"}}}));
    EXPECT_TRUE(AgentSetupMatrix::fileTargets(AgentSetupMatrix::entry(ID::doubao)).empty());
    EXPECT_TRUE(AgentSetupMatrix::fileTargets(AgentSetupMatrix::entry(ID::codex))[0].isTOML());
    EXPECT_EQ(AgentSetupMatrix::fileTargets(AgentSetupMatrix::entry(ID::vscode))[0].path,
              "~/.config/Code/User/mcp.json");
}

TEST(AgentSetupMatrixTest, ExpandsOnlyTheHomeForms) {
    const std::filesystem::path home = "/home/u";
    const std::pair<const char*, const char*> cases[] = {
        {"~", "/home/u"},     {"~/", "/home/u"}, {"~/.codex/config.toml", "/home/u/.codex/config.toml"},
        {"/etc/x", "/etc/x"}, {"~x/y", "~x/y"},  {"rel/p", "rel/p"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(AgentSetupMatrix::expand(in, home), out) << in;
    const auto cursor = AgentSetupMatrix::entry(ID::cursor);
    EXPECT_TRUE(AgentSetupMatrix::fileTarget(cursor, "/home/u/.cursor/mcp.json", home));
    EXPECT_TRUE(AgentSetupMatrix::fileTarget(cursor, "~/.cursor/mcp.json", home));
    EXPECT_FALSE(AgentSetupMatrix::fileTarget(cursor, "/home/u/.cursor/mcp.json/", home));
    EXPECT_FALSE(AgentSetupMatrix::fileTarget(cursor, "/etc/passwd", home));
}

TEST(AgentSetupMatrixTest, DetectsInstallationsByPathThenProgram) {
    const std::filesystem::path home = "/h";
    std::set<std::string> files;
    std::set<std::string> programs;
    auto installed = [&](ID id) {
        return AgentSetupMatrix::isInstalled(
            AgentSetupMatrix::entry(id), home, [&](const std::string& p) { return files.count(p) > 0; },
            [&](const std::string& p) { return programs.count(p) > 0; });
    };
    files = {"/h/.codex"};
    EXPECT_TRUE(installed(ID::codex));
    EXPECT_FALSE(installed(ID::vscode));
    programs = {"code"};
    EXPECT_TRUE(installed(ID::vscode));
    files = {"/h/.config/QoderCN"};
    EXPECT_FALSE(installed(ID::qoder));
    files = {"/h/.config/QoderCN/SharedClientCache/mcp.json"};
    EXPECT_TRUE(installed(ID::qoder));
    EXPECT_FALSE(installed(ID::doubao));
}

TEST(AgentSetupMatrixTest, ImplementedScopesAreThoseSomeMethodRequires) {
    const auto scopes = AgentSetupMatrix::implementedScopes();
    std::set<AgentAPIScope> required;
    for (AgentAPIMethod method : allAgentAPIMethods()) required.insert(requiredScope(method));
    EXPECT_EQ(std::set<AgentAPIScope>(scopes.begin(), scopes.end()), required);
    EXPECT_TRUE(std::is_sorted(scopes.begin(), scopes.end()));
}

}  // namespace
}  // namespace qarn
