/*
 * Checks that ConfinedFolder writes only below its root, with the path given as a list of
 * components. The tests set up real folders, links and files, call writeFile, and then look inside
 * and outside the root for what changed. The constructor's flag decides whether a missing root is
 * created or refused, and refusals arrive as FileError.
 */
#include "storage/ConfinedFolder.h"

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

TEST(ConfinedFolderTest, WritesFilesCreatingFoldersAndReplacingOldOnes) {
    testing::TempDir dir;
    ConfinedFolder folder(dir / "new" / "project", true);
    folder.writeFile({"assets", "rec", "a.wav"}, "one");
    // The first write creates assets/rec; this one finds the folders in place and replaces the
    // file.
    folder.writeFile({"assets", "rec", "a.wav"}, "two");
    folder.writeFile({"arrangement.json"}, "{}");
    EXPECT_EQ(readFile(dir / "new" / "project" / "assets" / "rec" / "a.wav", 10), "two");
    EXPECT_EQ(readFile(dir / "new" / "project" / "arrangement.json", 10), "{}");
    size_t count = 0;
    // Counts over the whole tree, adding one per regular file, so a leftover in any subfolder
    // would raise the total above two.
    for (const auto& item : fs::recursive_directory_iterator(dir / "new")) count += item.is_regular_file();
    EXPECT_EQ(count, 2u) << "no temporary file is left";
}

TEST(ConfinedFolderTest, NeverFollowsALinkOnTheWayOrAtTheEnd) {
    testing::TempDir dir;
    fs::create_directories(dir / "project");
    fs::create_directories(dir / "outside");
    writeFileAtomically(dir / "outside" / "victim", "precious");
    // One link stands where a folder is expected and the other at a final name. The first must
    // stop the write, the second is replaced.
    fs::create_directory_symlink(dir / "outside", dir / "project" / "assets");
    fs::create_symlink(dir / "outside" / "victim", dir / "project" / "link.json");

    ConfinedFolder folder(dir / "project", false);
    EXPECT_THROW(folder.writeFile({"assets", "victim"}, "overwritten"), FileError);
    EXPECT_THROW(folder.writeFile({"assets", "new"}, "planted"), FileError);
    // A link at the file's own name is replaced as a link, not written through.
    folder.writeFile({"link.json"}, "own file");
    EXPECT_FALSE(fs::is_symlink(dir / "project" / "link.json"));
    EXPECT_EQ(readFile(dir / "project" / "link.json", 100), "own file");
    EXPECT_EQ(readFile(dir / "outside" / "victim", 100), "precious");
    EXPECT_FALSE(fs::exists(dir / "outside" / "new"));
}

TEST(ConfinedFolderTest, RefusesUnsafeNamesAndFilesInTheWay) {
    testing::TempDir dir;
    ConfinedFolder folder(dir.path(), false);
    // Each component must be a single plain name: a parent step, an embedded slash and an empty
    // list are all refused.
    EXPECT_THROW(folder.writeFile({"..", "escape"}, "x"), FileError);
    EXPECT_THROW(folder.writeFile({"a/b"}, "x"), FileError);
    EXPECT_THROW(folder.writeFile({}, "x"), FileError);
    folder.writeFile({"file"}, "x");
    // "file" is now a regular file and cannot serve as a folder; below, a folder likewise cannot
    // give way to a file.
    EXPECT_THROW(folder.writeFile({"file", "below"}, "x"), FileError);
    fs::create_directories(dir / "folder" / "inner");
    EXPECT_THROW(folder.writeFile({"folder"}, "x"), FileError);
    EXPECT_TRUE(fs::is_directory(dir / "folder" / "inner"));
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
    EXPECT_THROW(ConfinedFolder(dir / "missing", false), FileError);
}

}  // namespace
}  // namespace qarn
