#include <gtest/gtest.h>
#include <sys/stat.h>

#include "HostOptions.h"
#include "HostProcess.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::HostProcess;
using testing::readText;
using testing::TempDir;

TEST(HostSetupActionTest, ConnectsAndDisconnectsCursorInTheHome) {
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / ".cursor");
    {
        HostProcess connect(dir.path(), {"--connect-client", "cursor"});
        EXPECT_TRUE(connect.awaitLine("Connected:    Cursor (cursor)"));
        EXPECT_EQ(connect.finish(), 0) << connect.errorOutput();
    }
    const std::string config = readText(home / ".cursor/mcp.json");
    EXPECT_NE(config.find("\"command\": \"" + (HostProcess::program().parent_path() / "qarn-mcp").string() + "\""),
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
    EXPECT_EQ(readText(home / ".cursor/mcp.json").find("qarn"), std::string::npos);
    EXPECT_FALSE(fs::exists(home / ".qarn-agent-token"));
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
