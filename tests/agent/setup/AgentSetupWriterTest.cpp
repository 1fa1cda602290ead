/*
 * Drives the configuration writer and the token file code against real files in a temporary home,
 * and checks bytes, modes, links and leftovers. The usual path is a write that returns a receipt,
 * then a revert that is given that receipt; the receipt records whether the file, its containers
 * or a separator were created, and so what the revert has to take away. JSON and TOML targets go
 * through the same calls. The token file tests at the end work without receipts and look at the
 * file's permissions and its neighbours in the folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>

#include "SetupFileShapes.h"
#include "SetupTestSupport.h"
#include "agent/setup/AgentSetupConfigEditor.h"
#include "agent/setup/AgentSetupWriter.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::pythonValue;
using testing::readText;
using testing::TempDir;
using testing::writeText;

const std::vector<std::string> writerArgs = {"--socket", "/s", "--token-file", "/t"};

// The "~" is resolved against the home passed to write and revert, so with a TempDir the file
// lands in the temporary folder and not in the real home.
AgentSetupFileTarget cursorTarget() { return {"~/.cursor/mcp.json", AgentSetupFileTarget::JSONFormat{{"mcpServers"}}}; }
AgentSetupFileTarget codexTarget() {
    return {"~/.codex/config.toml", AgentSetupFileTarget::TOMLFormat{"mcp_servers.qarn"}};
}

// Uses lstat, so for a symbolic link this is the link's own mode, not its target's. A missing file
// gives 0, which cannot pass for an expected 0640.
unsigned writerMode(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(AgentSetupWriterTest, CreatesAMissingFileAndRevertDeletesIt) {
    TempDir home;
    const auto receipt = AgentSetupWriter::write("qarn", "/bin/q", writerArgs, cursorTarget(), home.path());
    EXPECT_EQ(receipt.outcome, AgentSetupWriteOutcome::written);
    EXPECT_TRUE(receipt.createdFile);
    EXPECT_FALSE(receipt.backupPath);
    EXPECT_EQ(pythonValue("json", readText(home / ".cursor/mcp.json"), "mcpServers.qarn.command"), "\"/bin/q\"");
    EXPECT_TRUE(AgentSetupWriter::revert(receipt, home.path()));
    EXPECT_FALSE(fs::exists(home / ".cursor/mcp.json"));
    // The entry went with the first revert, so a second one with the same receipt finds nothing to
    // undo and returns false.
    EXPECT_FALSE(AgentSetupWriter::revert(receipt, home.path()));
}

// A link is a link again after the revert: one to a missing file gets no file, and a file with a
// second hard link keeps it through the write and the revert.
TEST(AgentSetupWriterTest, LinksComeBackAsTheyWere) {
    struct Case {
        AgentSetupFileTarget target;
        std::string relative;
        std::optional<std::string> start;  // none: a link to a missing file; else a second hard link
    };
    const std::vector<Case> cases = {
        {cursorTarget(), ".cursor/mcp.json", std::nullopt},
        {codexTarget(), ".codex/config.toml", std::nullopt},
        {cursorTarget(), ".cursor/mcp.json", "{\n  \"mcpServers\": {}\n}\n"},
        {codexTarget(), ".codex/config.toml", "model = \"o3\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative + (c.start ? " hard link" : " dangling link"));
        TempDir home;
        const fs::path path = home / c.relative;
        const fs::path second = home / "dotfiles/config";
        fs::create_directories(path.parent_path());
        fs::create_directories(second.parent_path());
        if (c.start) {
            writeText(second, *c.start);
            ::chmod(second.c_str(), 0640);
            fs::create_hard_link(second, path);
        } else {
            fs::create_symlink(second, path);
        }
        // Taken before the write, this snapshot covers bytes, mode, link count and link target, so
        // the comparison after the revert also catches a link that was replaced by a plain file
        // with the same content.
        const auto before = testing::setupFileState(path);
        const auto receipt = AgentSetupWriter::write("qarn", "/bin/q", writerArgs, c.target, home.path());
        // For a dangling link the file counts as created although the link itself was there
        // already.
        EXPECT_EQ(receipt.createdFile, !c.start);
        // A count of 2 shows that the write changed the shared file in place; renaming a new file
        // over one name would split the pair and leave 1. The dangling link's target is a new file
        // with a single name.
        EXPECT_EQ(fs::hard_link_count(second), c.start ? 2u : 1u);
        EXPECT_NE(readText(second).find("/bin/q"), std::string::npos);
        EXPECT_TRUE(AgentSetupWriter::revert(receipt, home.path()));
        EXPECT_EQ(testing::setupFileState(path), before);
        // The target a dangling link gained through the write has to be gone again, while the
        // hard-linked file stays.
        EXPECT_EQ(fs::exists(second), c.start.has_value());
    }
}

// A file the write created goes on revert only while it holds nothing the user added since.
TEST(AgentSetupWriterTest, AFileItCreatedIsDeletedOnlyWhileNothingElseIsInIt) {
    TempDir home;
    const fs::path file = home / ".cursor/mcp.json";
    const auto receipt = AgentSetupWriter::write("qarn", "/bin/q", writerArgs, cursorTarget(), home.path());
    // One container, "mcpServers", had to be made to hold the entry. The revert needs this number
    // to know which enclosing objects it may remove as well.
    EXPECT_EQ(receipt.createdContainers, std::optional<std::size_t>(1));
    const std::string added =
        AgentSetupConfigEditor::insertingEntry(readText(file), {"mcpServers"}, "mine", "/bin/mine", {}).text;
    writeText(file, added);
    EXPECT_TRUE(AgentSetupWriter::revert(receipt, home.path()));
    // The expected text is the editor's own removal with the same container count of 1. As "mine"
    // still sits in "mcpServers", that object survives and the file is kept, even though this
    // write created both.
    EXPECT_EQ(readText(file), AgentSetupConfigEditor::removingEntry(added, {"mcpServers"}, "qarn", 1).text);
    EXPECT_EQ(pythonValue("json", readText(file), "mcpServers.mine.command"), "\"/bin/mine\"");

    const auto codex = AgentSetupWriter::write("qarn", "/bin/q", writerArgs, codexTarget(), home.path());
    EXPECT_TRUE(codex.createdFile);
    // A new file has no text before the table, so no line feeds were needed to set it apart.
    EXPECT_EQ(codex.separatorLineFeeds, std::optional<std::size_t>(0));
    EXPECT_TRUE(AgentSetupWriter::revert(codex, home.path()));
    EXPECT_FALSE(fs::exists(home / ".codex/config.toml"));
}

TEST(AgentSetupWriterTest, BacksUpOnceKeepsTheModeAndRevertsOnlyTheEntry) {
    TempDir home;
    const fs::path file = home / ".cursor/mcp.json";
    const std::string original = "{\n  \"mcpServers\": {\"x\": {}}\n}\n";
    writeText(file, original);
    ::chmod(file.c_str(), 0640);
    const auto receipt = AgentSetupWriter::write("qarn", "/bin/q", writerArgs, cursorTarget(), home.path());
    EXPECT_EQ(receipt.backupPath, std::optional<std::string>(file.string() + ".bak"));
    EXPECT_FALSE(receipt.createdFile);
    EXPECT_EQ(readText(file.string() + ".bak"), original);
    EXPECT_EQ(writerMode(file), 0640u);
    EXPECT_EQ(writerMode(file.string() + ".bak"), 0640u);

    // A repeated write finds the same entry and changes nothing. Its receipt therefore owns
    // nothing, and reverting it must leave the entry from the first write in place.
    const auto again = AgentSetupWriter::write("qarn", "/bin/q", writerArgs, cursorTarget(), home.path());
    EXPECT_EQ(again.outcome, AgentSetupWriteOutcome::alreadyPresent);
    EXPECT_FALSE(AgentSetupWriter::revert(again, home.path())) << "an entry already present is not this write's";
    EXPECT_NE(readText(file).find("\"qarn\""), std::string::npos);

    // The first receipt is still good after the second write, and takes the file back to its
    // original bytes.
    EXPECT_TRUE(AgentSetupWriter::revert(receipt, home.path()));
    EXPECT_EQ(readText(file), original);
    // This content differs from the original on purpose: had the next write refreshed the backup,
    // the comparison below would show it.
    writeText(file, "{\"mcpServers\": {}}");
    const auto later = AgentSetupWriter::write("qarn", "/bin/q", writerArgs, cursorTarget(), home.path());
    EXPECT_EQ(later.backupPath, receipt.backupPath);
    EXPECT_EQ(readText(file.string() + ".bak"), original) << "the backup is never refreshed";
}

TEST(AgentSetupWriterTest, WritesThroughASymbolicLinkAndKeepsTheLink) {
    TempDir home;
    const fs::path real = home / "dotfiles/mcp.json";
    writeText(real, "{}");
    fs::create_directories(home / ".cursor");
    fs::create_symlink(real, home / ".cursor/mcp.json");
    AgentSetupWriter::write("qarn", "/bin/q", writerArgs, cursorTarget(), home.path());
    // Replacing the file by a rename onto the link's path would have turned the link into a plain
    // file and left the target at "{}".
    EXPECT_TRUE(fs::is_symlink(home / ".cursor/mcp.json"));
    EXPECT_NE(readText(real).find("\"qarn\""), std::string::npos);
}

TEST(AgentSetupWriterTest, RefusesWithoutTouchingTheDisk) {
    TempDir home;
    struct Case {
        std::string content;
        std::string message;
    };
    // One case for each stage that can refuse: text that does not parse, a container key that
    // holds a number, and the byte 0xff, which cannot occur in UTF-8. The content has to stay byte
    // for byte and no backup may appear, so the refusal must come before the first write to disk.
    const Case cases[] = {
        {"", (home / ".cursor/mcp.json").string() + ": Config file is not valid JSON: the file is empty"},
        {"{\"mcpServers\": 1}",
         (home / ".cursor/mcp.json").string() + ": Config key 'mcpServers' is not a JSON object."},
        {std::string("{\"a\": \"\xff\"}"), (home / ".cursor/mcp.json").string() + " is not valid UTF-8."},
    };
    for (const Case& c : cases) {
        writeText(home / ".cursor/mcp.json", c.content);
        try {
            AgentSetupWriter::write("qarn", "/bin/q", writerArgs, cursorTarget(), home.path());
            ADD_FAILURE() << "written";
        } catch (const AgentSetupWriteError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(readText(home / ".cursor/mcp.json"), c.content);
        EXPECT_FALSE(fs::exists(home / ".cursor/mcp.json.bak"));
    }
    // A TOML file that defines the entry another way names the file.
    writeText(home / ".codex/config.toml", "[mcp_servers]\nqarn = { command = \"/x\" }\n");
    // Here qarn is an inline table under [mcp_servers]. Appending a [mcp_servers.qarn] header
    // would define the same table twice, which TOML forbids, so the write has to refuse.
    try {
        AgentSetupWriter::write("qarn", "/bin/q", writerArgs, codexTarget(), home.path());
        ADD_FAILURE() << "written";
    } catch (const AgentSetupWriteError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with((home / ".codex/config.toml").string() + ": "));
    }
}

TEST(AgentSetupWriterTest, AppendsAndRevertsACodexTable) {
    TempDir home;
    writeText(home / ".codex/config.toml", "model = \"o3\"\n");
    const auto receipt = AgentSetupWriter::write("qarn", "/bin/q", writerArgs, codexTarget(), home.path());
    EXPECT_EQ(pythonValue("toml", readText(home / ".codex/config.toml"), "mcp_servers.qarn.args"),
              "[\"--socket\",\"/s\",\"--token-file\",\"/t\"]");
    EXPECT_TRUE(AgentSetupWriter::revert(receipt, home.path()));
    // Equality of the whole text also proves that whatever was put between the user's line and the
    // table is gone.
    EXPECT_EQ(readText(home / ".codex/config.toml"), "model = \"o3\"\n");
}

TEST(AgentSetupWriterTest, TokenFileIsPrivateFromItsFirstByte) {
    TempDir home;
    const fs::path token = home / "deep/er/.qarn-agent-token";
    writeText(token, "old");
    ::chmod(token.c_str(), 0644);
    // The file starts out as 0644 with other content, so both have to change. The surrounding
    // blanks and the line feed are trimmed and a single line feed is added at the end.
    AgentSetupTokenFile::write("  qrn_secret\n", token);
    EXPECT_EQ(readText(token), "qrn_secret\n");
    EXPECT_EQ(AgentSetupTokenFile::permissions(token), std::optional<unsigned>(0600));
    EXPECT_EQ(AgentSetupTokenFile::isRestrictedToCurrentUser(token), std::optional<bool>(true));
    ::chmod(token.c_str(), 0400);
    // A stricter mode than 0600 passes too: what counts is that group and others have no access.
    EXPECT_EQ(AgentSetupTokenFile::isRestrictedToCurrentUser(token), std::optional<bool>(true));
    ::chmod(token.c_str(), 0644);
    EXPECT_EQ(AgentSetupTokenFile::isRestrictedToCurrentUser(token), std::optional<bool>(false));
    AgentSetupTokenFile::remove(token);
    // Tests the optional itself, not a value in it: a missing file has to give an empty optional,
    // and one holding false would fail here.
    EXPECT_FALSE(AgentSetupTokenFile::isRestrictedToCurrentUser(token));
    // Removing a file that is already gone must not throw.
    AgentSetupTokenFile::remove(token);
    // Nothing but the token file is left in its folder (no temporary file).
    EXPECT_TRUE(fs::is_empty(token.parent_path()));
}

// A token file that holds the token already, private to its user, is not written again; one that is
// readable by others is.
TEST(AgentSetupWriterTest, ATokenFileHoldingTheTokenIsLeftAsItIs) {
    TempDir home;
    const fs::path token = home / ".qarn-agent-token";
    AgentSetupTokenFile::write("qrn_secret", token);
    ::chmod(token.c_str(), 0400);
    // The second hard link reveals a rewrite: replacing the file would drop the count to 1. The
    // mode 0400 serves the same end, as a fresh write would leave 0600.
    fs::create_hard_link(token, home / "second");
    AgentSetupTokenFile::write("qrn_secret", token);
    EXPECT_EQ(AgentSetupTokenFile::permissions(token), std::optional<unsigned>(0400));
    EXPECT_EQ(fs::hard_link_count(token), 2u);
    ::chmod(token.c_str(), 0640);
    // Group may read the file now, so the same token is written again. The count of 1 below shows
    // that a new file took over the name, while "second" keeps the old one.
    AgentSetupTokenFile::write("qrn_secret", token);
    EXPECT_EQ(AgentSetupTokenFile::permissions(token), std::optional<unsigned>(0600));
    EXPECT_EQ(fs::hard_link_count(token), 1u);
    EXPECT_EQ(readText(token), "qrn_secret\n");
}

// What a killed run staged beside a token file, under exactly the names the token file's writes
// use, is cleaned up by the next: a file set aside goes back to a free name (else it is deleted),
// and a half-written one goes. Names of any other shape, or of another token file, stay.
TEST(AgentSetupWriterTest, AKilledRunsStagedTokenFilesAreCleanedUpByTheNext) {
    for (const bool nameTaken : {false, true}) {
        SCOPED_TRACE(nameTaken ? "the name was taken since" : "the name is free");
        TempDir home;
        const fs::path token = home / ".qarn-agent-token";
        // Near misses for a staged name, which is a dot, the token file's name, the kind and six
        // letters or digits. In turn these have five characters, seven, an underscore, another
        // token file's name twice, and one leading dot too few.
        const std::vector<std::string> others = {
            "..qarn-agent-token.qarn-tmp-abc12",           "..qarn-agent-token.qarn-tmp-abc1234",
            "..qarn-agent-token.qarn-aside-ab_123",        "..qarn-agent-token-cursor.qarn-tmp-abc123",
            "..qarn-agent-token-cursor.qarn-aside-abc123", ".qarn-agent-token.qarn-aside-abc123"};
        for (const auto& name : others) writeText(home / name, "theirs");
        writeText(home / "..qarn-agent-token.qarn-tmp-Xy12z9", "half");
        writeText(home / "..qarn-agent-token.qarn-aside-aB3dE6", "users\n");
        ::chmod((home / "..qarn-agent-token.qarn-aside-aB3dE6").c_str(), 0400);
        if (nameTaken) writeText(token, "newer\n");
        AgentSetupTokenFile::recoverStaged(token);
        EXPECT_EQ(readText(token), nameTaken ? "newer\n" : "users\n");
        if (!nameTaken) {
            // The mode 0400 comes back with the content, so the file set aside keeps its own
            // permissions instead of getting the 0600 of a fresh token file.
            EXPECT_EQ(AgentSetupTokenFile::permissions(token), std::optional<unsigned>(0400));
        }
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(home.path()))
            if (entry.path() != token) left.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so both lists are sorted. Equality means that
        // the two staged files are gone and that no look-alike was touched.
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected = others;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
    }
}

}  // namespace
}  // namespace qarn
