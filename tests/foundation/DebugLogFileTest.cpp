/*
 * Checks that DebugLogFile::append creates a log that only its owner can read and write, adds to
 * the end of an existing one, and returns false for links, pipes, folders and an empty path. The
 * tests compare the file's contents and permission bits afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "foundation/DebugLogFile.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DebugLogFile, CreatesOwnerOnlyAndAppends) {
    testing::TempDir dir;
    auto path = dir / "app_debug.log";
    ASSERT_TRUE(DebugLogFile::append(path, "one\n"));
    ASSERT_TRUE(DebugLogFile::append(path, "two\n"));
    EXPECT_EQ(contents(path), "one\ntwo\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DebugLogFile, NarrowsAnExistingWideFile) {
    testing::TempDir dir;
    auto path = dir / "wide.log";
    std::ofstream(path) << "old\n";
    // The mode a stream gives a new file depends on the umask; chmod makes it wide for certain.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_TRUE(DebugLogFile::append(path, "new\n"));
    EXPECT_EQ(contents(path), "old\nnew\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DebugLogFile, RefusesPlantedLinksAndOddPaths) {
    testing::TempDir dir;
    auto victim = dir / "victim.txt";
    std::ofstream(victim) << "precious";
    auto link = dir / "app_debug.log";
    std::filesystem::create_symlink(victim, link);
    EXPECT_FALSE(DebugLogFile::append(link, "overwrite"));
    EXPECT_EQ(contents(victim), "precious");

    auto dangling = dir / "dangling.log";
    std::filesystem::create_symlink(dir / "nowhere.txt", dangling);
    // An open that followed the link would create its missing target, so the absence of
    // nowhere.txt matters as much as the false result.
    EXPECT_FALSE(DebugLogFile::append(dangling, "x"));
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.txt"));

    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Nobody reads this FIFO, so an ordinary blocking open for writing would never return.
    EXPECT_FALSE(DebugLogFile::append(dir / "fifo", "x"));
    EXPECT_FALSE(DebugLogFile::append(dir.path(), "x"));
    EXPECT_FALSE(DebugLogFile::append("", "x"));
}

}  // namespace
}  // namespace qarn
