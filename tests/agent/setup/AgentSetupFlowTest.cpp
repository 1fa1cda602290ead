#include <gtest/gtest.h>
#include <sys/stat.h>

#include "SetupHostFixture.h"
#include "SetupTestSupport.h"
#include "agent/server/AgentAccessCard.h"
#include "agent/setup/AgentSetupConfigEditor.h"
#include "agent/setup/AgentSetupFlow.h"
#include "agent/setup/AgentSetupPayload.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::pythonParses;
using testing::pythonValue;
using testing::readText;
using testing::writeText;
using ID = AgentSetupClientID;

class AgentSetupFlowTest : public testing::SetupHostFixture {
protected:
    std::shared_ptr<AgentSetupFlow> makeFlow(std::optional<AgentSetupSelfCheckRunner> selfCheck = std::nullopt,
                                             std::string searchPath = "/nonexistent") {
        AgentSetupFlow::Options options;
        options.host = host;
        options.mcpBinaryPath = mcpBinary();
        options.home = home();
        options.payloadDirectory = dir / "payload";
        options.cliSearchPath = searchPath;
        options.selfCheck = std::move(selfCheck);
        options.userHome = dir / "user";
        return std::make_shared<AgentSetupFlow>(options);
    }
    static AgentSetupSelfCheckRunner failingCheck() {
        return
            [](const std::string&, const std::string&, const std::string&, std::int64_t) -> AgentSetupSelfCheckResult {
                throw AgentSetupSelfCheckFailure::connectionFailed("no socket");
            };
    }
    std::optional<AgentClient> storedClient(const std::string& id) { return host->auth()->client(id); }
    std::string tokenOf(const std::string& clientID) { return host->existingToken(clientID).value_or(""); }
    static unsigned flowMode(const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
    }
    // A claude stand-in recording its calls; `listing` is what `claude mcp list` prints.
    fs::path fakeClaude(const std::string& help, const std::string& listing = "") {
        const fs::path bin = dir / "bin";
        writeText(bin / "listing", listing);
        writeText(bin / "claude",
                  "#!/bin/bash\nd=\"$(dirname \"$0\")\"\nprintf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                  "if [ \"$3\" = --help ]; then printf '%s\\n' '" +
                      help +
                      "'; exit 0; fi\n"
                      "if [ \"$2\" = list ]; then cat \"$d/listing\"; fi\n"
                      "if [ \"$2\" = remove ]; then : > \"$d/listing\"; fi\nexit 0\n");
        ::chmod((bin / "claude").c_str(), 0755);
        return bin;
    }
};

TEST_F(AgentSetupFlowTest, ConnectsCursorThroughItsFileAndDisconnects) {
    serve();
    auto flow = makeFlow();
    std::vector<AgentSetupStep> steps;
    const auto outcome = flow->connect(ID::cursor, "Cursor", false, [&](AgentSetupStep s) { steps.push_back(s); });
    EXPECT_EQ(steps, (std::vector<AgentSetupStep>{AgentSetupStep::token, AgentSetupStep::scopes, AgentSetupStep::config,
                                                  AgentSetupStep::selfCheck}));
    const fs::path config = home() / ".cursor/mcp.json";
    EXPECT_EQ(outcome.method, AgentSetupMethod::json);
    EXPECT_EQ(outcome.configPath, std::optional<std::string>(config.string()));
    EXPECT_EQ(outcome.toolCount, 76);
    EXPECT_EQ(outcome.tokenFilePath, (home() / ".qarn-agent-token-cursor").string());
    EXPECT_EQ(outcome.tier, AgentSetupTier::oneClick);
    const std::string token = tokenOf(outcome.clientID);
    EXPECT_EQ(outcome.tokenPrefix, token.substr(0, 8));
    EXPECT_EQ(readText(outcome.tokenFilePath), token + "\n");
    EXPECT_EQ(flowMode(outcome.tokenFilePath), 0600u);
    EXPECT_EQ(pythonValue("json", readText(config), "mcpServers.qarn.args"),
              "[\"--socket\",\"" + socketPath() + "\",\"--token-file\",\"" + outcome.tokenFilePath + "\"]");
    ASSERT_TRUE(outcome.payloadURL);
    EXPECT_EQ(readText(*outcome.payloadURL), outcome.payloadText);
    EXPECT_EQ(outcome.payloadText.find(token), std::string::npos) << "the instructions never hold the token";

    const auto stored = storedClient(outcome.clientID);
    ASSERT_TRUE(stored && stored->setup);
    EXPECT_EQ(stored->setup->adapterID, "cursor");
    EXPECT_EQ(stored->setup->method, "json");
    EXPECT_EQ(stored->setup->configPath, outcome.configPath);
    EXPECT_EQ(stored->scopes, AgentSetupMatrix::implementedScopes());

    // Connecting again reuses the client, its name and its token file.
    const auto again = flow->connect(ID::cursor, "Another name", true);
    EXPECT_EQ(again.clientID, outcome.clientID);
    EXPECT_EQ(again.clientName, "Cursor");
    EXPECT_EQ(again.tokenFilePath, outcome.tokenFilePath);
    EXPECT_TRUE(storedClient(outcome.clientID)->allowsDestructive);

    EXPECT_TRUE(flow->disconnect(outcome.clientID));
    // The file the connection created (the second connection found the entry in place) is gone.
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(outcome.tokenFilePath));
    EXPECT_FALSE(storedClient(outcome.clientID));
    EXPECT_FALSE(flow->disconnect(outcome.clientID));
}

TEST_F(AgentSetupFlowTest, ConnectsCodexThroughTOMLAndGivesLaterKindsTheirOwnTokenFile) {
    serve();
    auto flow = makeFlow();
    const std::string original = "model = \"o3\"\n";
    writeText(home() / ".codex/config.toml", original);
    const auto cursor = flow->connect(ID::cursor, "Cursor", false);
    const auto codex = flow->connect(ID::codex, "Codex", false);
    EXPECT_EQ(codex.method, AgentSetupMethod::toml);
    EXPECT_EQ(codex.tokenFilePath, (home() / ".qarn-agent-token-codex").string());
    const std::string text = readText(home() / ".codex/config.toml");
    EXPECT_TRUE(pythonParses("toml", text));
    EXPECT_EQ(pythonValue("toml", text, "mcp_servers.qarn.command"), "\"" + mcpBinary() + "\"");
    EXPECT_EQ(readText(home() / ".codex/config.toml.bak"), original);
    EXPECT_TRUE(flow->disconnect(codex.clientID));
    EXPECT_EQ(readText(home() / ".codex/config.toml"), original);
    EXPECT_TRUE(fs::exists(cursor.tokenFilePath));
}

TEST_F(AgentSetupFlowTest, PairedTargetsDegradeOneFace) {
    serve();
    auto flow = makeFlow();
    // The compatibility face's folder is missing: skipped, not created.
    const auto first = flow->connect(ID::zcode, "ZCode", false);
    EXPECT_EQ(first.configPath, std::optional<std::string>((home() / ".zcode/cli/config.json").string()));
    EXPECT_EQ(first.degradedFaces, std::vector<std::string>{(home() / ".agents/mcp.json").string() +
                                                            " (compat face absent, skipped, not created)"});
    EXPECT_FALSE(fs::exists(home() / ".agents"));
    EXPECT_TRUE(flow->disconnect(first.clientID));
    EXPECT_EQ(readText(home() / ".zcode/cli/config.json").find("qarn"), std::string::npos);

    // The primary face cannot be edited; the secondary carries the entry.
    writeText(home() / ".zcode/cli/config.json", "// settings\n{oops}");
    fs::create_directories(home() / ".agents");
    const auto second = flow->connect(ID::zcode, "ZCode", false);
    EXPECT_EQ(second.method, AgentSetupMethod::json);
    EXPECT_EQ(second.configPath, std::optional<std::string>((home() / ".agents/mcp.json").string()));
    EXPECT_EQ(second.degradedFaces, std::vector<std::string>{(home() / ".zcode/cli/config.json").string()});
    EXPECT_TRUE(flow->disconnect(second.clientID));
    EXPECT_EQ(readText(home() / ".agents/mcp.json").find("qarn"), std::string::npos);
    EXPECT_EQ(readText(home() / ".zcode/cli/config.json"), "// settings\n{oops}");
}

TEST_F(AgentSetupFlowTest, ClaudeCodeGoesThroughItsProgramOrFallsBackToItsFile) {
    serve();
    const fs::path bin = fakeClaude("Usage: claude mcp add [options] <name> --scope");
    auto flow = makeFlow(std::nullopt, bin.string());
    const auto viaCLI = flow->connect(ID::claudeCode, "Claude Code", false);
    EXPECT_EQ(viaCLI.method, AgentSetupMethod::cli);
    EXPECT_FALSE(viaCLI.configPath);
    EXPECT_FALSE(fs::exists(home() / ".claude.json"));
    EXPECT_TRUE(flow->disconnect(viaCLI.clientID));
    const std::string calls = readText(bin / "calls");
    EXPECT_NE(calls.find("mcp add --scope user qarn -- " + mcpBinary() + " --socket "), std::string::npos);
    EXPECT_TRUE(calls.ends_with("mcp remove --help\nmcp remove --scope user qarn\nmcp list\n")) << calls;

    fakeClaude("something unrelated");
    const auto viaFile = flow->connect(ID::claudeCode, "Claude Code", false);
    EXPECT_EQ(viaFile.method, AgentSetupMethod::json);
    EXPECT_EQ(pythonValue("json", readText(home() / ".claude.json"), "mcpServers.qarn.command"),
              "\"" + mcpBinary() + "\"");
}

// A server the client's program listed already, as the connection would add it, is not the
// disconnection's to remove; one the connection added is, also after a later connection found it.
TEST_F(AgentSetupFlowTest, DisconnectRemovesOnlyAServerTheProgramWasToldToAdd) {
    serve();
    const std::string listed = "qarn: " + mcpBinary() + " --socket " + socketPath() + " --token-file " +
                               (home() / ".qarn-agent-token-claude_code").string() + "\n";
    const fs::path bin = fakeClaude("claude mcp add <name>", listed);
    auto flow = makeFlow(std::nullopt, bin.string());
    const auto found = flow->connect(ID::claudeCode, "Claude Code", false);
    EXPECT_EQ(found.method, AgentSetupMethod::cli);
    EXPECT_EQ(storedClient(found.clientID)->setup->cliRegistered, std::optional<bool>(false));
    EXPECT_TRUE(flow->disconnect(found.clientID));
    EXPECT_EQ(readText(bin / "calls").find("mcp remove"), std::string::npos) << readText(bin / "calls");

    fakeClaude("claude mcp add <name>");
    const auto added = flow->connect(ID::claudeCode, "Claude Code", false);
    fakeClaude("claude mcp add <name>", listed);
    const auto again = flow->connect(ID::claudeCode, "Claude Code", false);
    EXPECT_EQ(again.clientID, added.clientID);
    EXPECT_EQ(storedClient(added.clientID)->setup->cliRegistered, std::optional<bool>(true));
    EXPECT_TRUE(flow->disconnect(added.clientID));
    EXPECT_TRUE(readText(bin / "calls").ends_with("mcp remove qarn\nmcp list\n")) << readText(bin / "calls");
}

// A connection recorded before receipts were kept: the entry is taken out, as it always was.
TEST_F(AgentSetupFlowTest, AnOlderRecordWithoutReceiptsStillTakesTheEntryOut) {
    auto flow = makeFlow();
    const fs::path config = home() / ".cursor/mcp.json";
    const std::string original = "{\n  \"mcpServers\": {\n    \"x\": 1\n  }\n}\n";
    const std::vector<std::string> arguments = {"--socket", socketPath(), "--token-file",
                                                (home() / ".qarn-agent-token").string()};
    writeText(config,
              AgentSetupConfigEditor::insertingEntry(original, {"mcpServers"}, "qarn", mcpBinary(), arguments).text);
    const auto issued = host->createClient("Cursor", {AgentAPIScope::read}, false);
    AgentClient client = *storedClient(issued.client.id);
    client.setup = AgentSetupRecord::fromJson(Json{{"adapterID", "cursor"},
                                                   {"method", "json"},
                                                   {"tokenFilePath", arguments[3]},
                                                   {"configPath", config.string()},
                                                   {"connectedAt", 700000000.0}});
    EXPECT_TRUE(client.setup->receipts.empty());
    host->updateClient(client);
    EXPECT_TRUE(flow->disconnect(client.id));
    EXPECT_EQ(readText(config), original);
}

TEST_F(AgentSetupFlowTest, AFailedSelfCheckLeavesEveryFileAsItWas) {
    serve();
    auto flow = makeFlow(failingCheck());
    // An entry already present belongs to whoever wrote it, and a stale one gets its old value back.
    const std::string current = "{\"mcpServers\": {\"qarn\": {\"command\": \"/old/qarn-mcp\", \"args\": []}}}";
    writeText(home() / ".cursor/mcp.json", current);
    const auto before = host->clients().size();
    try {
        flow->connect(ID::cursor, "Cursor", false);
        ADD_FAILURE() << "connected";
    } catch (const AgentSetupFlowError& error) {
        EXPECT_EQ(error.kind(), AgentSetupFlowError::Case::selfCheck);
        EXPECT_EQ(std::string(error.what()), "cannot reach Qarn: no socket");
    }
    EXPECT_EQ(readText(home() / ".cursor/mcp.json"), current);
    EXPECT_FALSE(fs::exists(home() / ".qarn-agent-token-cursor"));
    EXPECT_EQ(host->clients().size(), before);

    // The client program already lists a current "qarn": the failure does not remove it.
    const fs::path bin = dir / "bin";
    const std::string tokenFile = (home() / ".qarn-agent-token-claude_code").string();
    fakeClaude("claude mcp add <name>", "qarn: " + mcpBinary() + " --socket " + socketPath() + " --token-file " +
                                            tokenFile + " - ✓ Connected\n");
    auto cliFlow = makeFlow(failingCheck(), bin.string());
    EXPECT_THROW(cliFlow->connect(ID::claudeCode, "Claude Code", false), AgentSetupFlowError);
    EXPECT_EQ(readText(bin / "calls").find("remove"), std::string::npos) << readText(bin / "calls");
}

TEST_F(AgentSetupFlowTest, AccessSwitchedOnForAFailedConnectGoesOffAgain) {
    host->setAccessEnabled(false);
    auto flow = makeFlow(failingCheck());
    EXPECT_THROW(flow->connect(ID::cursor, "Cursor", false), AgentSetupFlowError);
    EXPECT_FALSE(host->isAccessEnabled());
    auto working = makeFlow();
    const auto outcome = working->connect(ID::cursor, "Cursor", false);
    EXPECT_TRUE(host->isAccessEnabled());
    EXPECT_EQ(outcome.toolCount, 76);
}

// Every kind, the first included, has a token file of its own, so a registration left with a
// program by one kind never reads the token of another; a recorded connection keeps its path.
TEST_F(AgentSetupFlowTest, ChoosesTokenFiles) {
    serve();
    auto flow = makeFlow();
    EXPECT_EQ(flow->tokenFilePath(ID::codex, std::nullopt), (home() / ".qarn-agent-token-codex").string());
    const auto first = flow->connect(ID::cursor, "Cursor", false);
    EXPECT_EQ(first.tokenFilePath, (home() / ".qarn-agent-token-cursor").string());
    EXPECT_FALSE(fs::exists(home() / ".qarn-agent-token"));
    EXPECT_TRUE(flow->disconnect(first.clientID));
    EXPECT_EQ(flow->tokenFilePath(ID::codex, std::nullopt), (home() / ".qarn-agent-token-codex").string());
    AgentClient recorded;
    recorded.setup = AgentSetupRecord{"codex",      "toml",       "/kept/.qarn-agent-token-codex",
                                      std::nullopt, std::nullopt, Date()};
    EXPECT_EQ(flow->tokenFilePath(ID::codex, recorded), "/kept/.qarn-agent-token-codex");
    // An older build's record of the shared file keeps working.
    recorded.setup->tokenFilePath = (home() / ".qarn-agent-token").string();
    EXPECT_EQ(flow->tokenFilePath(ID::codex, recorded), (home() / ".qarn-agent-token").string());
    // A recorded path that is no token file of ours is not written with a token.
    recorded.setup->tokenFilePath = (dir / "notes.txt").string();
    EXPECT_EQ(flow->tokenFilePath(ID::codex, recorded), (home() / ".qarn-agent-token-codex").string());
}

TEST_F(AgentSetupFlowTest, ResetTokenKeepsTheDefaultClientsFileToItself) {
    serve();
    auto flow = makeFlow();
    try {
        flow->resetToken("nope");
        ADD_FAILURE() << "reset";
    } catch (const AgentSetupFlowError& error) {
        EXPECT_EQ(std::string(error.what()), "Unknown client id 'nope'.");
    }
    const auto other = host->createClient("Other", {AgentAPIScope::read}, false);
    const std::string token = flow->resetToken(other.client.id);
    EXPECT_NE(token, other.token);
    EXPECT_FALSE(fs::exists(AgentAccessTokenPath::defaultPath(dir / "user")));
    EXPECT_EQ(readText(home() / (".qarn-agent-token-" + other.client.id)), token + "\n");

    const auto defaultClient = host->defaultAccessClient();
    ASSERT_TRUE(defaultClient);
    const std::string defaultToken = flow->resetToken(defaultClient->id);
    EXPECT_EQ(readText(AgentAccessTokenPath::defaultPath(dir / "user")), defaultToken + "\n");
}

TEST_F(AgentSetupFlowTest, DisconnectEditsOnlyFilesTheMatrixNames) {
    auto flow = makeFlow();
    const auto issued = host->createClient("Cursor", {AgentAPIScope::read}, false);
    const fs::path foreign = dir / "elsewhere/mcp.json";
    const std::string foreignText = "{\"mcpServers\": {\"qarn\": {}}}";
    writeText(foreign, foreignText);
    const fs::path foreignToken = dir / "elsewhere/notes.txt";
    writeText(foreignToken, "keep");
    AgentClient client = *storedClient(issued.client.id);
    client.setup = AgentSetupRecord{"cursor", "json", foreignToken.string(), foreign.string(), std::nullopt, Date()};
    host->updateClient(client);
    EXPECT_TRUE(flow->disconnect(client.id));
    EXPECT_EQ(readText(foreign), foreignText);
    EXPECT_EQ(readText(foreignToken), "keep");
    EXPECT_FALSE(storedClient(client.id));
}

TEST_F(AgentSetupFlowTest, CopyOnlyKindsWriteOnlyTheTokenAndTheInstructions) {
    serve();
    const auto outcome = makeFlow()->connect(ID::doubao, "Doubao", false);
    EXPECT_EQ(outcome.method, AgentSetupMethod::copy);
    EXPECT_TRUE(outcome.isCopyOnly());
    EXPECT_FALSE(outcome.configPath);
    EXPECT_TRUE(fs::exists(outcome.tokenFilePath));
    EXPECT_TRUE(fs::exists(dir / "payload" / AgentSetupPayload::fileName));
    EXPECT_TRUE(outcome.configJSON.starts_with("{\n  \"mcpServers\": {\n    \"qarn\": {\n"));
}

}  // namespace
}  // namespace qarn
