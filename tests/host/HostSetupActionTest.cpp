#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>

#include "../agent/setup/FakeClaude.h"
#include "../agent/setup/SetupFileShapes.h"
#include "../agent/setup/SetupTestSupport.h"
#include "HostOptions.h"
#include "HostProcess.h"
#include "agent/setup/AgentSetupConfigEditor.h"
#include "demos/DemoProjectFactory.h"
#include "platform/Json.h"
#include "support/FileText.h"
#include "support/OrdinaryUser.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::HostProcess;
using testing::readText;
using testing::TempDir;

// The user's own file comes back byte for byte, and setting up a client opens no project.
TEST(HostSetupActionTest, ConnectsAndDisconnectsCursorInTheHome) {
    TempDir dir;
    const fs::path home = dir / "home";
    const std::string before = "{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"/usr/bin/other\"}\n  }\n}\n";
    testing::writeText(home / ".cursor/mcp.json", before);
    {
        HostProcess connect(dir.path(), {"--connect-client", "cursor"});
        EXPECT_TRUE(connect.awaitLine("Connected:    Cursor (cursor)"));
        EXPECT_EQ(connect.finish(), 0) << connect.errorOutput();
    }
    const std::string config = readText(home / ".cursor/mcp.json");
    // The file's own two-space indentation.
    EXPECT_NE(config.find("\n    \"qarn\": {\n      \"type\": \"stdio\",\n      \"command\": \"" +
                          (HostProcess::program().parent_path() / "qarn-mcp").string() + "\""),
              std::string::npos)
        << config;
    struct stat info {};
    ASSERT_EQ(::stat((home / ".qarn-agent-token-cursor").c_str(), &info), 0);
    EXPECT_FALSE(fs::exists(home / ".qarn-agent-token"));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(readText(dir / "settings.json").find("\"adapterID\""), std::string::npos);
    {
        HostProcess disconnect(dir.path(), {"--disconnect-client=cursor"});
        EXPECT_TRUE(disconnect.awaitLine("Disconnected: Cursor"));
        EXPECT_EQ(disconnect.finish(), 0) << disconnect.errorOutput();
    }
    EXPECT_EQ(readText(home / ".cursor/mcp.json"), before);
    EXPECT_FALSE(fs::exists(home / ".qarn-agent-token-cursor"));
    EXPECT_FALSE(fs::exists(dir / DemoProjectFactory::projectDirectoryName));
}

// One configuration file of a client, as the user has it before the connection.
struct SetupFile {
    std::string relative;                // below the home folder
    std::optional<std::string> start;    // none: no file
    std::vector<std::string> container;  // JSON: the path to the entry; empty: TOML
};

// danglingLink: a link to a file in ~/dotfiles that does not exist; hardLink: a second name in ~/dotfiles.
enum class SetupShape { plain, symbolicLink, readOnly, folderMissing, danglingLink, hardLink };

struct SetupCase {
    const char* name;
    const char* kind;
    std::vector<SetupFile> files;
    SetupShape shape = SetupShape::plain;
    bool connectTwice = false;
    std::string userLinesAfter{};  // what the user writes at the end of the file once connected
};

const std::string setupBOM = "\xEF\xBB\xBF";
const std::vector<std::string> mcpServers = {"mcpServers"};

std::vector<SetupCase> setupCases() {
    const std::string others = "{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"/usr/bin/other\"}\n  }\n}\n";
    const std::string userEntry =
        "{\n  \"mcpServers\": {\n    \"qarn\": {\"command\": \"/opt/qarn/bin/qarn-mcp\", \"args\": [\"--socket\", "
        "\"/x\"]},\n    \"other\": {\"command\": \"/usr/bin/other\"}\n  }\n}\n";
    const std::string userTable =
        "model = \"o3\"\n\n[mcp_servers.qarn]\ncommand = \"/opt/qarn/bin/qarn-mcp\"\nargs = [\"--socket\", \"/x\"]\n"
        "env = { A = \"1\" }\n\n[mcp_servers.other]\ncommand = \"y\"\n";
    const auto cursor = [](std::optional<std::string> start) {
        return std::vector<SetupFile>{{".cursor/mcp.json", std::move(start), mcpServers}};
    };
    const auto codex = [](std::optional<std::string> start) {
        return std::vector<SetupFile>{{".codex/config.toml", std::move(start), {}}};
    };
    return {
        {"other servers", "cursor", cursor(others)},
        {"user's own qarn entry", "cursor", cursor(userEntry)},
        {"user's own qarn entry, connected twice", "cursor", cursor(userEntry), SetupShape::plain, true},
        {"user's own qarn entry with a comment, alone", "cursor",
         cursor("{\n  \"mcpServers\": {\n    \"qarn\": { // mine\n      \"command\": \"/opt/qarn/bin/qarn-mcp\",\n"
                "      \"env\": {\"A\": \"1\"}\n    }\n  }\n}\n")},
        {"empty container, tabs", "cursor", cursor("{\n\t\"mcpServers\": {\n\t}\n}\n")},
        {"empty container, tabs, connected twice", "cursor", cursor("{\n\t\"mcpServers\": {\n\t}\n}\n"),
         SetupShape::plain, true},
        {"empty container on one line", "cursor", cursor("{\n  \"mcpServers\": {}\n}\n")},
        {"empty container, compact", "cursor", cursor("{\"mcpServers\":{}}")},
        {"byte order mark", "cursor", cursor(setupBOM + others)},
        {"byte order mark, compact, empty", "cursor", cursor(setupBOM + "{}")},
        {"byte order mark, the user's own entry", "cursor", cursor(setupBOM + userEntry)},
        {"line ends CR LF", "cursor",
         cursor("{\r\n  \"mcpServers\": {\r\n    \"other\": {\"command\": \"/usr/bin/other\"}\r\n  }\r\n}\r\n")},
        {"no final line feed", "cursor", cursor("{\n  \"theme\": 1\n}")},
        {"compact", "cursor", cursor("{\"mcpServers\":{\"other\":{\"command\":\"/usr/bin/other\"}},\"z\":[]}")},
        {"no file", "cursor", cursor(std::nullopt)},
        {"no file, connected twice", "cursor", cursor(std::nullopt), SetupShape::plain, true},
        {"no file and no folder", "cursor", cursor(std::nullopt), SetupShape::folderMissing},
        {"symbolic link", "cursor", cursor(others), SetupShape::symbolicLink},
        {"dangling symbolic link", "cursor", cursor(std::nullopt), SetupShape::danglingLink},
        {"second hard link", "cursor", cursor(userEntry), SetupShape::hardLink},
        {"second hard link, connected twice", "cursor", cursor(others), SetupShape::hardLink, true},
        {"read-only file", "cursor", cursor(userEntry), SetupShape::readOnly},
        {"VS Code: comments, trailing commas, tabs",
         "vscode",
         {{".config/Code/User/mcp.json",
           "{\n\t// mine\n\t\"servers\": {\n\t\t\"x\": {\"command\": \"y\",},\n\t},\n\t\"inputs\": [],\n}\n",
           {"servers"}}}},
        {"VS Code: nothing but a comment holding a comma",
         "vscode",
         {{".config/Code/User/mcp.json", "{\n\t// Servers go here, see the docs\n}\n", {"servers"}}}},
        {"VS Code: mark, CR LF, a comment in the empty container",
         "vscode",
         {{".config/Code/User/mcp.json", setupBOM + "{\r\n  \"servers\": { // none yet\r\n  }\r\n}\r\n", {"servers"}}}},
        {"Claude Code's file with its own qarn entry",
         "claude_code",
         {{".claude.json",
           "{\n  \"numStartups\": 12,\n  \"projects\": {\n    \"/home/u/song\": {\n      \"mcpServers\": {},\n"
           "      \"allowedTools\": []\n    }\n  },\n  \"mcpServers\": {\n    \"qarn\": {\n      \"type\": \"stdio\",\n"
           "      \"command\": \"/opt/qarn/bin/qarn-mcp\",\n      \"args\": [],\n      \"env\": {}\n    }\n  },\n"
           "  \"userID\": \"abc\"\n}",
           mcpServers}}},
        {"Claude Code's file without servers",
         "claude_code",
         {{".claude.json", "{\n  \"numStartups\": 1,\n  \"userID\": \"abc\"\n}", mcpServers}}},
        {"ZCode: an empty outer container and a second file",
         "zcode",
         {{".zcode/cli/config.json", "{\n  \"mcp\": {}\n}\n", {"mcp", "servers"}},
          {".agents/mcp.json", "{\n  \"mcpServers\": {\n  }\n}\n", mcpServers}}},
        {"Codex: no final line feed", "codex", codex("model = \"o3\"")},
        {"Codex: blank lines at the end", "codex", codex("\tmodel = \"o3\"\n\n\n\n")},
        {"Codex: empty file", "codex", codex("")},
        {"Codex: the user's own table", "codex", codex(userTable)},
        {"Codex: the user's own table, connected twice", "codex", codex(userTable), SetupShape::plain, true},
        {"Codex: the user's own table, CR LF", "codex",
         codex("[mcp_servers.qarn]\r\ncommand = \"/opt/qarn/bin/qarn-mcp\"\r\nargs = []\r\n")},
        {"Codex: CR LF", "codex", codex("model = \"o3\"\r\n[mcp_servers.other]\r\ncommand = \"y\"\r\n")},
        {"Codex: byte order mark", "codex", codex(setupBOM + "model = \"o3\"\n")},
        {"Codex: a comment and a last table without a line feed", "codex",
         codex("# mine\n[mcp_servers.other]\ncommand = \"y\"\nargs = []")},
        {"Codex: the user's lines after the table", "codex", codex("model = \"o3\"\n"), SetupShape::plain, false,
         "# mine\n\n[user]\nk = 1\n"},
        {"Codex: a comment after the table, no final line feeds", "codex", codex("model = \"o3\""), SetupShape::plain,
         true, "# mine"},
        {"Codex: no file", "codex", codex(std::nullopt)},
        {"Codex: symbolic link", "codex", codex("model = \"o3\"\n"), SetupShape::symbolicLink},
        {"Codex: dangling symbolic link", "codex", codex(std::nullopt), SetupShape::danglingLink},
        {"Codex: second hard link", "codex", codex("model = \"o3\"\n"), SetupShape::hardLink},
    };
}

unsigned setupMode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class HostSetupRoundTripTest : public ::testing::TestWithParam<SetupCase> {};

// Connect, then disconnect in a later run: every file is what it was, byte for byte, also where it
// held an entry of that name, an empty container or a byte order mark, and a file the connection
// created is gone again; what the user wrote after a Codex table stays.
TEST_P(HostSetupRoundTripTest, GivesEveryFileBackAsItWas) {
    const SetupCase& c = GetParam();
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home);
    // A claude that cannot add servers: Claude Code is configured through its file.
    testing::writeText(dir / "bin/claude", "#!/bin/sh\nexit 1\n");
    ::chmod((dir / "bin/claude").c_str(), 0755);
    const std::map<std::string, std::optional<std::string>> environment = {
        {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}};
    for (const SetupFile& file : c.files) {
        const fs::path path = home / file.relative;
        const fs::path second = home / "dotfiles" / file.relative;
        if (c.shape != SetupShape::folderMissing) fs::create_directories(path.parent_path());
        if (c.shape == SetupShape::danglingLink) {
            fs::create_directories(second.parent_path());
            fs::create_symlink(second, path);
        }
        if (!file.start) continue;
        if (c.shape == SetupShape::symbolicLink) {
            testing::writeText(second, *file.start);
            fs::create_symlink(second, path);
        } else if (c.shape == SetupShape::hardLink) {
            testing::writeText(second, *file.start);
            fs::create_hard_link(second, path);
        } else {
            testing::writeText(path, *file.start);
        }
        if (c.shape == SetupShape::readOnly) ::chmod(path.c_str(), 0444);
    }

    const std::string command = (HostProcess::program().parent_path() / "qarn-mcp").string();
    const std::vector<std::string> arguments = {"--socket", (dir / "agent.sock").string(), "--token-file",
                                                (home / (std::string(".qarn-agent-token-") + c.kind)).string()};
    for (int run = 0; run < (c.connectTwice ? 2 : 1); ++run) {
        HostProcess connect(dir.path(), {"--connect-client", c.kind}, false, environment);
        EXPECT_TRUE(connect.awaitLine("Connected:    "));
        ASSERT_EQ(connect.finish(), 0) << connect.errorOutput();
    }
    for (const SetupFile& file : c.files) {
        SCOPED_TRACE(file.relative);
        if (c.shape == SetupShape::hardLink) {
            EXPECT_EQ(fs::hard_link_count(home / file.relative), 2u);
        }
        const std::string text = readText(home / file.relative);
        if (file.container.empty()) {
            EXPECT_EQ(testing::pythonValue("toml", text, "mcp_servers.qarn.command"), "\"" + command + "\"") << text;
            EXPECT_EQ(testing::pythonValue("toml", text, "mcp_servers.qarn.args"),
                      "[\"--socket\",\"" + arguments[1] + "\",\"--token-file\",\"" + arguments[3] + "\"]");
        } else if (testing::pythonParses("json", text)) {
            std::string entryPath;
            for (const auto& key : file.container) entryPath += key + ".";
            EXPECT_EQ(testing::pythonValue("json", text, entryPath + "qarn"),
                      "{\"type\":\"stdio\",\"command\":\"" + command + "\",\"args\":[\"--socket\",\"" + arguments[1] +
                          "\",\"--token-file\",\"" + arguments[3] + "\"]}")
                << text;
        } else {
            // Comments or trailing commas, which python's reader refuses: the editor finds the same entry.
            EXPECT_FALSE(
                AgentSetupConfigEditor::insertingEntry(text, file.container, "qarn", command, arguments).changed)
                << text;
        }
    }

    for (const SetupFile& file : c.files)
        if (!c.userLinesAfter.empty())
            testing::writeText(home / file.relative, readText(home / file.relative) + c.userLinesAfter);
    {
        HostProcess disconnect(dir.path(), {"--disconnect-client", c.kind}, false, environment);
        EXPECT_TRUE(disconnect.awaitLine("Disconnected: "));
        ASSERT_EQ(disconnect.finish(), 0) << disconnect.errorOutput();
    }
    for (const SetupFile& file : c.files) {
        SCOPED_TRACE(file.relative);
        const fs::path path = home / file.relative;
        if (!c.userLinesAfter.empty()) {
            // Only the table goes; the user's lines follow what the file held, on a line of their own.
            const std::string& start = file.start.value_or("");
            EXPECT_EQ(readText(path), start + (start.empty() || start.back() == '\n' ? "" : "\n") + c.userLinesAfter);
            continue;
        }
        if (c.shape == SetupShape::danglingLink) {
            // The link stays as it was, its target still missing.
            EXPECT_TRUE(fs::is_symlink(path));
            EXPECT_FALSE(fs::exists(home / "dotfiles" / file.relative));
            continue;
        }
        if (!file.start) {
            EXPECT_FALSE(fs::exists(path));
            continue;
        }
        if (c.shape == SetupShape::hardLink) {
            EXPECT_EQ(fs::hard_link_count(path), 2u);
            EXPECT_EQ(readText(home / "dotfiles" / file.relative), *file.start);
        }
        if (c.shape == SetupShape::symbolicLink) {
            EXPECT_TRUE(fs::is_symlink(path));
            EXPECT_EQ(readText(home / "dotfiles" / file.relative), *file.start);
        } else {
            EXPECT_EQ(readText(path), *file.start);
        }
        if (c.shape == SetupShape::readOnly) {
            EXPECT_EQ(setupMode(path), 0444u);
        }
    }
    EXPECT_FALSE(fs::exists(home / (std::string(".qarn-agent-token-") + c.kind)));
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostSetupRoundTripTest, ::testing::ValuesIn(setupCases()),
                         [](const ::testing::TestParamInfo<SetupCase>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

struct HostDamageCase {
    testing::SetupFileDamage damage;
    bool secondConnect;  // else a disconnect
    bool fails;
    bool lockHome = false;  // the unwritable folder is the home, which holds the token file
};

class HostSetupDamageTest : public ::testing::TestWithParam<HostDamageCase> {};

// The user's own "qarn" entry, then the connection, then the file is damaged (or the home folder,
// so that the token file can be neither deleted nor written): a disconnection (or a second
// connection) that cannot finish exits 70 naming the file and why, and keeps the connection with
// its record and token file; once that is mended, the disconnection gives the file back.
TEST_P(HostSetupDamageTest, AStepThatCannotFinishSaysSoAndKeepsTheConnection) {
    const HostDamageCase c = GetParam();
    if (c.damage == testing::SetupFileDamage::unwritable555 && testing::rerunAsOrdinaryUser()) return;
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path file = home / ".cursor/mcp.json";
    testing::writeText(
        file,
        "{\n  \"mcpServers\": {\n    \"qarn\": {\"command\": \"/opt/qarn/bin/qarn-mcp\", \"args\": []},\n"
        "    \"other\": {\"command\": \"/usr/bin/other\"}\n  }\n}\n");
    const testing::SetupFileState before = testing::setupFileState(file);
    {
        HostProcess connect(dir.path(), {"--connect-client", "cursor"});
        ASSERT_EQ(connect.finish(), 0) << connect.errorOutput();
    }
    const fs::path tokenFile = home / ".qarn-agent-token-cursor";
    const std::string token = readText(tokenFile);
    ASSERT_FALSE(token.empty());

    // A token file that holds the token privately is not written again: one readable by others is.
    if (c.secondConnect && c.lockHome) ::chmod(tokenFile.c_str(), 0644);
    testing::SetupFileDamageGuard damage(c.damage, file, c.lockHome ? std::optional(home) : std::nullopt);
    if (!damage.skipReason().empty()) GTEST_SKIP() << damage.skipReason();
    const testing::SetupFileState damaged = testing::setupFileState(file);
    {
        HostProcess step(dir.path(), {c.secondConnect ? "--connect-client" : "--disconnect-client", "cursor"});
        const bool saidDisconnected = step.awaitLine("Disconnected: ").has_value();
        const int status = step.finish();
        if (c.fails) {
            EXPECT_EQ(status, HostOptions::internalFailure);
            EXPECT_FALSE(saidDisconnected);
            EXPECT_NE(step.errorOutput().find((c.lockHome ? tokenFile : file).string()), std::string::npos)
                << step.errorOutput();
            const char* why = c.damage == testing::SetupFileDamage::strayLine       ? "not valid JSON"
                              : c.damage == testing::SetupFileDamage::tooDeep       ? "nesting deeper than 512 levels"
                              : c.damage == testing::SetupFileDamage::unwritable555 ? "Permission denied"
                                                                                    : "Operation not permitted";
            EXPECT_NE(step.errorOutput().find(why), std::string::npos) << step.errorOutput();
            EXPECT_EQ(testing::setupFileState(file), damaged);
            EXPECT_EQ(readText(tokenFile), token);
            EXPECT_NE(readText(dir / "settings.json").find("\"adapterID\":\"cursor\""), std::string::npos);
        } else {
            EXPECT_EQ(status, 0) << step.errorOutput();
        }
    }
    damage.mend();
    {
        HostProcess disconnect(dir.path(), {"--disconnect-client", "cursor"});
        EXPECT_TRUE(disconnect.awaitLine("Disconnected: Cursor"));
        EXPECT_EQ(disconnect.finish(), 0) << disconnect.errorOutput();
    }
    EXPECT_EQ(testing::setupFileState(file), before);
    EXPECT_FALSE(fs::exists(tokenFile));
    HostProcess again(dir.path(), {"--disconnect-client", "cursor"});
    EXPECT_TRUE(again.awaitLine("Not connected: Cursor"));
    EXPECT_EQ(again.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HostSetupDamageTest,
    ::testing::Values(HostDamageCase{testing::SetupFileDamage::unwritable555, false, true},
                      HostDamageCase{testing::SetupFileDamage::unwritableImmutable, false, true},
                      HostDamageCase{testing::SetupFileDamage::strayLine, false, true},
                      HostDamageCase{testing::SetupFileDamage::tooDeep, false, true},
                      HostDamageCase{testing::SetupFileDamage::unwritable555, true, false},
                      HostDamageCase{testing::SetupFileDamage::unwritableImmutable, true, false},
                      HostDamageCase{testing::SetupFileDamage::strayLine, true, true},
                      HostDamageCase{testing::SetupFileDamage::tooDeep, true, true},
                      HostDamageCase{testing::SetupFileDamage::unwritable555, false, true, true},
                      HostDamageCase{testing::SetupFileDamage::unwritableImmutable, false, true, true},
                      HostDamageCase{testing::SetupFileDamage::unwritable555, true, true, true},
                      HostDamageCase{testing::SetupFileDamage::unwritableImmutable, true, true, true}),
    [](const ::testing::TestParamInfo<HostDamageCase>& info) {
        std::string name = info.param.secondConnect ? "SecondConnect_" : "Disconnect_";
        if (info.param.lockHome) name += "Home_";
        for (const char ch : std::string(testing::setupFileDamageName(info.param.damage)))
            if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
        return name;
    });

// A client that is only given a snippet still gets a client record and a token file, and says so;
// once it is disconnected the instructions no longer point at the deleted file.
TEST(HostSetupActionTest, AnOtherClientIsToldWhatWasCreatedAndTheInstructionsFollowTheDisconnect) {
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path instructions = dir / "AgentSetup" / "QARN-AGENT-SETUP.md";
    {
        HostProcess connect(dir.path(), {"--connect-client", "other"});
        const auto tokenFile = connect.awaitLine("Token file:   ");
        EXPECT_TRUE(
            connect.awaitLine("Nothing was configured: the client and its token file above were created for "
                              "the snippet below; --disconnect-client other removes both."));
        EXPECT_EQ(connect.finish(), 0) << connect.errorOutput();
        ASSERT_TRUE(tokenFile);
        EXPECT_EQ(tokenFile->substr(0, tokenFile->find(" (token ")), (home / ".qarn-agent-token-other").string());
    }
    EXPECT_TRUE(fs::exists(home / ".qarn-agent-token-other"));
    EXPECT_NE(readText(instructions).find((home / ".qarn-agent-token-other").string()), std::string::npos);
    {
        HostProcess disconnect(dir.path(), {"--disconnect-client", "other"});
        EXPECT_TRUE(disconnect.awaitLine("Disconnected: Other"));
        EXPECT_EQ(disconnect.finish(), 0) << disconnect.errorOutput();
    }
    EXPECT_FALSE(fs::exists(home / ".qarn-agent-token-other"));
    const std::string after = readText(instructions);
    EXPECT_EQ(after.find(".qarn-agent-token"), std::string::npos) << after;
    EXPECT_NE(after.find("已断开"), std::string::npos) << after;
    EXPECT_FALSE(fs::exists(dir / DemoProjectFactory::projectDirectoryName));
}

// The PATH of a host run: the claude stand-in in DIR/bin first, or no claude at all.
std::map<std::string, std::optional<std::string>> claudePath(const fs::path& dir, bool withClaude) {
    return {{"PATH", (withClaude ? (dir / "bin").string() + ":" : std::string()) + "/usr/bin:/bin"}};
}

// One run of qarn-host; its exit status, with what it printed to standard error on failure.
int runHostStep(const fs::path& dir, std::vector<std::string> arguments, bool withClaude,
                std::optional<std::string> line = std::nullopt, std::string* errorOutput = nullptr) {
    HostProcess step(dir, std::move(arguments), false, claudePath(dir, withClaude));
    if (line) {
        EXPECT_TRUE(step.awaitLine(*line)) << *line;
    }
    const int status = step.finish();
    if (errorOutput) *errorOutput = step.errorOutput();
    return status;
}

enum class ClaudeBlock { removeFails, folder555, folderImmutable };

class HostClaudeDisconnectTest : public ::testing::TestWithParam<ClaudeBlock> {};

// Claude Code connected through its file (a link into ~/dotfiles) and then through claude. A
// disconnection that cannot finish, because claude cannot remove the server or the file cannot be
// written back, exits 70 saying why and leaves everything, the registration included; claude is not
// asked before the files are given back. Once that is mended, the disconnection finishes.
TEST_P(HostClaudeDisconnectTest, ARegistrationStaysWhenTheDisconnectionCannotFinish) {
    const ClaudeBlock block = GetParam();
    if (block == ClaudeBlock::folder555 && testing::rerunAsOrdinaryUser()) return;
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path bin = dir / "bin";
    const fs::path target = home / "dotfiles/claude.json";
    const std::string original = "{\n  \"numStartups\": 3\n}\n";
    testing::writeText(target, original);
    fs::create_symlink(target, home / ".claude.json");
    testing::writeFakeClaude(bin);
    testing::writeText(bin / "no-add", "");
    ASSERT_EQ(runHostStep(dir.path(), {"--connect-client", "claude_code"}, true, "Method:       json"), 0);
    fs::remove(bin / "no-add");
    ASSERT_EQ(runHostStep(dir.path(), {"--connect-client", "claude_code"}, true, "Method:       cli"), 0);
    const fs::path tokenFile = home / ".qarn-agent-token-claude_code";
    EXPECT_EQ(testing::fakeClaudeTokenFiles(bin), std::vector<std::string>{tokenFile.string()});
    const std::string registry = readText(bin / "registry");
    const testing::SetupFileState connected = testing::setupFileState(target);
    const std::string token = readText(tokenFile);
    ASSERT_FALSE(token.empty());

    std::optional<testing::UnwritableFolder> locked;
    if (block == ClaudeBlock::removeFails) {
        testing::writeText(bin / "fail-remove", "");
    } else {
        locked.emplace(target.parent_path(), block == ClaudeBlock::folder555
                                                 ? testing::UnwritableFolder::Way::mode555
                                                 : testing::UnwritableFolder::Way::immutable);
        if (!locked->skipReason().empty()) GTEST_SKIP() << locked->skipReason();
    }
    const std::size_t callsBefore = readText(bin / "calls").size();
    std::string errors;
    EXPECT_EQ(runHostStep(dir.path(), {"--disconnect-client", "claude_code"}, true, std::nullopt, &errors),
              HostOptions::internalFailure);
    EXPECT_NE(errors.find(block == ClaudeBlock::removeFails ? "`claude mcp remove` failed (exit 1): cannot remove"
                                                            : (home / ".claude.json").string()),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("It stays connected"), std::string::npos) << errors;
    const std::string calls = readText(bin / "calls").substr(callsBefore);
    if (block != ClaudeBlock::removeFails) {
        EXPECT_EQ(calls.find("mcp remove"), std::string::npos) << calls;
    }
    EXPECT_EQ(readText(bin / "registry"), registry);
    EXPECT_EQ(testing::setupFileState(target), connected);
    EXPECT_EQ(readText(tokenFile), token);

    fs::remove(bin / "fail-remove");
    if (locked) locked->mend();
    EXPECT_EQ(runHostStep(dir.path(), {"--disconnect-client", "claude_code"}, true, "Disconnected: Claude Code"), 0);
    EXPECT_EQ(readText(bin / "registry"), "");
    EXPECT_EQ(readText(target), original);
    EXPECT_TRUE(fs::is_symlink(home / ".claude.json"));
    EXPECT_FALSE(fs::exists(tokenFile));
}

INSTANTIATE_TEST_SUITE_P(Blocks, HostClaudeDisconnectTest,
                         ::testing::Values(ClaudeBlock::removeFails, ClaudeBlock::folder555,
                                           ClaudeBlock::folderImmutable),
                         [](const ::testing::TestParamInfo<ClaudeBlock>& info) {
                             return std::string(info.param == ClaudeBlock::removeFails ? "ClaudeFailsToRemove"
                                                : info.param == ClaudeBlock::folder555 ? "FileFolderMode555"
                                                                                       : "FileFolderImmutable");
                         });

// A disconnection without claude on the PATH leaves the registration, which reads Claude Code's own
// token file; that disconnection says so at once. No other kind is ever given that file, so the
// registration cannot sign in as another client; Claude Code connected again through claude takes
// the registration it finds as its own.
TEST(HostSetupActionTest, ATokenFileALeftRegistrationNamesGoesToNoOtherClient) {
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path bin = dir / "bin";
    testing::writeFakeClaude(bin);
    const std::string own = (home / ".qarn-agent-token-claude_code").string();
    ASSERT_EQ(runHostStep(dir.path(), {"--connect-client", "claude_code"}, true, "Method:       cli"), 0);
    EXPECT_EQ(testing::fakeClaudeTokenFiles(bin), std::vector<std::string>{own});
    {
        HostProcess away(dir.path(), {"--disconnect-client", "claude_code"}, false, claudePath(dir.path(), false));
        std::vector<std::string> lines;
        away.awaitLine("\x01", lines);
        EXPECT_EQ(away.finish(), 0) << away.errorOutput();
        const std::string said = [&] {
            std::string all;
            for (const auto& line : lines) all += line + "\n";
            return all;
        }();
        EXPECT_NE(said.find("Disconnected: Claude Code"), std::string::npos) << said;
        EXPECT_NE(said.find("Not removed:  a `qarn` server registered with claude may still read " + own +
                            ": claude is not on the PATH; run --disconnect-client claude_code again where it is."),
                  std::string::npos)
            << said;
    }
    EXPECT_EQ(testing::fakeClaudeTokenFiles(bin), std::vector<std::string>{own});
    EXPECT_FALSE(fs::exists(own));

    for (const char* kind : {"cursor", "codex"}) {
        SCOPED_TRACE(kind);
        HostProcess connect(dir.path(), {"--connect-client", kind}, false, claudePath(dir.path(), false));
        const auto tokenLine = connect.awaitLine("Token file:   ");
        EXPECT_EQ(connect.finish(), 0) << connect.errorOutput();
        ASSERT_TRUE(tokenLine);
        EXPECT_EQ(tokenLine->substr(0, tokenLine->find(" (token ")), (home / ".qarn-agent-token-").string() + kind);
        EXPECT_FALSE(fs::exists(own));
        EXPECT_FALSE(fs::exists(home / ".qarn-agent-token"));
        EXPECT_EQ(runHostStep(dir.path(), {"--disconnect-client", kind}, false, "Disconnected: "), 0);
    }

    ASSERT_EQ(runHostStep(dir.path(), {"--connect-client", "claude_code"}, true, "Method:       cli"), 0);
    EXPECT_EQ(testing::fakeClaudeTokenFiles(bin), std::vector<std::string>{own});
    ASSERT_EQ(runHostStep(dir.path(), {"--disconnect-client", "claude_code"}, true, "Disconnected: Claude Code"), 0);
    EXPECT_EQ(readText(bin / "registry"), "");
}

// One run of qarn-host with claude on the PATH or not, its home in `home`.
struct HostSetupRun {
    int status;
    std::vector<std::string> lines;  // standard output
    std::string errors;
};
HostSetupRun runWithHome(const fs::path& dir, const fs::path& home, std::vector<std::string> arguments,
                         bool withClaude) {
    auto environment = claudePath(dir, withClaude);
    environment["HOME"] = home.string();
    HostProcess step(dir, std::move(arguments), false, environment);
    HostSetupRun run;
    step.awaitLine("\x01", run.lines);
    run.status = step.finish();
    run.errors = step.errorOutput();
    return run;
}

bool saysLine(const HostSetupRun& run, const std::string& prefix) {
    return std::any_of(run.lines.begin(), run.lines.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

// What a killed or interrupted run may have staged beside the token files in `home`.
std::vector<std::string> stagedTokenFiles(const fs::path& home) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home))
        if (entry.path().filename().string().rfind("..qarn-agent-token", 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

struct LeftBehindCase {
    const char* name;
    const char* homeName;
    bool quotedListing;
};

class HostLeftRegistrationTest : public ::testing::TestWithParam<LeftBehindCase> {};

// Claude Code through claude, disconnected without it, connected through its file and disconnected
// with claude again: the registration left behind is recognised however the listing writes its
// token file, and removed; the token file then goes to the next client with no registration reading
// it. A listing that shows the file under a path that cannot be compared stops the disconnection
// with nothing changed.
TEST_P(HostLeftRegistrationTest, IsRemovedOrTheDisconnectionSaysWhyNot) {
    const LeftBehindCase c = GetParam();
    TempDir dir;
    const fs::path home = dir / c.homeName;
    const fs::path bin = dir / "bin";
    testing::writeFakeClaude(bin);
    if (c.quotedListing) testing::writeText(bin / "quote", "");
    const std::string shared = (home / ".qarn-agent-token-claude_code").string();
    auto step = [&](std::vector<std::string> arguments, bool withClaude) {
        return runWithHome(dir.path(), home, std::move(arguments), withClaude);
    };
    ASSERT_TRUE(saysLine(step({"--connect-client", "claude_code"}, true), "Method:       cli"));
    ASSERT_EQ(testing::fakeClaudeTokenFiles(bin), std::vector<std::string>{shared});
    ASSERT_EQ(step({"--disconnect-client", "claude_code"}, false).status, 0);
    ASSERT_TRUE(saysLine(step({"--connect-client", "claude_code"}, false), "Method:       json"));
    const std::string registry = readText(bin / "registry");

    // A listing that shows the token file through "~" cannot be told apart from one of ours.
    testing::writeText(bin / "registry", "qarn: /opt/qarn-mcp --token-file ~/.qarn-agent-token-claude_code\n");
    HostSetupRun unclear = step({"--disconnect-client", "claude_code"}, true);
    EXPECT_EQ(unclear.status, HostOptions::internalFailure);
    EXPECT_FALSE(saysLine(unclear, "Disconnected:"));
    EXPECT_NE(unclear.errors.find("cannot be told apart from a server reading " + shared), std::string::npos)
        << unclear.errors;
    EXPECT_EQ(readText(bin / "registry"), "qarn: /opt/qarn-mcp --token-file ~/.qarn-agent-token-claude_code\n");
    EXPECT_NE(readText(dir / "settings.json").find("\"adapterID\":\"claude_code\""), std::string::npos);
    EXPECT_TRUE(fs::exists(shared));

    testing::writeText(bin / "registry", registry);
    const HostSetupRun disconnect = step({"--disconnect-client", "claude_code"}, true);
    EXPECT_EQ(disconnect.status, 0) << disconnect.errors;
    EXPECT_TRUE(saysLine(disconnect, "Disconnected: Claude Code"));
    EXPECT_EQ(readText(bin / "registry"), "");

    const HostSetupRun cursor = step({"--connect-client", "cursor"}, false);
    EXPECT_EQ(cursor.status, 0) << cursor.errors;
    EXPECT_TRUE(saysLine(cursor, "Token file:   " + (home / ".qarn-agent-token-cursor").string() + " "));
    EXPECT_EQ(readText(bin / "registry"), "");
}

INSTANTIATE_TEST_SUITE_P(Listings, HostLeftRegistrationTest,
                         ::testing::Values(LeftBehindCase{"Plain", "home", false},
                                           LeftBehindCase{"HomeWithASpace", "my home", false},
                                           LeftBehindCase{"QuotedListing", "my home", true},
                                           LeftBehindCase{"HomeWithAColon", "home: x", false}),
                         [](const ::testing::TestParamInfo<LeftBehindCase>& info) {
                             return std::string(info.param.name);
                         });

// A registration left behind with no client of that kind left: a disconnection without claude says
// that it may remain, one with claude removes it (or says why it cannot, keeping the record).
TEST(HostSetupActionTest, ADisconnectionWithoutAClientRemovesARegistrationLeftBehind) {
    TempDir dir;
    const fs::path home = dir / "my home";
    const fs::path bin = dir / "bin";
    testing::writeFakeClaude(bin);
    const std::string shared = (home / ".qarn-agent-token-claude_code").string();
    auto step = [&](std::vector<std::string> arguments, bool withClaude) {
        return runWithHome(dir.path(), home, std::move(arguments), withClaude);
    };
    ASSERT_EQ(step({"--connect-client", "claude_code"}, true).status, 0);
    ASSERT_EQ(step({"--disconnect-client", "claude_code"}, false).status, 0);
    const std::string registry = readText(bin / "registry");
    ASSERT_EQ(testing::fakeClaudeTokenFiles(bin), std::vector<std::string>{shared});

    const HostSetupRun away = step({"--disconnect-client", "claude_code"}, false);
    EXPECT_EQ(away.status, 0);
    // What may remain is not "not connected".
    EXPECT_FALSE(saysLine(away, "Not connected:"));
    EXPECT_TRUE(saysLine(away, "Not removed:  a `qarn` server an earlier connection left with claude may still read " +
                                   shared + ": claude is not on the PATH"));

    testing::writeText(bin / "fail-remove", "");
    const HostSetupRun refused = step({"--disconnect-client", "claude_code"}, true);
    EXPECT_EQ(refused.status, HostOptions::internalFailure);
    EXPECT_NE(refused.errors.find("`claude mcp remove` failed (exit 1): cannot remove"), std::string::npos)
        << refused.errors;
    EXPECT_EQ(readText(bin / "registry"), registry);
    fs::remove(bin / "fail-remove");

    const HostSetupRun removed = step({"--disconnect-client", "claude_code"}, true);
    EXPECT_EQ(removed.status, 0) << removed.errors;
    EXPECT_TRUE(saysLine(removed, "Disconnected: Claude Code (the `qarn` server an earlier connection left"));
    EXPECT_EQ(readText(bin / "registry"), "");
    EXPECT_TRUE(saysLine(step({"--disconnect-client", "claude_code"}, true), "Not connected: Claude Code"));
    EXPECT_TRUE(saysLine(step({"--connect-client", "cursor"}, false),
                         "Token file:   " + (home / ".qarn-agent-token-cursor").string() + " "));
}

struct TokenShape {
    const char* name;
    unsigned mode;
    bool hardLink;
    bool symbolicLink;
};

class HostFailedReconnectionTest : public ::testing::TestWithParam<TokenShape> {};

// A re-connection that fails (the client's file no longer reads as JSON) leaves the token file of
// the connection made before exactly as the user has it: bytes, mode, links, a link as a link.
TEST_P(HostFailedReconnectionTest, LeavesTheTokenFileAsItWas) {
    const TokenShape c = GetParam();
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path file = home / ".cursor/mcp.json";
    {
        HostProcess connect(dir.path(), {"--connect-client", "cursor"});
        ASSERT_EQ(connect.finish(), 0) << connect.errorOutput();
    }
    const fs::path token = home / ".qarn-agent-token-cursor";
    const fs::path elsewhere = home / "dotfiles/token";
    fs::create_directories(elsewhere.parent_path());
    if (c.symbolicLink) {
        fs::rename(token, elsewhere);
        fs::create_symlink(elsewhere, token);
    } else if (c.hardLink) {
        fs::create_hard_link(token, elsewhere);
    }
    ::chmod(token.c_str(), c.mode);
    const testing::SetupFileState before = testing::setupFileState(token);
    const testing::SetupFileState otherBefore = testing::setupFileState(elsewhere);
    testing::writeText(file, readText(file) + "stray\n");
    {
        HostProcess again(dir.path(), {"--connect-client", "cursor"});
        EXPECT_EQ(again.finish(), HostOptions::internalFailure);
        EXPECT_NE(again.errorOutput().find("not valid JSON"), std::string::npos) << again.errorOutput();
    }
    EXPECT_EQ(testing::setupFileState(token), before);
    EXPECT_EQ(testing::setupFileState(elsewhere), otherBefore);
    EXPECT_TRUE(stagedTokenFiles(home).empty());
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostFailedReconnectionTest,
                         ::testing::Values(TokenShape{"ReadOnlyWithASecondLink", 0400, true, false},
                                           TokenShape{"SymbolicLink", 0600, false, true}),
                         [](const ::testing::TestParamInfo<TokenShape>& info) { return std::string(info.param.name); });

// Waits for the claude stand-in to hang in `mcp remove` (it writes its process id into the FIFO
// "hung"); its process id, nothing when it does not come in time.
std::optional<pid_t> awaitHungClaude(const fs::path& bin) {
    const int fd = ::open((bin / "hung").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (::poll(&waiting, 1, std::max(left, 1)) <= 0) continue;
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.find('\n') == std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
}

class HostHungClaudeTest : public ::testing::TestWithParam<int> {};

// claude hangs in `mcp remove`. SIGINT or SIGTERM stops the wait at once: the hung program is
// killed, the token file given back as it was and nothing staged is left; the run says why and ends
// by the signal. A run killed outright leaves its staged token file, which the next run puts back
// before it finishes the disconnection.
TEST_P(HostHungClaudeTest, AnInterruptedOrKilledDisconnectionLeavesNothingStaged) {
    const int signal = GetParam();
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path bin = dir / "bin";
    testing::writeFakeClaude(bin);
    ASSERT_EQ(runHostStep(dir.path(), {"--connect-client", "claude_code"}, true, "Method:       cli"), 0);
    const fs::path token = home / ".qarn-agent-token-claude_code";
    ::chmod(token.c_str(), 0400);
    const testing::SetupFileState before = testing::setupFileState(token);
    const std::string registry = readText(bin / "registry");
    ASSERT_EQ(::mkfifo((bin / "hung").c_str(), 0600), 0);
    testing::writeText(bin / "hang-remove", "");
    {
        HostProcess disconnect(dir.path(), {"--disconnect-client", "claude_code"}, false, claudePath(dir.path(), true));
        const auto hung = awaitHungClaude(bin);
        ASSERT_TRUE(hung);
        EXPECT_FALSE(fs::exists(token));
        disconnect.finish(signal);
        if (signal == SIGKILL) {
            ::kill(*hung, SIGKILL);
            EXPECT_EQ(stagedTokenFiles(home).size(), 1u);
        } else {
            EXPECT_EQ(disconnect.endingSignal(), signal) << disconnect.errorOutput();
            EXPECT_NE(disconnect.errorOutput().find("qarn-host: interrupted by signal " + std::to_string(signal)),
                      std::string::npos)
                << disconnect.errorOutput();
            EXPECT_NE(disconnect.errorOutput().find("`claude mcp remove` was stopped: qarn-host was interrupted"),
                      std::string::npos)
                << disconnect.errorOutput();
            EXPECT_NE(disconnect.errorOutput().find("It stays connected"), std::string::npos);
            EXPECT_EQ(::kill(*hung, 0), -1);
            EXPECT_EQ(testing::setupFileState(token), before);
            EXPECT_TRUE(stagedTokenFiles(home).empty());
        }
    }
    EXPECT_EQ(readText(bin / "registry"), registry);
    fs::remove(bin / "hang-remove");
    fs::remove(bin / "hung");
    ASSERT_EQ(runHostStep(dir.path(), {"--disconnect-client", "claude_code"}, true, "Disconnected: Claude Code"), 0);
    EXPECT_EQ(readText(bin / "registry"), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(token)));
    EXPECT_TRUE(stagedTokenFiles(home).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, HostHungClaudeTest, ::testing::Values(SIGINT, SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT    ? "Interrupt"
                                                : info.param == SIGTERM ? "Terminate"
                                                                        : "Kill");
                         });

// Whether settings.json keeps a client of that kind: one with its setup record, or one a connection
// of it created under its title.
bool recordsClientOf(const fs::path& dir, const std::string& kind) {
    const Json settings = json::parse(readText(dir / "settings.json"));
    const std::string title = kind == "cursor" ? "Cursor" : kind == "codex" ? "Codex" : "Claude Code";
    const Json* access = settings.contains("agentAccess") ? &settings["agentAccess"] : nullptr;
    if (!access || !access->contains("clients")) return false;
    for (const Json& client : (*access)["clients"]) {
        if (client.contains("setup") && client["setup"].value("adapterID", "") == kind) return true;
        if (client.value("name", "") == title) return true;
    }
    return false;
}

struct KilledConnectionCase {
    const char* kind;
    const char* step;  // where the connecting run is killed; "add": claude kills it after registering
};

class HostKilledConnectionTest : public ::testing::TestWithParam<KilledConnectionCase> {};

// A connection killed at any one of its steps is settled by the next run, whichever it is: what it
// made goes (its configuration entry, client, token file and claude's registration), the user's
// file comes back as it was, and no disconnection says "Not connected" while a registration or a
// client of that kind remains. Once the record was saved, the connection stands.
TEST_P(HostKilledConnectionTest, IsSettledByTheNextRun) {
    const KilledConnectionCase c = GetParam();
    const std::string kind = c.kind;
    for (const char* next : {"disconnect", "connect codex", "start"}) {
        SCOPED_TRACE(next);
        TempDir dir;
        const fs::path home = dir / "home";
        const fs::path bin = dir / "bin";
        testing::writeFakeClaude(bin);
        // Cursor's file holds the user's own `qarn` entry, which the connection replaces.
        const std::string userFile =
            kind == "cursor"
                ? "{\n  \"mcpServers\": {\n    \"qarn\": {\"command\": \"/opt/their/qarn\"},\n    \"other\": "
                  "{\"command\": \"/usr/bin/other\"}\n  }\n}\n"
                : "{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"/usr/bin/other\"}\n  }\n}\n";
        const fs::path config = kind == "cursor" ? home / ".cursor/mcp.json" : home / ".claude.json";
        testing::writeText(config, userFile);
        auto environment = claudePath(dir.path(), true);
        if (std::string(c.step) == "add") testing::writeText(bin / "kill-after-add", "");
        else environment["QARN_TEST_SETUP_KILL_AT"] = c.step;
        {
            HostProcess connect(dir.path(), {"--connect-client", kind}, false, environment);
            connect.finish();
            ASSERT_EQ(connect.endingSignal(), std::optional<int>(SIGKILL)) << connect.errorOutput();
        }
        fs::remove(bin / "kill-after-add");
        const bool stands = std::string(c.step) == "recorded";

        if (std::string(next) == "connect codex") {
            EXPECT_EQ(runHostStep(dir.path(), {"--connect-client", "codex"}, true, "Connected:    Codex"), 0);
        } else if (std::string(next) == "start") {
            HostProcess host(dir.path(), {}, false, claudePath(dir.path(), true));
            ASSERT_TRUE(host.awaitLine("Agent socket: ")) << host.finish(SIGTERM) << host.errorOutput();
            EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
        }
        if (!stands && std::string(next) != "disconnect") {
            // Settled by that run: nothing of the connection is left before any disconnection, and
            // the instructions name no token file of it.
            EXPECT_FALSE(recordsClientOf(dir.path(), kind));
            EXPECT_EQ(readText(bin / "registry"), "");
            EXPECT_EQ(readText(config), userFile);
            EXPECT_FALSE(fs::exists(home / (".qarn-agent-token-" + kind)));
            const fs::path instructions = dir / "AgentSetup/QARN-AGENT-SETUP.md";
            if (fs::exists(instructions)) {
                EXPECT_EQ(readText(instructions).find(".qarn-agent-token-" + kind), std::string::npos);
            }
        }
        HostProcess disconnect(dir.path(), {"--disconnect-client", kind}, false, claudePath(dir.path(), true));
        std::vector<std::string> lines;
        disconnect.awaitLine("\x01", lines);
        EXPECT_EQ(disconnect.finish(), 0) << disconnect.errorOutput();
        const bool notConnected = std::any_of(
            lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("Not connected:", 0) == 0; });
        EXPECT_EQ(notConnected, !stands) << disconnect.errorOutput();
        EXPECT_EQ(readText(bin / "registry"), "");
        EXPECT_FALSE(recordsClientOf(dir.path(), kind));
        EXPECT_EQ(readText(config), userFile);
        EXPECT_FALSE(fs::exists(home / (".qarn-agent-token-" + kind)));
        EXPECT_FALSE(fs::exists(dir / "AgentSetup" / ("connecting-" + kind + ".json")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HostKilledConnectionTest,
    ::testing::Values(KilledConnectionCase{"claude_code", "intent"}, KilledConnectionCase{"claude_code", "client"},
                      KilledConnectionCase{"claude_code", "token"}, KilledConnectionCase{"claude_code", "add"},
                      KilledConnectionCase{"claude_code", "configured"}, KilledConnectionCase{"claude_code", "written"},
                      KilledConnectionCase{"claude_code", "checked"}, KilledConnectionCase{"claude_code", "recording"},
                      KilledConnectionCase{"claude_code", "recorded"}, KilledConnectionCase{"cursor", "client"},
                      KilledConnectionCase{"cursor", "instructions"}, KilledConnectionCase{"cursor", "configured"},
                      KilledConnectionCase{"cursor", "written"}, KilledConnectionCase{"cursor", "checked"},
                      KilledConnectionCase{"cursor", "recording"}),
    [](const ::testing::TestParamInfo<KilledConnectionCase>& info) {
        std::string name = std::string(info.param.kind) + "_" + info.param.step;
        std::erase(name, '_');
        return name;
    });

// A killed connection whose file cannot be given back (the user broke it meanwhile) is not settled
// by guessing: the next run exits 70 saying why and keeps the record; once the file is mended the
// run after settles it and the file is as the user had it.
TEST(HostSetupActionTest, AKilledConnectionThatCannotBeTakenBackKeepsItsRecord) {
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path file = home / ".cursor/mcp.json";
    const std::string userFile = "{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"/usr/bin/other\"}\n  }\n}\n";
    testing::writeText(file, userFile);
    {
        HostProcess connect(dir.path(), {"--connect-client", "cursor"}, false,
                            {{"QARN_TEST_SETUP_KILL_AT", "written"}});
        connect.finish();
        ASSERT_EQ(connect.endingSignal(), std::optional<int>(SIGKILL)) << connect.errorOutput();
    }
    const fs::path intent = dir / "AgentSetup/connecting-cursor.json";
    ASSERT_TRUE(fs::exists(intent));
    const std::string written = readText(file);
    testing::writeText(file, written + "stray\n");
    std::string errors;
    EXPECT_EQ(runHostStep(dir.path(), {"--disconnect-client", "cursor"}, false, std::nullopt, &errors),
              HostOptions::internalFailure);
    EXPECT_NE(errors.find("could not be taken back"), std::string::npos) << errors;
    EXPECT_NE(errors.find(intent.string() + " is kept"), std::string::npos) << errors;
    EXPECT_TRUE(fs::exists(intent));
    EXPECT_EQ(readText(file), written + "stray\n");
    testing::writeText(file, written);
    EXPECT_EQ(runHostStep(dir.path(), {"--disconnect-client", "cursor"}, false, "Not connected: Cursor"), 0);
    EXPECT_FALSE(fs::exists(intent));
    EXPECT_EQ(readText(file), userFile);
    EXPECT_FALSE(recordsClientOf(dir.path(), "cursor"));
    EXPECT_FALSE(fs::exists(home / ".qarn-agent-token-cursor"));
}

// `claude mcp add` registers the server and then fails, or the run is stopped while it hangs: the
// connection takes the registration back through claude, or, when claude cannot remove it, keeps it
// on record, says so and exits 70; a later disconnection removes it.
TEST(HostSetupActionTest, AnAddThatMayHaveRegisteredIsTakenBackOrKeptOnRecord) {
    for (const bool removalFails : {false, true}) {
        for (const char* way : {"fail-after-add", "hang-after-add"}) {
            SCOPED_TRACE(std::string(way) + (removalFails ? ", claude cannot remove" : ""));
            TempDir dir;
            const fs::path home = dir / "home";
            const fs::path bin = dir / "bin";
            testing::writeFakeClaude(bin);
            testing::writeText(bin / way, "");
            if (removalFails) testing::writeText(bin / "fail-remove", "");
            const bool hangs = std::string(way) == "hang-after-add";
            if (hangs) {
                ASSERT_EQ(::mkfifo((bin / "hung").c_str(), 0600), 0);
            }
            HostProcess connect(dir.path(), {"--connect-client", "claude_code"}, false, claudePath(dir.path(), true));
            if (hangs) {
                const auto hung = awaitHungClaude(bin);
                ASSERT_TRUE(hung);
                connect.signal(SIGTERM);
            }
            const int status = connect.finish();
            if (hangs) {
                EXPECT_EQ(connect.endingSignal(), std::optional<int>(SIGTERM)) << connect.errorOutput();
            } else {
                EXPECT_EQ(status, HostOptions::internalFailure) << connect.errorOutput();
            }
            fs::remove(bin / way);
            EXPECT_FALSE(recordsClientOf(dir.path(), "claude_code"));
            EXPECT_FALSE(fs::exists(home / ".qarn-agent-token-claude_code"));
            if (!removalFails) {
                EXPECT_EQ(readText(bin / "registry"), "");
                continue;
            }
            EXPECT_NE(
                connect.errorOutput().find("Not removed: a `qarn` server claude may have registered may still read " +
                                           (home / ".qarn-agent-token-claude_code").string()),
                std::string::npos)
                << connect.errorOutput();
            EXPECT_FALSE(readText(bin / "registry").empty());
            // Cursor, connected meanwhile, gets a file of its own: the registration cannot sign in as it.
            HostProcess cursor(dir.path(), {"--connect-client", "cursor"}, false, claudePath(dir.path(), false));
            const auto tokenLine = cursor.awaitLine("Token file:   ");
            EXPECT_EQ(cursor.finish(), 0) << cursor.errorOutput();
            ASSERT_TRUE(tokenLine);
            EXPECT_EQ(tokenLine->substr(0, tokenLine->find(" (token ")), (home / ".qarn-agent-token-cursor").string());
            fs::remove(bin / "fail-remove");
            EXPECT_EQ(
                runHostStep(dir.path(), {"--disconnect-client", "claude_code"}, true, "Disconnected: Claude Code"), 0);
            EXPECT_EQ(readText(bin / "registry"), "");
        }
    }
}

// Holds the fake claude in a paused command ("pause-add", "pause-remove", "pause-list") until
// released: the pipe "go" stays open here, so a line written to it waits for the reader.
class ClaudeGate {
public:
    explicit ClaudeGate(const fs::path& bin) {
        ::mkfifo((bin / "hung").c_str(), 0600);
        ::mkfifo((bin / "go").c_str(), 0600);
        go_ = ::open((bin / "go").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~ClaudeGate() {
        if (go_ >= 0) ::close(go_);
    }
    ClaudeGate(const ClaudeGate&) = delete;
    ClaudeGate& operator=(const ClaudeGate&) = delete;
    bool release() { return go_ >= 0 && ::write(go_, "\n", 1) == 1; }

private:
    int go_ = -1;
};

// The token a token file holds, without its line feed.
std::string tokenIn(const fs::path& file) {
    std::string text = fs::exists(file) ? readText(file) : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Whether `token` signs in on the agent socket at `socket`.
bool signsIn(const std::string& socket, const std::string& token) {
    testing::AgentSocketTestClient client(socket);
    const testing::Reading answered = testing::answer(client, 1, "authenticate",
                                                      "{\"token\":" + Json(token).dump() + "}");
    return answered.has("result");
}

struct OverlapCase {
    const char* name;
    bool firstDisconnects;          // else it connects Claude Code
    std::vector<std::string> next;  // the run started while the first one waits on claude; empty: a host
};

class HostOverlappingRunsTest : public ::testing::TestWithParam<OverlapCase> {};

// While a connection or a disconnection of Claude Code waits on claude, a host start, a connection
// of Cursor or another disconnection is refused at once (exit 75) naming the process that holds
// the folder, and touches nothing: it settles no record of the living run and saves no client list.
// The first run then finishes as if alone: a disconnected token signs in on no host started later,
// and a connected one does.
TEST_P(HostOverlappingRunsTest, ASecondRunIsRefusedAndTheFirstFinishes) {
    const OverlapCase c = GetParam();
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path bin = dir / "bin";
    testing::writeFakeClaude(bin);
    const fs::path tokenFile = home / ".qarn-agent-token-claude_code";
    if (c.firstDisconnects) {
        ASSERT_EQ(runHostStep(dir.path(), {"--connect-client", "claude_code"}, true, "Method:       cli"), 0);
    }
    const std::string oldToken = tokenIn(tokenFile);
    ClaudeGate gate(bin);
    testing::writeText(bin / (c.firstDisconnects ? "pause-remove" : "pause-add"), "");
    HostProcess first(dir.path(), {c.firstDisconnects ? "--disconnect-client" : "--connect-client", "claude_code"},
                      false, claudePath(dir.path(), true));
    ASSERT_TRUE(awaitHungClaude(bin)) << first.finish(SIGKILL) << first.errorOutput();
    const std::string settingsBefore = readText(dir / "settings.json");
    const std::string intentBefore = readText(dir / "AgentSetup/connecting-claude_code.json");
    {
        HostProcess second(dir.path(), c.next, false, claudePath(dir.path(), true));
        if (c.next.empty() && second.awaitLine("Agent socket: ")) {
            ADD_FAILURE() << "a host served while another run worked on the folder";
            second.finish(SIGTERM);
        } else {
            EXPECT_EQ(second.finish(), HostOptions::folderInUse) << second.errorOutput();
        }
        EXPECT_NE(second.errorOutput().find(" " + std::to_string(first.pid())), std::string::npos)
            << second.errorOutput();
        EXPECT_EQ(second.errorOutput().find("took back"), std::string::npos) << second.errorOutput();
    }
    EXPECT_EQ(readText(dir / "settings.json"), settingsBefore);
    EXPECT_EQ(readText(dir / "AgentSetup/connecting-claude_code.json"), intentBefore);
    EXPECT_FALSE(fs::exists(home / ".cursor/mcp.json"));

    fs::remove(bin / (c.firstDisconnects ? "pause-remove" : "pause-add"));
    ASSERT_TRUE(gate.release());
    EXPECT_TRUE(first.awaitLine(c.firstDisconnects ? "Disconnected: Claude Code" : "Connected:    Claude Code"));
    EXPECT_EQ(first.finish(), 0) << first.errorOutput();

    HostProcess host(dir.path(), {}, false, claudePath(dir.path(), true));
    const auto socket = host.awaitLine("Agent socket: ");
    ASSERT_TRUE(socket) << host.finish(SIGTERM) << host.errorOutput();
    if (c.firstDisconnects) {
        EXPECT_FALSE(signsIn(*socket, oldToken));
        EXPECT_FALSE(recordsClientOf(dir.path(), "claude_code"));
        EXPECT_FALSE(fs::exists(tokenFile));
        EXPECT_EQ(readText(bin / "registry"), "");
    } else {
        EXPECT_TRUE(recordsClientOf(dir.path(), "claude_code"));
        EXPECT_TRUE(signsIn(*socket, tokenIn(tokenFile)));
        EXPECT_EQ(testing::fakeClaudeTokenFiles(bin), std::vector<std::string>{tokenFile.string()});
    }
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    EXPECT_EQ(recordsClientOf(dir.path(), "claude_code"), !c.firstDisconnects);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HostOverlappingRunsTest,
    ::testing::Values(OverlapCase{"DisconnectThenHost", true, {}},
                      OverlapCase{"DisconnectThenConnect", true, {"--connect-client", "cursor"}},
                      OverlapCase{"DisconnectThenDisconnect", true, {"--disconnect-client", "claude_code"}},
                      OverlapCase{"ConnectThenHost", false, {}},
                      OverlapCase{"ConnectThenConnect", false, {"--connect-client", "cursor"}},
                      OverlapCase{"ConnectThenDisconnect", false, {"--disconnect-client", "claude_code"}}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

// A host start settling a killed connection while claude hangs in its listing: SIGINT stops the
// step at once (the hung claude is stopped), keeps the record for the next run, and the host ends
// by the signal without serving. The next start, with claude mended, settles it.
TEST(HostSetupActionTest, ASignalStopsTheSettlingOfAStartAndKeepsTheRecord) {
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path bin = dir / "bin";
    testing::writeFakeClaude(bin);
    {
        auto environment = claudePath(dir.path(), true);
        environment["QARN_TEST_SETUP_KILL_AT"] = "token";
        HostProcess connect(dir.path(), {"--connect-client", "claude_code"}, false, environment);
        connect.finish();
        ASSERT_EQ(connect.endingSignal(), std::optional<int>(SIGKILL)) << connect.errorOutput();
    }
    const fs::path intent = dir / "AgentSetup/connecting-claude_code.json";
    ASSERT_TRUE(fs::exists(intent));
    ASSERT_EQ(::mkfifo((bin / "hung").c_str(), 0600), 0);
    testing::writeText(bin / "hang-list", "");
    {
        HostProcess host(dir.path(), {}, false, claudePath(dir.path(), true));
        const auto hung = awaitHungClaude(bin);
        ASSERT_TRUE(hung) << host.finish(SIGKILL) << host.errorOutput();
        host.signal(SIGINT);
        if (host.awaitLine("Agent socket: ")) ADD_FAILURE() << "the host served after the signal";
        host.finish(SIGKILL);
        EXPECT_EQ(host.endingSignal(), std::optional<int>(SIGINT)) << host.errorOutput();
        EXPECT_NE(host.errorOutput().find("interrupted by signal " + std::to_string(SIGINT)), std::string::npos)
            << host.errorOutput();
        EXPECT_EQ(::kill(*hung, 0), -1) << "claude is still running";
    }
    EXPECT_TRUE(fs::exists(intent));
    fs::remove(bin / "hang-list");
    fs::remove(bin / "hung");
    HostProcess host(dir.path(), {}, false, claudePath(dir.path(), true));
    ASSERT_TRUE(host.awaitLine("Agent socket: ")) << host.finish(SIGTERM) << host.errorOutput();
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    EXPECT_FALSE(fs::exists(intent));
    EXPECT_FALSE(recordsClientOf(dir.path(), "claude_code"));
    EXPECT_FALSE(fs::exists(home / ".qarn-agent-token-claude_code"));
    EXPECT_EQ(readText(bin / "registry"), "");
}

// With one Claude Code record readable and a second one the settings keep aside unread, the
// disconnection of the first says at once that the other remains, and exits 70.
TEST(HostSetupActionTest, ADisconnectionSaysAtOnceThatAnUnreadableRecordRemains) {
    TempDir dir;
    ASSERT_EQ(runHostStep(dir.path(), {"--connect-client", "cursor"}, false, "Connected:    Cursor"), 0);
    Json settings = json::parse(readText(dir / "settings.json"));
    Json& clients = settings["agentAccess"]["clients"];
    Json unreadable;
    for (const Json& client : clients)
        if (client.contains("setup") && client["setup"].value("adapterID", "") == "cursor") unreadable = client;
    ASSERT_TRUE(unreadable.is_object());
    unreadable["id"] = "second-cursor";
    unreadable.erase("tokenHint");
    clients.push_back(unreadable);
    testing::writeText(dir / "settings.json", settings.dump(2));
    HostProcess disconnect(dir.path(), {"--disconnect-client", "cursor"});
    EXPECT_TRUE(disconnect.awaitLine("Disconnected: Cursor"));
    EXPECT_EQ(disconnect.finish(), HostOptions::internalFailure) << disconnect.errorOutput();
    EXPECT_NE(disconnect.errorOutput().find("cannot disconnect Cursor entirely: another client record in "),
              std::string::npos)
        << disconnect.errorOutput();
}

// settings.json as a killed run's next one may find it: half its text, or the client list an object.
enum class SettingsDamage { halfText, clientsObject };

void damageSettings(const fs::path& dir, SettingsDamage damage) {
    const std::string text = readText(dir / "settings.json");
    if (damage == SettingsDamage::halfText) {
        testing::writeText(dir / "settings.json", text.substr(0, text.size() / 2));
        return;
    }
    Json settings = json::parse(text);
    Json clients = settings["agentAccess"]["clients"];
    settings["agentAccess"]["clients"] = Json{{"moved", clients}};
    testing::writeText(dir / "settings.json", settings.dump(2));
}

// The records of unfinished runs in DIR/AgentSetup, by name.
std::vector<std::string> unfinishedRecords(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(dir / "AgentSetup", error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".json") names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Random runs of the real program as a user would make them: Claude Code and Cursor connected and
// disconnected with and without claude on the PATH, a claude that registers and then fails, that
// cannot remove, that lists in colour, or whose help offers no scope (to its remove, or at all),
// the user's own `qarn` of another scope beside ours, connecting runs killed at a random step, and
// settings.json broken between a kill and the next run (then mended). After every run no
// registration reads a file that holds another client's token, the user's own server is still
// there, a disconnection that says "Not connected" leaves neither a registration nor a client of
// that kind, and a run that found the client list broken kept every record a killed run left.
TEST(HostSetupActionTest, RandomRunsNeverSignOneClientInAsAnother) {
    const char* const steps[] = {"intent",  "client",  "token",     "configured",
                                 "written", "checked", "recording", "recorded"};
    const char* const flags[] = {"fail-after-add", "fail-remove",     "colour",        "kill-after-add",
                                 "no-scope",       "no-remove-scope", "registry-local"};
    const std::string users = "qarn: /opt/their/qarn --verbose\n";
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
        TempDir dir;
        const fs::path home = dir / "home";
        const fs::path bin = dir / "bin";
        testing::writeFakeClaude(bin);
        bool killed = false;
        for (int run = 0; run < 22; ++run) {
            const unsigned op = pick(6);
            if (op >= 4) {
                // Half the toggles go to claude's scopes and the user's own server.
                const fs::path flag = bin / flags[op == 4 ? pick(7) : 4 + pick(3)];
                if (fs::exists(flag)) fs::remove(flag);
                else testing::writeText(flag, flag.filename() == "registry-local" ? users : "");
                continue;
            }
            // settings.json broken after a kill, for the next run only.
            std::optional<std::string> mended;
            if (killed && pick(2) && fs::exists(dir / "settings.json") && !unfinishedRecords(dir.path()).empty()) {
                mended = readText(dir / "settings.json");
                damageSettings(dir.path(), pick(2) ? SettingsDamage::halfText : SettingsDamage::clientsObject);
            }
            const std::vector<std::string> recordsBefore = unfinishedRecords(dir.path());
            std::map<std::string, std::string> tokensBefore;
            for (const char* each : {"claude_code", "cursor"})
                tokensBefore[each] = tokenIn(home / (std::string(".qarn-agent-token-") + each));
            const std::string kind = op % 2 ? "cursor" : "claude_code";
            const bool withClaude = pick(3) != 0;
            auto environment = claudePath(dir.path(), withClaude);
            const bool connecting = op < 2;
            if (connecting && pick(3) == 0) environment["QARN_TEST_SETUP_KILL_AT"] = steps[pick(8)];
            SCOPED_TRACE("run " + std::to_string(run) + (connecting ? " connect " : " disconnect ") + kind +
                         (withClaude ? "" : " without claude") + (mended ? " on broken settings" : "") +
                         (environment.count("QARN_TEST_SETUP_KILL_AT")
                              ? " killed at " + *environment["QARN_TEST_SETUP_KILL_AT"]
                              : ""));
            HostProcess step(dir.path(), {connecting ? "--connect-client" : "--disconnect-client", kind}, false,
                             environment);
            std::vector<std::string> lines;
            step.awaitLine("\x01", lines);
            const int status = step.finish();
            killed = step.endingSignal() == std::optional<int>(SIGKILL);
            if (mended) {
                // Nothing a killed run left is settled while the client list cannot be read.
                EXPECT_EQ(status, HostOptions::internalFailure) << step.errorOutput();
                EXPECT_EQ(unfinishedRecords(dir.path()), recordsBefore);
                for (const char* each : {"claude_code", "cursor"})
                    EXPECT_EQ(tokenIn(home / (std::string(".qarn-agent-token-") + each)), tokensBefore[each]) << each;
                testing::writeText(dir / "settings.json", *mended);
                killed = true;
            }
            if (!connecting && !mended) {
                const bool notConnected = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                    return line.rfind("Not connected:", 0) == 0;
                });
                if (notConnected) {
                    EXPECT_EQ(status, 0);
                    EXPECT_FALSE(recordsClientOf(dir.path(), kind));
                    if (kind == "claude_code") {
                        EXPECT_EQ(readText(bin / "registry"), "");
                    }
                }
            }
            if (fs::exists(bin / "registry-local")) {
                EXPECT_EQ(readText(bin / "registry-local"), users) << "the user's own server was removed";
            }
            // Registrations only ever read Claude Code's own file, which holds no other client's token.
            const std::string own = (home / ".qarn-agent-token-claude_code").string();
            for (const auto& path : testing::fakeClaudeTokenFiles(bin)) EXPECT_EQ(path, own);
            if (fs::exists(own) && fs::exists(home / ".qarn-agent-token-cursor")) {
                EXPECT_NE(readText(own), readText(home / ".qarn-agent-token-cursor"));
            }
            EXPECT_FALSE(fs::exists(home / ".qarn-agent-token"));
        }
    }
}

// One run of a random overlap: its command line, whether it is killed at a step, and what it said.
struct OverlapRun {
    std::vector<std::string> arguments;  // empty: a host start
    std::optional<std::string> killAt;
    std::unique_ptr<HostProcess> process;
    std::vector<std::string> lines;
    std::string errors;
    int status = 0;
    bool killed = false;
    bool ended = false;
    bool said(const std::string& prefix) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }
};

// Random pairs of runs of the real program that overlap as a user's might: a host start, a
// connection (some killed after one of their writes) or a disconnection of Claude Code or Cursor,
// the second started at once or once the first reached a random point (a disconnection of Claude
// Code while claude's remove waits: the second run then finds the folder held). Runs that find the
// folder held exit 75 naming the holder and change nothing; the others finish as if alone. After every
// pair: a client is recorded exactly when its token file, its entry and its token's signing in
// say so; no token of a client disconnected signs in on any host; a "Connected" client has its
// record and a "Disconnected" one none (unless the other run of the pair changed it again); and
// no run says it took back a connection while no killed one was left to settle.
TEST(HostSetupActionTest, RandomOverlappingRunsKeepOneStoryOfTheClients) {
    const char* const steps[] = {"intent",  "client",  "token",     "instructions", "configured",
                                 "written", "checked", "recording", "recorded"};
    const char* const kinds[] = {"claude_code", "cursor"};
    for (unsigned seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
        TempDir dir;
        const fs::path home = dir / "home";
        const fs::path bin = dir / "bin";
        testing::writeFakeClaude(bin);
        testing::writeText(home / ".cursor/mcp.json",
                           "{\n  \"mcpServers\": {\n    \"qarn\": {\"command\": \"/opt/their/qarn\"}\n  }\n}\n");
        auto tokenFileOf = [&](const std::string& kind) { return home / (".qarn-agent-token-" + kind); };
        std::vector<std::string> revoked;
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            auto makeRun = [&] {
                OverlapRun run;
                const unsigned what = pick(5);
                const std::string kind = kinds[pick(2)];
                if (what < 2) {
                    run.arguments = {"--connect-client", kind};
                    if (pick(3) == 0) run.killAt = steps[pick(9)];
                } else if (what < 4) {
                    run.arguments = {"--disconnect-client", kind};
                }
                return run;
            };
            OverlapRun runs[2] = {makeRun(), makeRun()};
            // A disconnection-first pair: Claude Code, connected through claude alone before it if need be.
            const bool disconnectionFirst = pick(3) == 0;
            if (disconnectionFirst) {
                runs[0] = OverlapRun{};
                runs[0].arguments = {"--disconnect-client", "claude_code"};
                const std::vector<std::string> read = testing::fakeClaudeTokenFiles(bin);
                if (std::find(read.begin(), read.end(), tokenFileOf("claude_code").string()) == read.end()) {
                    EXPECT_EQ(runHostStep(dir.path(), {"--connect-client", "claude_code"}, true, "Method:       cli"),
                              0);
                }
            }
            std::map<std::string, std::string> tokensBefore;
            for (const char* kind : kinds) tokensBefore[kind] = tokenIn(tokenFileOf(kind));
            auto start = [&](OverlapRun& run) {
                auto environment = claudePath(dir.path(), true);
                if (run.killAt) environment["QARN_TEST_SETUP_KILL_AT"] = *run.killAt;
                run.process = std::make_unique<HostProcess>(dir.path(), run.arguments, false, environment);
            };
            // A host that serves is checked at once, then stopped.
            auto serveCheck = [&](OverlapRun& run, const std::string& socket) {
                for (const auto& token : revoked) EXPECT_FALSE(signsIn(socket, token)) << "a revoked token signed in";
                run.process->signal(SIGTERM);
            };
            auto end = [&](OverlapRun& run) {
                if (run.arguments.empty()) {
                    if (const auto socket = run.process->awaitLine("Agent socket: ", run.lines)) {
                        run.lines.push_back("Agent socket: " + *socket);
                        serveCheck(run, *socket);
                    }
                } else {
                    run.process->awaitLine("\x01", run.lines);
                }
                run.status = run.process->finish();
                run.errors = run.process->errorOutput();
                run.killed = run.process->endingSignal() == std::optional<int>(SIGKILL);
                run.ended = true;
            };
            // A disconnection of Claude Code through claude may hold claude in its remove while the
            // second run starts: that run finds the folder held.
            const std::string ownFile = tokenFileOf("claude_code").string();
            const std::vector<std::string> registered = testing::fakeClaudeTokenFiles(bin);
            const bool pausable = runs[0].arguments == std::vector<std::string>{"--disconnect-client", "claude_code"} &&
                                  fs::exists(dir / "settings.json") && recordsClientOf(dir.path(), "claude_code") &&
                                  std::find(registered.begin(), registered.end(), ownFile) != registered.end();
            std::optional<ClaudeGate> gate;
            const bool paused = pausable && (disconnectionFirst || pick(2));
            EXPECT_TRUE(pausable || !disconnectionFirst) << "Claude Code is not connected through claude";
            if (paused) {
                gate.emplace(bin);
                testing::writeText(bin / "pause-remove", "");
            }
            start(runs[0]);
            // The second run starts at once, or once the first said a random one of its lines.
            const char* const points[] = {"· token", "· config", "· self-check"};
            const bool connects = !runs[0].arguments.empty() && runs[0].arguments[0] == "--connect-client";
            if (paused) {
                const bool hung = awaitHungClaude(bin).has_value();
                EXPECT_TRUE(hung) << "the disconnection did not reach claude's remove";
                start(runs[1]);
                end(runs[1]);
                if (hung) {
                    EXPECT_EQ(runs[1].status, HostOptions::folderInUse)
                        << "a run went on while a disconnection held the folder: " << runs[1].errors;
                }
                fs::remove(bin / "pause-remove");
                EXPECT_TRUE(gate->release());
                end(runs[0]);
                gate.reset();
                fs::remove(bin / "hung");
                fs::remove(bin / "go");
            } else if ((connects || runs[0].arguments.empty()) && pick(2)) {
                const std::string point = connects ? points[pick(3)] : "Agent socket: ";
                std::vector<std::string> passed;
                const auto line = runs[0].process->awaitLine(point, passed);
                runs[0].lines = passed;
                if (line) runs[0].lines.push_back(point + *line);
            }
            if (!paused) start(runs[1]);
            for (OverlapRun& run : runs) {
                if (run.ended) continue;
                if (run.arguments.empty() && !run.lines.empty() && run.lines.back().rfind("Agent socket: ", 0) == 0) {
                    serveCheck(run, run.lines.back().substr(std::string("Agent socket: ").size()));
                    run.status = run.process->finish();
                    run.errors = run.process->errorOutput();
                    continue;
                }
                end(run);
            }
            for (const OverlapRun& run : runs) {
                std::string name = run.arguments.empty() ? "host" : run.arguments[0] + " " + run.arguments[1];
                if (run.killAt) name += " killed at " + *run.killAt;
                SCOPED_TRACE(name + ": " + run.errors);
                if (run.status == HostOptions::folderInUse) {
                    const OverlapRun& other = &run == &runs[0] ? runs[1] : runs[0];
                    EXPECT_NE(run.errors.find(" " + std::to_string(other.process->pid())), std::string::npos);
                    continue;
                }
                // Every round begins settled (the last check's host settled what was left): only the
                // second run can find a connection the first left killed.
                if (run.errors.find("took back an unfinished connection") != std::string::npos) {
                    EXPECT_TRUE(&run == &runs[1] && runs[0].killed) << "took back a connection no run left";
                }
            }
            // What the pair said of each kind, and what now stands.
            HostProcess check(dir.path(), {}, false, claudePath(dir.path(), true));
            const auto socket = check.awaitLine("Agent socket: ");
            ASSERT_TRUE(socket) << check.finish(SIGTERM) << check.errorOutput();
            for (const char* kind : kinds) {
                SCOPED_TRACE(kind);
                const std::string title = std::string(kind) == "cursor" ? "Cursor" : "Claude Code";
                bool connected = false, disconnected = false, changed = false;
                for (const OverlapRun& run : runs) {
                    if (run.arguments.size() == 2 && run.arguments[1] == kind) changed = changed || run.killed;
                    connected = connected || run.said("Connected:    " + title);
                    disconnected = disconnected || run.said("Disconnected: " + title);
                }
                if (disconnected && !tokensBefore[kind].empty()) revoked.push_back(tokensBefore[kind]);
                const bool recorded = recordsClientOf(dir.path(), kind);
                if (connected && !disconnected && !changed) {
                    EXPECT_TRUE(recorded) << "Connected, yet no record";
                }
                if (disconnected && !connected && !changed) {
                    EXPECT_FALSE(recorded) << "Disconnected, yet recorded";
                }
                const std::string token = tokenIn(tokenFileOf(kind));
                EXPECT_EQ(!token.empty(), recorded);
                if (recorded) {
                    EXPECT_TRUE(signsIn(*socket, token));
                    const std::vector<std::string> read =
                        std::string(kind) == "cursor"
                            ? std::vector<std::string>{readText(home / ".cursor/mcp.json")
                                                                   .find(tokenFileOf(kind).string()) !=
                                                               std::string::npos
                                                           ? tokenFileOf(kind).string()
                                                           : std::string()}
                            : testing::fakeClaudeTokenFiles(bin);
                    EXPECT_NE(std::find(read.begin(), read.end(), tokenFileOf(kind).string()), read.end())
                        << "no entry reads the token file";
                }
            }
            for (const auto& token : revoked) EXPECT_FALSE(signsIn(*socket, token)) << "a revoked token signed in";
            EXPECT_EQ(check.finish(SIGTERM), 0) << check.errorOutput();
        }
    }
}

TEST(HostSetupActionTest, WritesAKitAndRefusesToSetUpBesideARunningHost) {
    TempDir dir;
    {
        HostProcess kit(dir.path(), {"--write-kit", (dir / "kits").string()});
        const auto folder = kit.awaitLine("Kit:          ");
        EXPECT_EQ(kit.finish(), 0) << kit.errorOutput();
        ASSERT_TRUE(folder);
        for (const char* name : {"README-给AI读.md", "qarn.mcp.json", "qarn-agent-token", "install.sh", "verify.sh"})
            EXPECT_TRUE(fs::exists(fs::path(*folder) / name)) << name;
        EXPECT_FALSE(fs::exists(dir / DemoProjectFactory::projectDirectoryName));
    }
    HostProcess running(dir.path());
    ASSERT_TRUE(running.awaitLine("Agent socket: "));
    HostProcess refused(dir.path(), {"--connect-client", "codex"});
    EXPECT_EQ(refused.finish(), HostOptions::folderInUse);
    EXPECT_NE(refused.errorOutput().find(" " + std::to_string(running.pid())), std::string::npos)
        << refused.errorOutput();
    EXPECT_FALSE(fs::exists(dir / "home/.codex"));
    EXPECT_EQ(running.finish(SIGTERM), 0);
}

// A connection killed after it made its client, and settings.json broken before the next run:
// that run (a host start, a disconnection or a connection) settles nothing against a client list
// it cannot read. It exits 70 saying the record is kept, and deletes neither the token file nor the
// entry; once the file is mended, a run takes the connection back whole and the old token signs in
// nowhere.
TEST(HostSetupActionTest, AKilledConnectionIsSettledOnlyAgainstAClientListThatCanBeRead) {
    struct Case {
        const char* killAt;
        SettingsDamage damage;
        std::vector<std::string> next;  // empty: a host start
    };
    const Case cases[] = {
        {"checked", SettingsDamage::halfText, {}},
        {"configured", SettingsDamage::clientsObject, {}},
        {"recording", SettingsDamage::halfText, {"--disconnect-client", "cursor"}},
        {"checked", SettingsDamage::clientsObject, {"--disconnect-client", "cursor"}},
        {"configured", SettingsDamage::halfText, {"--connect-client", "codex"}},
        {"recording", SettingsDamage::clientsObject, {"--connect-client", "cursor"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.killAt) + (c.damage == SettingsDamage::halfText ? ", half the text" : ", object") +
                     (c.next.empty() ? ", start" : ", " + c.next[0] + " " + c.next[1]));
        TempDir dir;
        const fs::path home = dir / "home";
        const fs::path tokenFile = home / ".qarn-agent-token-cursor";
        {
            HostProcess connect(dir.path(), {"--connect-client", "cursor"}, false,
                                {{"QARN_TEST_SETUP_KILL_AT", c.killAt}});
            connect.finish();
            ASSERT_EQ(connect.endingSignal(), std::optional<int>(SIGKILL)) << connect.errorOutput();
        }
        const fs::path intent = dir / "AgentSetup/connecting-cursor.json";
        ASSERT_TRUE(fs::exists(intent));
        const std::string token = tokenIn(tokenFile);
        ASSERT_FALSE(token.empty());
        const std::string config = readText(home / ".cursor/mcp.json");
        const std::string settings = readText(dir / "settings.json");
        damageSettings(dir.path(), c.damage);
        {
            HostProcess next(dir.path(), c.next);
            if (c.next.empty() && next.awaitLine("Agent socket: ")) ADD_FAILURE() << "a host served";
            EXPECT_EQ(c.next.empty() ? next.finish(SIGTERM) : next.finish(), HostOptions::internalFailure)
                << next.errorOutput();
            EXPECT_NE(next.errorOutput().find("Its record " + intent.string() + " is kept"), std::string::npos)
                << next.errorOutput();
            EXPECT_EQ(next.errorOutput().find("took back"), std::string::npos) << next.errorOutput();
        }
        EXPECT_TRUE(fs::exists(intent));
        EXPECT_EQ(tokenIn(tokenFile), token);
        EXPECT_EQ(readText(home / ".cursor/mcp.json"), config);

        testing::writeText(dir / "settings.json", settings);
        {
            HostProcess host(dir.path());
            const auto socket = host.awaitLine("Agent socket: ");
            ASSERT_TRUE(socket) << host.finish(SIGTERM) << host.errorOutput();
            EXPECT_FALSE(signsIn(*socket, token)) << "the token of a client taken back signed in";
            EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
            EXPECT_NE(host.errorOutput().find("took back an unfinished connection of cursor"), std::string::npos)
                << host.errorOutput();
        }
        EXPECT_FALSE(fs::exists(intent));
        EXPECT_FALSE(fs::exists(tokenFile));
        EXPECT_FALSE(recordsClientOf(dir.path(), "cursor"));
        EXPECT_FALSE(fs::exists(home / ".cursor/mcp.json"));
    }
}

// A disconnection killed once its client is gone, before it rewrote the instructions: the next run
// rewrites them, so that they no longer name the client and its deleted token file.
TEST(HostSetupActionTest, AKilledDisconnectionHasItsInstructionsRewrittenByTheNextRun) {
    // Killed once its files are gone and before its client went ("disconnected"), or after.
    for (const std::string killAt : {"removed", "disconnected"})
        for (const bool nextStarts : {true, false}) {
            SCOPED_TRACE(killAt + ", then " + (nextStarts ? "a host start" : "a disconnection of Codex"));
            TempDir dir;
            const fs::path instructions = dir / "AgentSetup/QARN-AGENT-SETUP.md";
            ASSERT_EQ(runHostStep(dir.path(), {"--connect-client", "cursor"}, false, "Connected:    Cursor"), 0);
            ASSERT_NE(readText(instructions).find(".qarn-agent-token-cursor"), std::string::npos);
            {
                HostProcess disconnect(dir.path(), {"--disconnect-client", "cursor"}, false,
                                       {{"QARN_TEST_SETUP_KILL_AT", killAt}});
                disconnect.finish();
                ASSERT_EQ(disconnect.endingSignal(), std::optional<int>(SIGKILL)) << disconnect.errorOutput();
            }
            EXPECT_EQ(recordsClientOf(dir.path(), "cursor"), killAt == "disconnected");
            EXPECT_FALSE(fs::exists(dir / "home/.qarn-agent-token-cursor"));
            EXPECT_NE(readText(instructions).find(".qarn-agent-token-cursor"), std::string::npos);
            if (nextStarts) {
                HostProcess host(dir.path());
                ASSERT_TRUE(host.awaitLine("Agent socket: ")) << host.finish(SIGTERM) << host.errorOutput();
                EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
            } else {
                EXPECT_EQ(runHostStep(dir.path(), {"--disconnect-client", "codex"}, false, "Not connected: Codex"), 0);
            }
            const std::string after = readText(instructions);
            EXPECT_EQ(after.find(".qarn-agent-token-cursor"), std::string::npos) << after;
            EXPECT_FALSE(fs::exists(dir / "AgentSetup/disconnecting-cursor.json"));
            EXPECT_FALSE(recordsClientOf(dir.path(), "cursor")) << "a client whose files are gone stays";
        }
}

// Claude Code connected through a claude whose remove cannot be told the scope of the add (or whose
// add names no scope), and the user's own local `qarn` added since, listed first: the
// disconnection removes nothing, says "Not removed", exits 70 and keeps the record; without the
// user's own server, or once it is gone, Qarn's is removed.
TEST(HostSetupActionTest, ARemoveThatCannotNameTheScopeNeverTakesTheUsersServer) {
    for (const char* flag : {"no-remove-scope", "no-scope"}) {
        for (const bool usersOwn : {true, false}) {
            SCOPED_TRACE(std::string(flag) + (usersOwn ? ", the user's own qarn" : ", ours alone"));
            TempDir dir;
            const fs::path bin = dir / "bin";
            testing::writeFakeClaude(bin);
            testing::writeText(bin / flag, "");
            ASSERT_EQ(runHostStep(dir.path(), {"--connect-client", "claude_code"}, true, "Method:       cli"), 0);
            const std::string users = "qarn: /opt/their/qarn --verbose\n";
            if (usersOwn) testing::writeText(bin / "registry-local", users);
            const std::string registry = readText(bin / "registry");
            ASSERT_FALSE(registry.empty());
            std::string errors;
            const int status = runHostStep(dir.path(), {"--disconnect-client", "claude_code"}, true, std::nullopt,
                                           &errors);
            if (!usersOwn) {
                EXPECT_EQ(status, 0) << errors;
                EXPECT_EQ(readText(bin / "registry"), "");
                EXPECT_FALSE(recordsClientOf(dir.path(), "claude_code"));
                continue;
            }
            EXPECT_EQ(status, HostOptions::internalFailure) << errors;
            EXPECT_NE(errors.find("Not removed: "), std::string::npos) << errors;
            EXPECT_EQ(readText(bin / "registry-local"), users);
            EXPECT_EQ(readText(bin / "registry"), registry);
            EXPECT_TRUE(recordsClientOf(dir.path(), "claude_code"));
            EXPECT_TRUE(fs::exists(dir / "home/.qarn-agent-token-claude_code"));
            fs::remove(bin / "registry-local");
            EXPECT_EQ(
                runHostStep(dir.path(), {"--disconnect-client", "claude_code"}, true, "Disconnected: Claude Code"), 0);
            EXPECT_EQ(readText(bin / "registry"), "");
        }
    }
}

// A listening socket of another program at agent.sock (the folder's claim free) and another
// program's lock on claim.lock: the refusals say what holds them, naming no process and no running
// Qarn.
TEST(HostSetupActionTest, RefusalsNameOnlyWhatHoldsTheFolder) {
    {
        TempDir dir;
        const std::string path = (dir / "agent.sock").string();
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{}, std::vector<std::string>{"--connect-client", "cursor"}}) {
            HostProcess run(dir.path(), arguments);
            if (arguments.empty() && run.awaitLine("Agent socket: ")) ADD_FAILURE() << "a host served";
            EXPECT_EQ(arguments.empty() ? run.finish(SIGTERM) : run.finish(), HostOptions::socketUnavailable)
                << run.errorOutput();
            EXPECT_NE(run.errorOutput().find("served by another program"), std::string::npos) << run.errorOutput();
            EXPECT_EQ(run.errorOutput().find("running Qarn"), std::string::npos) << run.errorOutput();
            EXPECT_EQ(run.errorOutput().find("another host"), std::string::npos) << run.errorOutput();
        }
        ::close(listener);
    }
    TempDir dir;
    // A classic fcntl lock over the range a host with process id 499 would take.
    const int fd = ::open((dir / "claim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_len = 2 + 2 * 499;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &range), 0);
    HostProcess run(dir.path(), {"--disconnect-client", "cursor"});
    EXPECT_EQ(run.finish(), HostOptions::folderInUse) << run.errorOutput();
    EXPECT_NE(run.errorOutput().find("another program holds its claim.lock"), std::string::npos) << run.errorOutput();
    EXPECT_EQ(run.errorOutput().find("process"), std::string::npos) << run.errorOutput();
    ::close(fd);
}

// claude removes the server and then cannot list: the disconnection exits 70 and does not say the
// client stays connected, for claude no longer has its server; once claude lists again it finishes.
TEST(HostSetupActionTest, ARemoveThatSucceededIsNotCalledStillConnected) {
    TempDir dir;
    const fs::path bin = dir / "bin";
    testing::writeFakeClaude(bin);
    ASSERT_EQ(runHostStep(dir.path(), {"--connect-client", "claude_code"}, true, "Method:       cli"), 0);
    testing::writeText(bin / "fail-list", "");
    std::string errors;
    EXPECT_EQ(runHostStep(dir.path(), {"--disconnect-client", "claude_code"}, true, std::nullopt, &errors),
              HostOptions::internalFailure);
    EXPECT_EQ(readText(bin / "registry"), "");
    EXPECT_EQ(errors.find("It stays connected"), std::string::npos) << errors;
    EXPECT_NE(errors.find("claude no longer has the `qarn` server it registered for Claude Code"), std::string::npos)
        << errors;
    fs::remove(bin / "fail-list");
    EXPECT_EQ(runHostStep(dir.path(), {"--disconnect-client", "claude_code"}, true, "Disconnected: Claude Code"), 0);
    EXPECT_FALSE(fs::exists(dir / "home/.qarn-agent-token-claude_code"));
}

// Two application-support folders under one home connect Cursor one after the other: the
// disconnection in the first leaves the entry and the token file the second made, says so, and the
// second's token still signs in there.
TEST(HostSetupActionTest, ADisconnectionLeavesWhatAnotherFolderMade) {
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path first = dir / "a";
    const fs::path second = dir / "b";
    auto step = [&](const fs::path& folder, std::vector<std::string> arguments) {
        return runWithHome(folder, home, std::move(arguments), false);
    };
    ASSERT_EQ(step(first, {"--connect-client", "cursor"}).status, 0);
    const HostSetupRun connected = step(second, {"--connect-client", "cursor"});
    ASSERT_EQ(connected.status, 0) << connected.errors;
    const fs::path config = home / ".cursor/mcp.json";
    std::string secondToken;
    for (const auto& line : connected.lines)
        if (line.rfind("Token file:   ", 0) == 0) secondToken = line.substr(14, line.find(" (token ") - 14);
    ASSERT_FALSE(secondToken.empty());
    EXPECT_NE(secondToken, (home / ".qarn-agent-token-cursor").string());
    const std::string token = tokenIn(secondToken);
    const std::string written = readText(config);

    const HostSetupRun disconnected = step(first, {"--disconnect-client", "cursor"});
    EXPECT_EQ(disconnected.status, 0) << disconnected.errors;
    EXPECT_TRUE(saysLine(disconnected, "Disconnected: Cursor"));
    EXPECT_TRUE(saysLine(disconnected, "Left:         " + config.string() + " is left as it is"));
    EXPECT_EQ(readText(config), written);
    EXPECT_EQ(tokenIn(secondToken), token);
    EXPECT_FALSE(fs::exists(home / ".qarn-agent-token-cursor"));

    auto environment = claudePath(second, false);
    environment["HOME"] = home.string();
    HostProcess host(second, {}, false, environment);
    const auto socket = host.awaitLine("Agent socket: ");
    ASSERT_TRUE(socket) << host.finish(SIGTERM) << host.errorOutput();
    EXPECT_TRUE(signsIn(*socket, token));
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
}

// Runs of qarn-host over two application-support folders under one home, with one claude stand-in.
struct TwoFolders {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path bin = dir / "bin";
    fs::path a = dir / "a";
    fs::path b = dir / "b";
    TwoFolders() { testing::writeFakeClaude(bin); }

    std::map<std::string, std::optional<std::string>> environment(bool withClaude,
                                                                  std::optional<std::string> killAt = {}) const {
        std::map<std::string, std::optional<std::string>> variables{
            {"PATH", (withClaude ? bin.string() + ":" : std::string()) + "/usr/bin:/bin"}, {"HOME", home.string()}};
        if (killAt) variables["QARN_TEST_SETUP_KILL_AT"] = *killAt;
        return variables;
    }
    HostSetupRun run(const fs::path& folder, std::vector<std::string> arguments, bool withClaude,
                     std::optional<std::string> killAt = {}) const {
        HostProcess step(folder, std::move(arguments), false, environment(withClaude, std::move(killAt)));
        HostSetupRun result;
        step.awaitLine("\x01", result.lines);
        result.status = step.finish();
        result.errors = step.errorOutput();
        if (step.endingSignal()) result.status = -*step.endingSignal();
        return result;
    }
    // A host start in `folder` that serves and is stopped; what it wrote to standard error.
    std::string start(const fs::path& folder, bool withClaude) const {
        HostProcess host(folder, {}, false, environment(withClaude));
        const bool served = host.awaitLine("Agent socket: ").has_value();
        const int status = host.finish(SIGTERM);
        EXPECT_TRUE(served) << host.errorOutput();
        EXPECT_EQ(status, 0) << host.errorOutput();
        return host.errorOutput();
    }
};

// The token file a connection's output names.
std::string tokenFileSaid(const HostSetupRun& run) {
    for (const auto& line : run.lines)
        if (line.rfind("Token file:   ", 0) == 0) return line.substr(14, line.find(" (token ") - 14);
    return "";
}

std::string said(const HostSetupRun& run) {
    std::string all;
    for (const auto& line : run.lines) all += line + "\n";
    return all + run.errors;
}

struct SettledBesideCase {
    const char* kind;
    const char* killAt;
    bool withClaude;
};

class HostSettledBesideAnotherFolderTest : public ::testing::TestWithParam<SettledBesideCase> {};

// A connection in folder A killed before its token file was written, then the same client connected
// from folder B, which takes the free name: A's next start settles its record and leaves B's token
// file, its entry and its registration as they are, and says so.
TEST_P(HostSettledBesideAnotherFolderTest, LeavesWhatTheOtherFolderMade) {
    const SettledBesideCase c = GetParam();
    const std::string kind = c.kind;
    TwoFolders folders;
    const HostSetupRun killed = folders.run(folders.a, {"--connect-client", kind}, c.withClaude, c.killAt);
    ASSERT_EQ(killed.status, -SIGKILL) << killed.errors;
    const HostSetupRun connected = folders.run(folders.b, {"--connect-client", kind}, c.withClaude);
    ASSERT_EQ(connected.status, 0) << said(connected);
    const std::string tokenFile = tokenFileSaid(connected);
    ASSERT_FALSE(tokenFile.empty()) << said(connected);
    const std::string token = tokenIn(tokenFile);
    ASSERT_FALSE(token.empty());
    const fs::path config = kind == "cursor"  ? folders.home / ".cursor/mcp.json"
                            : kind == "codex" ? folders.home / ".codex/config.toml"
                                              : folders.home / ".claude.json";
    const std::optional<std::string> written = fs::exists(config) ? std::optional<std::string>(readText(config))
                                                                  : std::nullopt;
    const std::string registry = fs::exists(folders.bin / "registry") ? readText(folders.bin / "registry") : "";
    if (c.withClaude && kind == "claude_code") {
        ASSERT_NE(registry.find(tokenFile), std::string::npos) << registry;
    } else {
        ASSERT_TRUE(written);
    }

    const std::string errors = folders.start(folders.a, c.withClaude);
    EXPECT_NE(errors.find("took back an unfinished connection of " + kind), std::string::npos) << errors;
    EXPECT_NE(errors.find(tokenFile + " is left as it is"), std::string::npos) << errors;
    EXPECT_EQ(tokenIn(tokenFile), token);
    EXPECT_EQ(fs::exists(config) ? std::optional<std::string>(readText(config)) : std::nullopt, written);
    EXPECT_EQ(fs::exists(folders.bin / "registry") ? readText(folders.bin / "registry") : "", registry);
    EXPECT_FALSE(fs::exists(folders.a / "AgentSetup" / ("connecting-" + kind + ".json")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostSettledBesideAnotherFolderTest,
                         ::testing::Values(SettledBesideCase{"cursor", "intent", false},
                                           SettledBesideCase{"cursor", "client", false},
                                           SettledBesideCase{"codex", "intent", false},
                                           SettledBesideCase{"codex", "client", false},
                                           SettledBesideCase{"claude_code", "intent", true},
                                           SettledBesideCase{"claude_code", "client", true},
                                           SettledBesideCase{"claude_code", "client", false}),
                         [](const ::testing::TestParamInfo<SettledBesideCase>& info) {
                             std::string name = std::string(info.param.kind) + "_" + info.param.killAt +
                                                (info.param.withClaude ? "_withClaude" : "_withoutClaude");
                             std::erase(name, '_');
                             return name;
                         });

// Claude Code connected through claude from folder A, then from folder B, whose registration
// replaced A's: A's disconnection leaves B's registration and says so, also where claude's remove
// cannot be told a scope; B's disconnection then removes it.
TEST(HostSetupActionTest, ADisconnectionLeavesTheRegistrationAnotherFolderMade) {
    for (const char* flag : {"", "no-remove-scope"}) {
        SCOPED_TRACE(*flag ? flag : "scoped remove");
        TwoFolders folders;
        if (*flag) testing::writeText(folders.bin / flag, "");
        ASSERT_EQ(folders.run(folders.a, {"--connect-client", "claude_code"}, true).status, 0);
        const HostSetupRun connected = folders.run(folders.b, {"--connect-client", "claude_code"}, true);
        ASSERT_EQ(connected.status, 0) << said(connected);
        const std::string tokenFile = tokenFileSaid(connected);
        const std::string registry = readText(folders.bin / "registry");
        ASSERT_EQ(testing::fakeClaudeTokenFiles(folders.bin), std::vector<std::string>{tokenFile});

        const HostSetupRun disconnected = folders.run(folders.a, {"--disconnect-client", "claude_code"}, true);
        EXPECT_EQ(disconnected.status, 0) << said(disconnected);
        EXPECT_TRUE(saysLine(disconnected, "Disconnected: Claude Code")) << said(disconnected);
        EXPECT_TRUE(saysLine(disconnected, "Left:         ")) << said(disconnected);
        EXPECT_EQ(readText(folders.bin / "registry"), registry);
        EXPECT_FALSE(tokenIn(tokenFile).empty());
        EXPECT_FALSE(fs::exists(folders.home / ".qarn-agent-token-claude_code"));

        const HostSetupRun second = folders.run(folders.b, {"--disconnect-client", "claude_code"}, true);
        EXPECT_EQ(second.status, 0) << said(second);
        EXPECT_TRUE(saysLine(second, "Disconnected: Claude Code")) << said(second);
        EXPECT_EQ(readText(folders.bin / "registry"), "");
        EXPECT_FALSE(fs::exists(tokenFile));
    }
}

// Claude Code connected through claude from folder A and disconnected without it leaves its
// registration behind; folder B then connects Claude Code through claude, taking the token file's
// free name and replacing that registration: A's disconnection with claude at hand leaves B's
// registration and token file, and says so.
TEST(HostSetupActionTest, ARegistrationLeftBehindIsNotTakenForAnotherFoldersOfTheSameFile) {
    TwoFolders folders;
    const fs::path tokenFile = folders.home / ".qarn-agent-token-claude_code";
    ASSERT_EQ(folders.run(folders.a, {"--connect-client", "claude_code"}, true).status, 0);
    const HostSetupRun away = folders.run(folders.a, {"--disconnect-client", "claude_code"}, false);
    ASSERT_EQ(away.status, 0) << said(away);
    ASSERT_FALSE(fs::exists(tokenFile));
    const HostSetupRun connected = folders.run(folders.b, {"--connect-client", "claude_code"}, true);
    ASSERT_EQ(connected.status, 0) << said(connected);
    ASSERT_EQ(tokenFileSaid(connected), tokenFile.string());
    const std::string registry = readText(folders.bin / "registry");
    const std::string token = tokenIn(tokenFile);

    const HostSetupRun disconnected = folders.run(folders.a, {"--disconnect-client", "claude_code"}, true);
    EXPECT_EQ(disconnected.status, 0) << said(disconnected);
    EXPECT_EQ(readText(folders.bin / "registry"), registry);
    EXPECT_EQ(tokenIn(tokenFile), token);
    EXPECT_TRUE(saysLine(disconnected, "Left:         " + tokenFile.string() + " is left as it is"))
        << said(disconnected);
}

// A disconnection killed before its outside steps, then a file it cannot give back: the next run
// exits 70 and keeps the record and the client; once the file is mended, the run after finishes it.
TEST(HostSetupActionTest, AnUnfinishedDisconnectionThatCannotFinishKeepsItsRecord) {
    TempDir dir;
    const fs::path config = dir / "home/.cursor/mcp.json";
    const fs::path record = dir / "AgentSetup/disconnecting-cursor.json";
    ASSERT_EQ(runHostStep(dir.path(), {"--connect-client", "cursor"}, false, "Connected:    Cursor"), 0);
    {
        HostProcess disconnect(dir.path(), {"--disconnect-client", "cursor"}, false,
                               {{"QARN_TEST_SETUP_KILL_AT", "disconnecting"}});
        disconnect.finish();
        ASSERT_EQ(disconnect.endingSignal(), std::optional<int>(SIGKILL)) << disconnect.errorOutput();
    }
    const std::string written = readText(config);
    testing::writeText(config, written + "{oops\n");
    {
        HostProcess host(dir.path());
        EXPECT_FALSE(host.awaitLine("Agent socket: ")) << "a host served beside an unfinished disconnection";
        EXPECT_EQ(host.finish(SIGTERM), HostOptions::internalFailure) << host.errorOutput();
        EXPECT_NE(host.errorOutput().find("An unfinished disconnection of cursor could not be finished"),
                  std::string::npos)
            << host.errorOutput();
    }
    EXPECT_TRUE(fs::exists(record));
    EXPECT_TRUE(recordsClientOf(dir.path(), "cursor"));
    EXPECT_TRUE(fs::exists(dir / "home/.qarn-agent-token-cursor"));
    testing::writeText(config, written);
    std::string errors;
    EXPECT_EQ(runHostStep(dir.path(), {"--disconnect-client", "cursor"}, false, "Disconnected: Cursor", &errors), 0)
        << errors;
    EXPECT_NE(errors.find("finished an unfinished disconnection of cursor"), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(recordsClientOf(dir.path(), "cursor"));
    EXPECT_FALSE(fs::exists(config));
}

// Whether Cursor's file holds a `qarn` entry.
bool cursorHoldsQarn(const fs::path& config) {
    if (!fs::exists(config)) return false;
    const Json file = json::parse(readText(config));
    return file.contains("mcpServers") && file["mcpServers"].contains("qarn");
}

// Cursor connected from folders A and B (and A again), then disconnected: each disconnection gives
// the file back to the folder still connected, and puts back no entry of a folder that is gone.
TEST(HostSetupActionTest, TwoFoldersLeaveCursorsFileToTheOneStillConnected) {
    for (const bool againFromA : {true, false}) {
        SCOPED_TRACE(againFromA ? "A, B, then A again" : "A, then B");
        TwoFolders folders;
        const fs::path config = folders.home / ".cursor/mcp.json";
        ASSERT_EQ(folders.run(folders.a, {"--connect-client", "cursor"}, false).status, 0);
        const HostSetupRun connected = folders.run(folders.b, {"--connect-client", "cursor"}, false);
        ASSERT_EQ(connected.status, 0) << said(connected);
        const std::string secondTokenFile = tokenFileSaid(connected);
        const std::string secondsFile = readText(config);
        if (againFromA) {
            ASSERT_EQ(folders.run(folders.a, {"--connect-client", "cursor"}, false).status, 0);
            ASSERT_EQ(readText(config).find(secondTokenFile), std::string::npos);
        }
        const HostSetupRun first = folders.run(folders.a, {"--disconnect-client", "cursor"}, false);
        EXPECT_EQ(first.status, 0) << said(first);
        ASSERT_TRUE(fs::exists(config)) << "the file with B's entry went";
        EXPECT_EQ(readText(config), secondsFile);
        EXPECT_FALSE(fs::exists(folders.home / ".qarn-agent-token-cursor"));
        EXPECT_FALSE(tokenIn(secondTokenFile).empty());

        const HostSetupRun second = folders.run(folders.b, {"--disconnect-client", "cursor"}, false);
        EXPECT_EQ(second.status, 0) << said(second);
        EXPECT_FALSE(cursorHoldsQarn(config)) << readText(config);
        EXPECT_FALSE(fs::exists(secondTokenFile));
    }
}

// A disconnection killed once its outside steps are done (claude removed the server) and before it
// marked them done: the next run finishes it, and the client whose files are gone goes too.
TEST(HostSetupActionTest, ADisconnectionKilledAfterItsOutsideStepsIsFinishedByTheNextRun) {
    for (const bool nextStarts : {true, false}) {
        SCOPED_TRACE(nextStarts ? "then a host start" : "then a disconnection");
        TempDir dir;
        const fs::path bin = dir / "bin";
        const fs::path tokenFile = dir / "home/.qarn-agent-token-claude_code";
        testing::writeFakeClaude(bin);
        ASSERT_EQ(runHostStep(dir.path(), {"--connect-client", "claude_code"}, true, "Method:       cli"), 0);
        testing::writeText(bin / "kill-after-remove", "");
        {
            HostProcess disconnect(dir.path(), {"--disconnect-client", "claude_code"}, false,
                                   claudePath(dir.path(), true));
            disconnect.finish();
            ASSERT_EQ(disconnect.endingSignal(), std::optional<int>(SIGKILL)) << disconnect.errorOutput();
        }
        fs::remove(bin / "kill-after-remove");
        ASSERT_EQ(readText(bin / "registry"), "");
        std::string errors;
        if (nextStarts) {
            HostProcess host(dir.path(), {}, false, claudePath(dir.path(), true));
            EXPECT_TRUE(host.awaitLine("Agent socket: ")) << host.errorOutput();
            EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
            errors = host.errorOutput();
        } else {
            EXPECT_EQ(runHostStep(dir.path(), {"--disconnect-client", "claude_code"}, true, std::nullopt, &errors), 0)
                << errors;
        }
        EXPECT_NE(errors.find("finished an unfinished disconnection of claude_code"), std::string::npos) << errors;
        EXPECT_FALSE(recordsClientOf(dir.path(), "claude_code")) << "a client whose files are gone stays";
        EXPECT_FALSE(fs::exists(tokenFile));
        EXPECT_TRUE(stagedTokenFiles(dir / "home").empty());
        EXPECT_FALSE(fs::exists(dir / "AgentSetup/disconnecting-claude_code.json"));
        EXPECT_EQ(readText(dir / "AgentSetup/QARN-AGENT-SETUP.md").find(tokenFile.string()), std::string::npos);
        EXPECT_EQ(readText(bin / "registry"), "");
    }
}

// A token file a user deleted was taken by another folder's connection: the disconnection of the
// first folder leaves it and the entry that reads it, and says why the right way round.
TEST(HostSetupActionTest, TheLeftLinesSayWhoseTokenTheFileHolds) {
    TwoFolders folders;
    const fs::path tokenFile = folders.home / ".qarn-agent-token-cursor";
    const fs::path config = folders.home / ".cursor/mcp.json";
    ASSERT_EQ(folders.run(folders.a, {"--connect-client", "cursor"}, false).status, 0);
    fs::remove(tokenFile);
    const HostSetupRun connected = folders.run(folders.b, {"--connect-client", "cursor"}, false);
    ASSERT_EQ(connected.status, 0) << said(connected);
    ASSERT_EQ(tokenFileSaid(connected), tokenFile.string());
    const std::string token = tokenIn(tokenFile);
    const std::string written = readText(config);

    const HostSetupRun disconnected = folders.run(folders.a, {"--disconnect-client", "cursor"}, false);
    EXPECT_EQ(disconnected.status, 0) << said(disconnected);
    EXPECT_EQ(readText(config), written);
    EXPECT_EQ(tokenIn(tokenFile), token);
    EXPECT_TRUE(saysLine(disconnected, "Left:         " + config.string() +
                                           " is left as it is: its `qarn` entry is not this folder's (" +
                                           tokenFile.string() + " holds a token that this folder did not issue;"))
        << said(disconnected);
    EXPECT_TRUE(saysLine(disconnected, "Left:         " + tokenFile.string() +
                                           " is left as it is: it holds a token that this folder did not issue"))
        << said(disconnected);
    EXPECT_EQ(said(disconnected).find("holds a token that this folder issued"), std::string::npos)
        << said(disconnected);
}

// The token files the clients of an application-support folder name, with what each holds (those
// that exist).
std::map<std::string, std::string> namedTokenFiles(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder / "settings.json")) return files;
    Json settings;
    try {
        settings = json::parse(readText(folder / "settings.json"));
    } catch (const std::exception&) {
        return files;
    }
    if (!settings.contains("agentAccess") || !settings["agentAccess"].contains("clients")) return files;
    for (const Json& client : settings["agentAccess"]["clients"])
        if (client.contains("setup") && client["setup"].contains("tokenFilePath")) {
            const std::string path = client["setup"]["tokenFilePath"].get<std::string>();
            if (fs::exists(path)) files[path] = readText(path);
        }
    return files;
}

// The token file Cursor's `qarn` entry reads, and those claude's servers read, by client kind.
std::map<std::string, std::vector<std::string>> entryTokenFiles(const TwoFolders& folders) {
    std::map<std::string, std::vector<std::string>> read;
    const fs::path config = folders.home / ".cursor/mcp.json";
    if (cursorHoldsQarn(config)) {
        const Json args = json::parse(readText(config))["mcpServers"]["qarn"].value("args", Json::array());
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--token-file") read["cursor"].push_back(args[i + 1].get<std::string>());
    }
    read["claude_code"] = testing::fakeClaudeTokenFiles(folders.bin);
    return read;
}

// Random runs over two application-support folders under one home, as a user might make them:
// Cursor and Claude Code connected (some killed at a random step), disconnected (some killed at a
// random step, or by claude once its remove is done) and hosts started, in either folder, with
// claude on the PATH or not. After every run each token file a client of the other folder names
// holds what it held, and an entry or a registration that read one still does unless the run
// connected that kind; once both folders disconnect everything, nothing of either is left.
TEST(HostSetupActionTest, RandomRunsOverTwoFoldersLeaveEachOthersFiles) {
    const char* const connectSteps[] = {"intent",  "client",  "token",     "configured",
                                        "written", "checked", "recording", "recorded"};
    const char* const disconnectSteps[] = {"disconnecting", "reverted", "disconnected", "removed"};
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
        TwoFolders folders;
        for (int run = 0; run < 16; ++run) {
            const bool inA = pick(2) == 0;
            const fs::path& folder = inA ? folders.a : folders.b;
            const fs::path& other = inA ? folders.b : folders.a;
            const std::string kind = pick(2) ? "cursor" : "claude_code";
            const bool withClaude = pick(4) != 0;
            const unsigned op = pick(5);
            const bool connecting = op < 2;
            std::optional<std::string> killAt;
            bool claudeKills = false;
            if (connecting && pick(3) == 0) killAt = connectSteps[pick(8)];
            if (op == 2 || op == 3) {
                if (const unsigned how = pick(6); how < 4) killAt = disconnectSteps[how];
                else if (how == 4 && kind == "claude_code" && withClaude) claudeKills = true;
            }
            const std::string story = std::string(inA ? "A " : "B ") +
                                      (op < 2   ? "connects "
                                       : op < 4 ? "disconnects "
                                                : "starts ") +
                                      (op < 4 ? kind : "") + (withClaude ? "" : " without claude") +
                                      (killAt ? " killed at " + *killAt : "") +
                                      (claudeKills ? " killed by claude's remove" : "");
            SCOPED_TRACE("run " + std::to_string(run) + ": " + story);
            const std::map<std::string, std::string> othersFiles = namedTokenFiles(other);
            const auto readBefore = entryTokenFiles(folders);
            if (claudeKills) testing::writeText(folders.bin / "kill-after-remove", "");
            int status = 0;
            std::string output;
            if (op == 4) {
                HostProcess host(folder, {}, false, folders.environment(withClaude));
                host.awaitLine("Agent socket: ");
                status = host.finish(SIGTERM);
                output = host.errorOutput();
            } else {
                const HostSetupRun done = folders.run(
                    folder, {connecting ? "--connect-client" : "--disconnect-client", kind}, withClaude, killAt);
                status = done.status;
                output = said(done);
            }
            fs::remove(folders.bin / "kill-after-remove");
            if (status != -SIGKILL) {
                EXPECT_EQ(status, 0) << output;
            }
            for (const auto& [path, text] : othersFiles) {
                EXPECT_TRUE(fs::exists(path)) << path << " of the other folder went\n" << output;
                if (fs::exists(path)) {
                    EXPECT_EQ(readText(path), text) << path << "\n" << output;
                }
            }
            const auto readAfter = entryTokenFiles(folders);
            for (const auto& [each, paths] : readBefore) {
                if (connecting && each == kind) continue;
                for (const auto& path : paths)
                    if (othersFiles.count(path)) {
                        const auto& after = readAfter.count(each) ? readAfter.at(each) : std::vector<std::string>{};
                        EXPECT_NE(std::find(after.begin(), after.end(), path), after.end())
                            << "the " << each << " entry reading " << path << " of the other folder went\n"
                            << output;
                    }
            }
        }
        for (const fs::path* folder : {&folders.a, &folders.b})
            for (const char* kind : {"cursor", "claude_code"}) {
                const HostSetupRun done = folders.run(*folder, {"--disconnect-client", kind}, true);
                EXPECT_EQ(done.status, 0) << said(done);
            }
        for (const auto& entry : fs::directory_iterator(folders.home))
            EXPECT_EQ(entry.path().filename().string().find(".qarn-agent-token"), std::string::npos)
                << entry.path() << " is left";
        EXPECT_EQ(readText(folders.bin / "registry"), "");
        EXPECT_FALSE(cursorHoldsQarn(folders.home / ".cursor/mcp.json"));
    }
}

}  // namespace
}  // namespace qarn
