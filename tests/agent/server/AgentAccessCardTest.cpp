#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent/server/AgentAccessCard.h"
#include "platform/Files.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

AgentAccessCard sampleCard() {
    return AgentAccessCard{"Claude", "qrn_0123", "/tmp/s.sock", "/usr/bin/qarn-mcp", "/home/a/.qarn-mcp-token"};
}

unsigned cardFileMode(const std::filesystem::path& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(AgentAccessCardTest, OneLineJSON) {
    EXPECT_EQ(
        sampleCard().oneLineJSON(),
        "{\"mcpServers\":{\"qarn\":{\"args\":[\"--socket\",\"\\/tmp\\/s.sock\",\"--token-file\",\"\\/home\\/a\\/.qarn-"
        "mcp-token\"],\"command\":\"\\/usr\\/bin\\/qarn-mcp\"}}}");
    // Text that cannot be written (invalid UTF-8) falls back on the empty configuration.
    AgentAccessCard broken = sampleCard();
    broken.socketPath = "\xff";
    EXPECT_EQ(broken.oneLineJSON(), "{\"mcpServers\":{}}");
}

TEST(AgentAccessCardTest, Markdown) {
    const std::string text = sampleCard().markdown();
    EXPECT_EQ(text.rfind("# Qarn 接入卡片（MCP）\n\n助手：Claude\n\n", 0), 0u);
    EXPECT_NE(text.find("```json\n" + sampleCard().oneLineJSON() + "\n```"), std::string::npos);
    EXPECT_NE(text.find("令牌文件是 `/home/a/.qarn-mcp-token`："), std::string::npos);
    EXPECT_NE(text.find("令牌：\n\n```\nqrn_0123\n```"), std::string::npos);
    // The token can be rotated: the card does not claim otherwise.
    EXPECT_EQ(text.find("不会轮换"), std::string::npos);
    EXPECT_NE(text.find("（`undo` 可撤回）"), std::string::npos);

    AgentAccessCard anonymous = sampleCard();
    anonymous.assistantName.clear();
    const std::string empty = anonymous.markdown();
    EXPECT_EQ(empty.substr(0, empty.find("\n\n请把")), "# Qarn 接入卡片（MCP）\n\n助手：");
}

TEST(AgentAccessCardTest, WriteIsPrivateAndReplaces) {
    testing::TempDir dir;
    const auto folder = dir / "cards" / "deep";
    const auto file = sampleCard().write(folder);
    EXPECT_EQ(file, folder / AgentAccessCard::fileName);
    EXPECT_EQ(cardFileMode(file), 0600u);
    AgentAccessCard second = sampleCard();
    second.token = "qrn_9999";
    // A card left readable by others is tightened before the new one replaces it.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    second.write(folder);
    EXPECT_EQ(cardFileMode(file), 0600u);
    EXPECT_EQ(readFile(file, 1 << 20), second.markdown());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

    // A link in the card's place is replaced by a private file; its target is left alone.
    const auto target = dir / "elsewhere.md";
    std::ofstream(target) << "other";
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
    sampleCard().write(folder);
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(cardFileMode(file), 0600u);
    EXPECT_EQ(readFile(target, 100), "other");

    // A folder that cannot be made is the call's failure.
    std::ofstream(dir / "plain") << "x";
    EXPECT_THROW(sampleCard().write(dir / "plain" / "sub"), FileError);
}

TEST(AgentAccessCardTest, DefaultTokenPath) {
    EXPECT_EQ(AgentAccessTokenPath::defaultPath("/Users/a"), "/Users/a/.qarn-mcp-token");
    EXPECT_EQ(AgentAccessTokenPath::defaultPath("/home/b/"), "/home/b/.qarn-mcp-token");
}

}  // namespace
}  // namespace qarn
