#include <gtest/gtest.h>
#include <sys/stat.h>

#include "HostOptions.h"
#include "HostProcess.h"
#include "demos/DemoProjectFactory.h"
#include "support/FileText.h"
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
    ASSERT_EQ(::stat((home / ".qarn-agent-token").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(readText(dir / "settings.json").find("\"adapterID\""), std::string::npos);
    {
        HostProcess disconnect(dir.path(), {"--disconnect-client=cursor"});
        EXPECT_TRUE(disconnect.awaitLine("Disconnected: Cursor"));
        EXPECT_EQ(disconnect.finish(), 0) << disconnect.errorOutput();
    }
    EXPECT_EQ(readText(home / ".cursor/mcp.json"), before);
    EXPECT_FALSE(fs::exists(home / ".qarn-agent-token"));
    EXPECT_FALSE(fs::exists(dir / DemoProjectFactory::projectDirectoryName));
}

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
        EXPECT_EQ(tokenFile->substr(0, tokenFile->find(" (token ")), (home / ".qarn-agent-token").string());
    }
    EXPECT_TRUE(fs::exists(home / ".qarn-agent-token"));
    EXPECT_NE(readText(instructions).find((home / ".qarn-agent-token").string()), std::string::npos);
    {
        HostProcess disconnect(dir.path(), {"--disconnect-client", "other"});
        EXPECT_TRUE(disconnect.awaitLine("Disconnected: Other"));
        EXPECT_EQ(disconnect.finish(), 0) << disconnect.errorOutput();
    }
    EXPECT_FALSE(fs::exists(home / ".qarn-agent-token"));
    const std::string after = readText(instructions);
    EXPECT_EQ(after.find(".qarn-agent-token"), std::string::npos) << after;
    EXPECT_NE(after.find("已断开"), std::string::npos) << after;
    EXPECT_FALSE(fs::exists(dir / DemoProjectFactory::projectDirectoryName));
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
    EXPECT_EQ(refused.finish(), HostOptions::socketUnavailable);
    EXPECT_FALSE(fs::exists(dir / "home/.codex"));
    EXPECT_EQ(running.finish(SIGTERM), 0);
}

}  // namespace
}  // namespace qarn
