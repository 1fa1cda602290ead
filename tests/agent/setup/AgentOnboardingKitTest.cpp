/*
 * Tests the onboarding kit from three sides: the text it generates, the folder and file modes it
 * writes, and what its shell scripts do when run. The plain tests build inputs with kitInputs,
 * write into a TempDir and read the files back, while the script tests use a fixture with a
 * temporary home and start install.sh and verify.sh as child processes. Expected strings hold
 * exact text and dates, so tests that check a printed date fix the time with kitTime and the zone
 * with KitUTC before anything is generated. Files are picked by their place in fileURLs, so the
 * order in which the kit lists them is part of what is tested.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "SetupHostFixture.h"
#include "SetupTestSupport.h"
#include "agent/server/AgentAccessCard.h"
#include "agent/setup/AgentOnboardingKit.h"
#include "agent/setup/AgentSetupPayload.h"
#include "platform/ChildProcess.h"
#include "support/ScopedEnv.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::pythonParses;
using testing::pythonValue;
using testing::readText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeText;

// Masks off the file type bits, so the result compares directly with a literal such as 0644. A
// failed stat gives 0, which equals none of the expected modes, so a missing file shows up as a
// failed comparison.
unsigned kitMode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// 2026-02-03 09:05 UTC.
const Date kitTime = Date::fromUnix(1770109500);

// Holds the process in UTC while it lives, so 1770109500 prints as 09:05 wherever the test runs.
// Create it before the text with the date is generated.
class KitUTC {
public:
    // The member is initialised before the body runs, so tzset already reads the new TZ; without
    // that call the C library may go on using a zone it has cached.
    KitUTC() : tz_("TZ", "UTC") { ::tzset(); }
    ~KitUTC() { ::tzset(); }

private:
    ScopedEnv tz_;
};

TEST(AgentOnboardingKitTest, SnippetIsTwelveLinesWithEscapedValues) {
    // The socket holds quotes and the token path a backslash: `/s "x"` has to come out as `/s
    // \"x\"`, and `C:\t` as `C:\\t`, because a lone backslash before t would be read back as a
    // tab.
    EXPECT_EQ(AgentOnboardingKit::configJSON("/a/qarn-mcp", "/s \"x\"", "C:\\t"),
              "{\n  \"mcpServers\": {\n    \"qarn\": {\n      \"type\": \"stdio\",\n"
              "      \"command\": \"/a/qarn-mcp\",\n      \"args\": [\n"
              "        \"--socket\", \"/s \\\"x\\\"\",\n        \"--token-file\", \"C:\\\\t\"\n"
              "      ]\n    }\n  }\n}");
    // JSON strings may not hold raw control characters and the Python parser rejects them, so this
    // passes when the line feed, the tab and the 0x01 byte are all written as escapes.
    EXPECT_TRUE(pythonParses("json", AgentOnboardingKit::configJSON("/a\nb", "\t", "\x01")));
}

TEST(AgentSetupPayloadTest, SixtyTwoLinesWithoutTheToken) {
    KitUTC utc;
    // The text has no line feed after its last line, so 62 lines are joined by 61. The snippet
    // counts as one of those lines and its own twelve are joined by 11, giving 72 in all.
    const std::string text = AgentSetupPayload::markdown("Codex", "c1", "/h/.qarn-agent-token", "/s/agent.sock",
                                                         "/b/qarn-mcp", kitTime);
    // 62 lines, the snippet on line 18 bringing eleven line feeds of its own.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 61 + 11);
    EXPECT_NE(text.find("\n> 生成于 2026-02-03 09:05｜客户端记录「Codex」（id c1）\n"), std::string::npos);
    EXPECT_NE(text.find("\n```\n/h/.qarn-agent-token\n```\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("一个撤销单元。"));
    TempDir dir;
    // Neither a nor b exists yet, so the write has to create the whole chain of folders.
    const auto file = AgentSetupPayload::write(dir / "a/b", "Codex", "c1", "/t", "/s", "/b", kitTime);
    EXPECT_EQ(file, dir / "a/b" / "QARN-AGENT-SETUP.md");
    // Written to the same folder and read back through the first path: the newer client name has
    // to land in the same file, unlike a kit, which takes a new folder when its name is in use.
    AgentSetupPayload::write(dir / "a/b", "Second", "c1", "/t", "/s", "/b", kitTime);
    EXPECT_NE(readText(file).find("「Second」"), std::string::npos);
}

// Shared starting point for the tests that need no running host; a test changes single fields
// afterwards. The parent folder is left uncreated, so a test can tell from its existence whether a
// write got that far.
AgentOnboardingKitInputs kitInputs(const fs::path& parent, AgentOnboardingKitPlatform platform) {
    AgentOnboardingKitInputs inputs;
    inputs.parentDirectory = parent;
    inputs.clientName = "Kit";
    // The blanks and the line feed around the token stand for a careless paste. The kit has to
    // trim them, as the token file and the prefix are compared with the bare token.
    inputs.token = "  qrn_0123456789abcdef\n";
    inputs.socketPath = "/s/agent.sock";
    inputs.mcpBinaryPath = "/b/qarn-mcp";
    inputs.platform = platform;
    inputs.generatedAt = kitTime;
    return inputs;
}

TEST(AgentOnboardingKitTest, WritesFiveFilesWithTheirModes) {
    KitUTC utc;
    TempDir dir;
    const auto kit = AgentOnboardingKit::write(kitInputs(dir / "parent", AgentOnboardingKitPlatform::darwin));
    EXPECT_EQ(kit.directoryURL, dir / "parent" / "Qarn Agent 接入包");
    // An ASSERT, because the lines below index up to 4 and would read past the end of a shorter
    // list.
    ASSERT_EQ(kit.fileURLs.size(), 5u);
    // The prefix is the first eight characters of the trimmed token, `qrn_` and four digits, so
    // the two leading blanks are not counted.
    EXPECT_EQ(kit.tokenPrefix, "qrn_0123");
    EXPECT_EQ(readText(kit.tokenFileURL()), "qrn_0123456789abcdef\n");
    // Same order as fileURLs. Index 2 is the file that holds the token, readable by its owner
    // alone; 3 and 4 are the scripts and need the execute bits.
    const unsigned modes[] = {0644, 0644, 0600, 0755, 0755};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(kitMode(kit.fileURLs[i]), modes[i]) << kit.fileURLs[i];
    EXPECT_EQ(readText(kit.fileURLs[1]), kit.configJSON + "\n");
    EXPECT_TRUE(readText(kit.fileURLs[3]).starts_with("#!/bin/bash"));
    EXPECT_NE(readText(kit.fileURLs[3]).find("DEFAULT_BINARY='/b/qarn-mcp'\n"), std::string::npos);
    EXPECT_NE(readText(kit.readmeURL()).find("> 生成于 2026-02-03 09:05，客户端记录名「Kit」。"), std::string::npos);

    // The first folder is kept and the new one gets a suffix made from generatedAt, 2026-02-03
    // 09:05. A third kit in the same minute finds that name used as well and gets a counter that
    // starts at 2.
    const auto second = AgentOnboardingKit::write(kitInputs(dir / "parent", AgentOnboardingKitPlatform::darwin));
    EXPECT_EQ(second.directoryURL.filename(), "Qarn Agent 接入包-20260203-0905");
    const auto third = AgentOnboardingKit::write(kitInputs(dir / "parent", AgentOnboardingKitPlatform::darwin));
    EXPECT_EQ(third.directoryURL.filename(), "Qarn Agent 接入包-20260203-0905-2");
}

TEST(AgentOnboardingKitTest, RefusesBadTokensAndPathsBeforeCreatingAnything) {
    TempDir dir;
    struct Case {
        std::string token, binary;
        AgentOnboardingKitError::Case error;
    };
    // Trimming leaves nothing of the first token, so it counts as empty. In the next two the tab
    // or line feed stands between other characters, survives the trim and makes the token
    // malformed. The last has a good token, so the error can come from the path alone.
    const Case cases[] = {
        {" \n\t", "/b", AgentOnboardingKitError::Case::emptyToken},
        {"qrn_a\tb", "/b", AgentOnboardingKitError::Case::malformedToken},
        {"qrn_a\nb", "/b", AgentOnboardingKitError::Case::malformedToken},
        {"qrn_a", "/b\n/c", AgentOnboardingKitError::Case::malformedPath},
    };
    for (const Case& c : cases) {
        auto inputs = kitInputs(dir / "parent", AgentOnboardingKitPlatform::darwin);
        inputs.token = c.token;
        inputs.mcpBinaryPath = c.binary;
        try {
            AgentOnboardingKit::write(inputs);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "written";
        } catch (const AgentOnboardingKitError& error) {
            EXPECT_EQ(error.kind(), c.error);
        }
        // Checked after each case, because the folder would outlive its case and the inputs have
        // to be judged before the first folder is made.
        EXPECT_FALSE(fs::exists(dir / "parent"));
    }
}

// A kit reads only its own token: a token file in the home folder belongs to a client set up
// there, and a kit that fell back to it would sign in as that client.
TEST(AgentOnboardingKitTest, NoKitFileReadsATokenFileOfTheHomeFolder) {
    for (const auto platform : {AgentOnboardingKitPlatform::darwin, AgentOnboardingKitPlatform::windows}) {
        TempDir dir;
        const auto kit = AgentOnboardingKit::write(kitInputs(dir / "p", platform));
        for (const auto& file : kit.fileURLs) {
            SCOPED_TRACE(file.string());
            // The bare name is searched for, whatever folder stands before it, so the kit's own
            // token file cannot be called that either: its path is written into the snippet.
            EXPECT_EQ(readText(file).find(".qarn-agent-token"), std::string::npos);
        }
    }
}

TEST(AgentOnboardingKitTest, WindowsKitsUseBackslashesBOMsAndPowerShellQuoting) {
    TempDir dir;
    auto inputs = kitInputs(dir / "p", AgentOnboardingKitPlatform::windows);
    // Forward slashes, a space and a single quote in one path. The slashes become backslashes, and
    // inside a single-quoted PowerShell string the quote is doubled, so `It's` turns into `It''s`.
    inputs.mcpBinaryPath = "C:/Program Files/It's/qarn-mcp.exe";
    const auto kit = AgentOnboardingKit::write(inputs);
    EXPECT_EQ(kit.fileURLs[3].filename(), "install.ps1");
    const std::string install = readText(kit.fileURLs[3]);
    // These three bytes are the UTF-8 byte order mark. Windows PowerShell reads a script without
    // it in the system code page, which would garble the non-ASCII text.
    EXPECT_TRUE(install.starts_with("\xEF\xBB\xBF"));
    EXPECT_NE(install.find("'C:\\Program Files\\It''s\\qarn-mcp.exe'"), std::string::npos);
    // A double opening brace left in a script would point to a template slot that was not filled
    // in.
    EXPECT_EQ(install.find("{{"), std::string::npos);
    const std::string verify = readText(kit.fileURLs[4]);
    EXPECT_TRUE(verify.starts_with("\xEF\xBB\xBF"));
    EXPECT_NE(verify.find("$SocketPath = '\\s\\agent.sock'\n"), std::string::npos);
    EXPECT_EQ(verify.find("{{"), std::string::npos);
    // The snippet is JSON, so each backslash of the converted path is doubled there: the text
    // holds `\\s\\agent.sock`, while the script above has single ones.
    EXPECT_NE(kit.configJSON.find("\\\\s\\\\agent.sock"), std::string::npos);
    EXPECT_NE(readText(kit.fileURLs[0]).find("Windows"), std::string::npos);
}

// What the kit, the access card and the setup instructions tell a user or an AI names what this
// build has (qarn-host, its settings.json and its set-up actions), never a settings screen, a
// button or a shortcut of an app it lacks.
TEST(AgentOnboardingKitTest, NoTextNamesASettingsScreen) {
    KitUTC utc;
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto platform : {AgentOnboardingKitPlatform::darwin, AgentOnboardingKitPlatform::windows}) {
        // A parent folder for each platform, so the second kit does not meet the folder of the
        // first.
        const auto kit = AgentOnboardingKit::write(kitInputs(dir / std::string(toString(platform)), platform));
        for (const fs::path& file : kit.fileURLs)
            if (file != kit.tokenFileURL())
                texts.emplace_back(std::string(toString(platform)) + " " + file.filename().string(), readText(file));
    }
    texts.emplace_back(
        "access card",
        AgentAccessCard{"Claude", "qrn_0123", "/s/agent.sock", "/b/qarn-mcp", "/h/.qarn-agent-token"}.markdown());
    texts.emplace_back("setup instructions", AgentSetupPayload::markdown("Codex", "c1", "/h/.qarn-agent-token",
                                                                         "/s/agent.sock", "/b/qarn-mcp", kitTime));
    texts.emplace_back("disconnected instructions", AgentSetupPayload::disconnectedMarkdown("Codex", "c1", kitTime));
    // Each kit gives four texts once its token file is left out, so two platforms make 8 and the
    // three texts added above bring it to 11. Without this count, a loop that collected nothing
    // would let the test pass.
    ASSERT_EQ(texts.size(), 11u);
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        // Plain substring search that respects case: `settings.json` passes while `Settings` does
        // not.
        for (const char* screen : {"设置 →", "设置→", "在设置里", "设置中", "设置页", "Qarn 设置", "Agent 接入」",
                                   "点一次", "我已粘贴", "Qarn.app 位置", "\u2318Z", "Settings"})
            EXPECT_EQ(text.find(screen), std::string::npos) << screen << " in:\n" << text;
        // Where a text advises on a failure, it names the program that serves the socket.
        if (text.find("connection_failed") != std::string::npos || text.find("连不上") != std::string::npos) {
            EXPECT_NE(text.find("qarn-host"), std::string::npos) << text;
        }
    }
}

// The kit's scripts run with bash and python3 in a temporary home, against a host serving its
// socket in this process.
class AgentOnboardingKitScriptTest : public testing::SetupHostFixture {
protected:
    // Starts the script through /bin/bash and returns its exit code and both outputs. Relative
    // paths in the script resolve in dir/cwd, which is where a test looks for stray files.
    ProcessResult runScript(const fs::path& script, std::vector<std::string> arguments,
                            std::vector<std::string> extraEnvironment = {}) {
        ProcessOptions options;
        options.arguments = {"/bin/bash", script.string()};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        // The home lies in the test's own tree, so the scripts edit the client settings prepared
        // there, and the search path is held to the system folders.
        options.environment = std::vector<std::string>{"HOME=" + home().string(), "PATH=/usr/bin:/bin",
                                                       "TMPDIR=" + dir.path().string(), "LANG=C.UTF-8"};
        for (auto& entry : extraEnvironment) options.environment->push_back(entry);
        options.workingDirectory = (dir / "cwd").string();
        // Has to exist before the start, since a process cannot be launched in a missing working
        // directory.
        fs::create_directories(dir / "cwd");
        options.timeLimit = testing::kPatience * 2;
        return offMain<ProcessResult>([options] { return runProcess(options); });
    }
    // Like kitInputs, but with the real server program and with the token and socket of the
    // caller. The platform keeps its default, and the tests then expect install.sh and verify.sh.
    AgentOnboardingKitResult kitFor(const fs::path& parent, const std::string& token, const std::string& socket) {
        AgentOnboardingKitInputs inputs;
        inputs.parentDirectory = parent;
        inputs.clientName = "Kit";
        inputs.token = token;
        inputs.socketPath = socket;
        inputs.mcpBinaryPath = mcpBinary();
        inputs.generatedAt = kitTime;
        return AgentOnboardingKit::write(inputs);
    }
};

TEST_F(AgentOnboardingKitScriptTest, InstallsVerifiesAndSkipsOnTheSecondRun) {
    serve();
    // verify.sh signs in for real, so it needs a token this host has issued.
    const auto issued = host->createClient("Kit", {AgentAPIScope::read}, false);
    const auto kit = kitFor(dir / "kits", issued.token, socketPath());
    // Holds a server of the user's own, which must come through the installation unchanged. This
    // file and the Codex one below are the 2 places the script reports.
    const std::string cursorText = "{\n  \"mcpServers\": {\n    \"x\": {\"command\": \"y\"}\n  }\n}\n";
    writeText(home() / ".cursor/mcp.json", cursorText);
    writeText(home() / ".codex/config.toml", "model = \"o3\"\n");
    const fs::path install = kit.directoryURL / "install.sh";

    // The dry run has to announce the same 2 additions as a real one and still leave the file byte
    // for byte as it was.
    const auto dry = runScript(install, {"--dry-run"});
    EXPECT_EQ(dry.exitCode, 0) << dry.errorOutput.text;
    EXPECT_NE(dry.output.text.find("完成：新增 2 处，跳过 0 处。"), std::string::npos) << dry.output.text;
    EXPECT_EQ(readText(home() / ".cursor/mcp.json"), cursorText);

    const auto run = runScript(install, {});
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput.text;
    const std::string cursor = readText(home() / ".cursor/mcp.json");
    EXPECT_EQ(pythonValue("json", cursor, "mcpServers.qarn.command"), "\"" + mcpBinary() + "\"");
    EXPECT_EQ(pythonValue("json", cursor, "mcpServers.x"), "{\"command\":\"y\"}");
    // The backup holds the text from before the edit, not the merged result.
    EXPECT_EQ(readText(home() / ".cursor/mcp.json.bak"), cursorText);
    EXPECT_EQ(pythonValue("toml", readText(home() / ".codex/config.toml"), "mcp_servers.qarn.args"),
              "[\"--socket\",\"" + socketPath() + "\",\"--token-file\",\"" + kit.tokenFileURL().string() + "\"]");

    const auto again = runScript(install, {});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_NE(again.output.text.find("已配置，无需改动（跳过 2 处）。"), std::string::npos) << again.output.text;

    const auto verify = runScript(kit.directoryURL / "verify.sh", {});
    EXPECT_EQ(verify.exitCode, 0) << verify.output.text << verify.errorOutput.text;
    // The figure is part of the matched text, so a change in the tools this client is shown has to
    // be made here too.
    EXPECT_NE(verify.output.text.find("✓ tools/list — 76 tools: "), std::string::npos) << verify.output.text;
    EXPECT_NE(verify.output.text.find("✓ query_state — project="), std::string::npos);
    EXPECT_EQ(verify.output.text.find(issued.token), std::string::npos) << "the token is never printed";
}

TEST_F(AgentOnboardingKitScriptTest, AFailedRunRestoresWhatItWroteAndVerifyExplainsFailures) {
    // Nothing listens on this socket. install.sh only writes settings and gets past that;
    // verify.sh fails on it before the token could matter.
    const auto kit = kitFor(dir / "kits", "qrn_not_a_token", (dir / "nothing.sock").string());
    // The folder without an mcp.json makes the script create that file. The rollback thus has two
    // jobs: to delete what was new here and to put back the old text of the Codex file.
    fs::create_directories(home() / ".cursor");
    writeText(home() / ".codex/config.toml", "model = 1\n");
    // Cursor and Codex are written before the broken project file of Claude Code fails the run.
    writeText(dir / "project/.mcp.json", "{ broken");
    fs::create_directories(home() / ".claude");
    const auto run = runScript(kit.directoryURL / "install.sh", {"--project", (dir / "project").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.errorOutput.text.find("· 回滚本轮修改"), std::string::npos) << run.errorOutput.text;
    EXPECT_FALSE(fs::exists(home() / ".cursor/mcp.json"));
    EXPECT_EQ(readText(home() / ".codex/config.toml"), "model = 1\n");

    // An unknown option ends with 2, apart from the 1 of a run that failed and was rolled back.
    const auto usage = runScript(kit.directoryURL / "install.sh", {"--bogus"});
    EXPECT_EQ(usage.exitCode, 2);

    const auto verify = runScript(kit.directoryURL / "verify.sh", {});
    EXPECT_EQ(verify.exitCode, 4) << verify.output.text << verify.errorOutput.text;
    EXPECT_NE(verify.errorOutput.text.find("（connection_failed）"), std::string::npos) << verify.errorOutput.text;
    EXPECT_NE(verify.errorOutput.text.find("qarn-host 没在运行"), std::string::npos) << verify.errorOutput.text;
}

TEST_F(AgentOnboardingKitScriptTest, PathsInTheScriptsRunNothing) {
    // Both forms of command substitution and a single quote stand in the folder name. A script
    // that merely put the path between single quotes would have its string ended by that quote,
    // and the shell would read what follows as code.
    const fs::path parent = dir / "a$(touch pwned1)`touch pwned2`'q";
    const auto kit = kitFor(parent, "qrn_x", (dir / "s$(touch pwned3).sock").string());
    fs::create_directories(home() / ".cursor");
    const auto run = runScript(kit.directoryURL / "install.sh", {});
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput.text;
    const auto verify = runScript(kit.directoryURL / "verify.sh", {});
    // No host serves the socket, so the script has to fail; which code it gives does not matter
    // here.
    EXPECT_NE(verify.exitCode, 0);
    // A relative touch would land in the working directory, or in the kit's folder if the script
    // had changed into it, so both are searched.
    for (const char* name : {"pwned1", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(dir / "cwd" / name)) << name;
        EXPECT_FALSE(fs::exists(kit.directoryURL / name)) << name;
    }
    // The odd characters also have to reach the client's settings unchanged, or the client would
    // look for another socket and token file.
    EXPECT_EQ(pythonValue("json", readText(home() / ".cursor/mcp.json"), "mcpServers.qarn.args"),
              "[\"--socket\",\"" + (dir / "s$(touch pwned3).sock").string() + "\",\"--token-file\",\"" +
                  kit.tokenFileURL().string() + "\"]");
}

}  // namespace
}  // namespace qarn
