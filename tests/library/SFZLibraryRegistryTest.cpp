/*
 * Checks how SFZLibraryRegistry records imports, stores them as JSON in the tree's root and undoes
 * them. add appends an entry, notifies subscribers and writes the file; remove drops an entry,
 * deletes the instrument files no other entry claims and sweeps the samples left unused. Tests
 * often open a second registry on the same root to see what really reached the disk. A
 * controllable clock makes the import dates predictable.
 */
#include "library/SFZLibraryRegistry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SFZLibraryFixtures.h"
#include "platform/Json.h"
#include "support/LogCapture.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::isThere;
using testing::readText;
using testing::writeText;

// This value is shared by all tests in the file and the fixture does not reset it. A test that
// changes it must put 100.5 back, because RecordsImportsInItsFile expects that date.
double registryTestNow = 100.5;
double registryTestClock() { return registryTestNow; }

class SFZLibraryRegistryTest : public ::testing::Test {
protected:
    // The clock is installed before the test body creates a registry, and cleared in the
    // destructor so that it does not reach tests outside this fixture.
    SFZLibraryRegistryTest() { Date::setNowForTesting(registryTestClock); }
    ~SFZLibraryRegistryTest() override { Date::setNowForTesting(nullptr); }

    fs::path root() const { return dir / "SFZ"; }
    fs::path registryFile() const { return root() / SFZLibraryRegistry::fileName; }
    // Writes an instrument whose single sample is named after the file itself:
    // "piano/000/000_A.sfz" refers to "../samples/000_A.sfz.wav". Each instrument thus has a
    // sample of its own, and a removal can be traced to one file.
    void instrument(const std::string& relative) const {
        writeText(root() / relative, "<region> sample=../samples/" + relative.substr(relative.rfind('/') + 1) + ".wav");
    }

    testing::TempDir dir;
};

TEST_F(SFZLibraryRegistryTest, RecordsImportsInItsFile) {
    SFZLibraryRegistry registry(root());
    EXPECT_TRUE(registry.collections().empty());
    // Opening and reading a registry must not create the folder; the first add does.
    EXPECT_FALSE(isThere(root()));

    std::vector<std::vector<SFZLibraryCollection>> published;
    int willChange = 0;
    auto a = registry.objectWillChange.subscribe([&] { ++willChange; });
    auto b = registry.collectionsChanges.subscribe([&](const auto& list) { published.push_back(list); });

    // The trailing slash matters: the name is the last component without it, "Grand Piano", while
    // the path is stored exactly as given.
    const SFZLibraryCollection added = registry.add("/libs/Grand Piano/", {"piano/000/000_Grand.sfz"}, 3);
    EXPECT_EQ(added.sourceName, "Grand Piano");
    EXPECT_EQ(added.sourcePath, "/libs/Grand Piano/");
    EXPECT_EQ(added.importedAt, Date(100.5));
    EXPECT_EQ(added.assetCount(), 1u);
    EXPECT_EQ(added.sampleCount, 3);
    EXPECT_EQ(willChange, 1);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], std::vector<SFZLibraryCollection>{added});

    const std::string text = readText(registryFile());
    // The exact bytes are pinned: compact JSON, keys in alphabetical order, slashes escaped and
    // the date as a plain number. 100.5 has an exact binary form, so it prints without rounding
    // digits.
    EXPECT_EQ(text, "[{\"assets\":[\"piano\\/000\\/000_Grand.sfz\"],\"id\":\"" + added.id.string() +
                        "\",\"importedAt\":100.5,\"sampleCount\":3,\"sourceName\":\"Grand Piano\",\"sourcePath\":"
                        "\"\\/libs\\/Grand Piano\\/\"}]");
    EXPECT_EQ(SFZLibraryRegistry(root()).collections(), std::vector<SFZLibraryCollection>{added});
}

TEST_F(SFZLibraryRegistryTest, AllListsTheNewestFirstAndKeepsTiesInOrder) {
    SFZLibraryRegistry registry(root());
    // The first two imports share the date 10 and the third gets 20. The expected order is
    // therefore third, first, second: newest first, with equal dates left in the order they were
    // added.
    registryTestNow = 10;
    const auto first = registry.add("a", {}, 0);
    const auto second = registry.add("b", {}, 0);
    registryTestNow = 20;
    const auto third = registry.add("c", {}, 0);
    registryTestNow = 100.5;
    EXPECT_EQ(registry.all(), (std::vector<SFZLibraryCollection>{third, first, second}));
    // Sorting happens on the result of all() only; the stored list keeps its insertion order.
    EXPECT_EQ(registry.collections(), (std::vector<SFZLibraryCollection>{first, second, third}));
}

TEST_F(SFZLibraryRegistryTest, RemovingDeletesTheImportsInstrumentsAndSweeps) {
    instrument("piano/000/000_A.sfz");
    instrument("piano/000/001_B.sfz");
    writeText(root() / "piano/samples/000_A.sfz.wav", "x");
    writeText(root() / "piano/samples/001_B.sfz.wav", "x");
    SFZLibraryRegistry registry(root());
    // gone.sfz is never written. An entry may name a file that has since disappeared, and it must
    // neither fail the removal nor be counted.
    const auto one = registry.add("/libs/one", {"piano/000/000_A.sfz", "piano/000/gone.sfz"}, 1);
    const auto again = registry.add("/libs/one", {"piano/000/000_A.sfz"}, 1);
    const auto two = registry.add("/libs/two", {"piano/000/001_B.sfz"}, 1);

    const std::string before = readText(registryFile());
    // An unknown id changes nothing, and the file is compared byte for byte to show it.
    EXPECT_EQ(registry.remove(UUID::random()), (SFZLibraryRegistry::Removal{0, 0}));
    EXPECT_EQ(readText(registryFile()), before);

    // The second import of the same library wrote the same file: it stays while that import does.
    EXPECT_EQ(registry.remove(one.id), (SFZLibraryRegistry::Removal{0, 0}));
    EXPECT_TRUE(isThere(root() / "piano/000/000_A.sfz"));
    EXPECT_EQ(registry.remove(again.id), (SFZLibraryRegistry::Removal{1, 1}));
    EXPECT_FALSE(isThere(root() / "piano/000/000_A.sfz"));
    EXPECT_FALSE(isThere(root() / "piano/samples/000_A.sfz.wav"));
    EXPECT_TRUE(isThere(root() / "piano/samples/001_B.sfz.wav"));
    EXPECT_EQ(SFZLibraryRegistry(root()).collections(), std::vector<SFZLibraryCollection>{two});
    EXPECT_EQ(registry.remove(two.id), (SFZLibraryRegistry::Removal{1, 1}));
    // Removing the last entry leaves an empty list in the file rather than deleting the file.
    EXPECT_EQ(readText(registryFile()), "[]");
}

// Stored paths are treated as input that may point anywhere. Only a regular .sfz file, reached by
// a plain relative path below the root with no links on the way, may be deleted.
TEST_F(SFZLibraryRegistryTest, RemovingDeletesOnlyInstrumentFilesInsideTheRoot) {
    writeText(dir / "outside.sfz", "keep");
    writeText(dir / "elsewhere/000/000_X.sfz", "keep");
    writeText(root() / "piano/000/notes.txt", "keep");
    writeText(root() / "piano/000/000_A.sfz", "keep");
    fs::create_directories(root() / "organ");
    fs::create_directory_symlink(dir / "elsewhere/000", root() / "organ/000");
    fs::create_symlink(dir / "outside.sfz", root() / "piano/000/001_Link.sfz");
    SFZLibraryRegistry registry(root());
    const auto c = registry.add(
        "x",
        {"", ".", "piano", "piano/000", "piano/000/notes.txt", "../outside.sfz", (dir / "outside.sfz").string(),
         "piano//000/000_A.sfz", "piano/000/../000/000_A.sfz", "organ/000/000_X.sfz", "piano/000/001_Link.sfz"},
        0);
    EXPECT_EQ(registry.remove(c.id), (SFZLibraryRegistry::Removal{0, 0}));
    for (const fs::path& kept : {dir / "outside.sfz", dir / "elsewhere/000/000_X.sfz", root() / "piano/000/notes.txt",
                                 root() / "piano/000/000_A.sfz", root() / "piano/000/001_Link.sfz"})
        EXPECT_TRUE(isThere(kept)) << kept;
    // The entry still leaves the list when none of its files could be deleted.
    EXPECT_TRUE(registry.collections().empty());
}

TEST_F(SFZLibraryRegistryTest, AnUndecodableFileLoadsEmptyAndIsKeptBeforeItIsReplaced) {
    // This is well-formed JSON whose only entry lacks sampleCount, so it fails in decoding and not
    // in parsing.
    const std::string broken =
        "[{\"id\":\"8D3A4A4C-3F4B-4E5E-9C1D-2B7A3C4D5E6F\",\"sourcePath\":\"a\",\"sourceName\":\"a\","
        "\"importedAt\":1,\"assets\":[]}]";
    writeText(registryFile(), broken);
    SFZLibraryRegistry registry(root());
    EXPECT_TRUE(registry.collections().empty());
    // Loading leaves the broken file alone; the copy is made only when a save is about to replace
    // it.
    EXPECT_EQ(readText(registryFile()), broken);

    const auto added = registry.add("b", {}, 0);
    std::vector<std::string> copies;
    for (const std::string& name : testing::namesIn(root()))
        if (name.starts_with(SFZLibraryRegistry::undecodableCopyPrefix)) copies.push_back(name);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readText(root() / copies[0]), broken);
    EXPECT_EQ(SFZLibraryRegistry(root()).collections(), std::vector<SFZLibraryCollection>{added});
    // A copy is made once; later saves just write.
    registry.add("c", {}, 0);
    // The two names are the registry file and the single copy.
    EXPECT_EQ(testing::namesIn(root()).size(), 2u);
}

TEST_F(SFZLibraryRegistryTest, AFailedWriteIsLoggedAndTheListStaysChanged) {
    writeText(dir / "file", "not a folder");
    // The root is an ordinary file, so nothing can be created below it and the save has to fail.
    SFZLibraryRegistry registry(dir / "file");
    testing::LogCapture log;
    const auto added = registry.add("x", {}, 0);
    EXPECT_EQ(registry.collections(), std::vector<SFZLibraryCollection>{added});
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].starts_with("[SFZLibrary] 注册表写盘失败：")) << log.messages()[0];
    EXPECT_EQ(readText(dir / "file"), "not a folder");
}

TEST_F(SFZLibraryRegistryTest, EveryKeyIsRequired) {
    // 1.25 is exact in binary, so the round trip below can compare for equality.
    const Json good = SFZLibraryCollection{UUID::random(), "p", "n", Date(1.25), {"a"}, 2}.toJson();
    EXPECT_EQ(SFZLibraryCollection::fromJson(good).toJson(), good);
    for (const char* key : {"id", "sourcePath", "sourceName", "importedAt", "assets", "sampleCount"}) {
        // A fresh copy per key means exactly one key is absent each time, so a throw can be traced
        // to that key.
        Json missing = good;
        missing.erase(key);
        EXPECT_THROW(SFZLibraryCollection::fromJson(missing), JsonError) << key;
    }
    Json badId = good;
    badId["id"] = "not-a-uuid";
    EXPECT_THROW(SFZLibraryCollection::fromJson(badId), JsonError);
}

TEST_F(SFZLibraryRegistryTest, SharedAndReloadFollowTheRoot) {
    testing::SoundLibraryHome home(dir / "home");
    // Drops any shared registry made earlier, so that the next shared() call picks up the home
    // folder set above.
    SFZLibraryRegistry::resetForTesting();
    EXPECT_EQ(SFZLibraryRegistry::shared().baseDirectory(), dir / "home" / "SFZ");
    SFZLibraryRegistry registry(root());
    const auto added = registry.add("x", {}, 0);
    // The entry was saved by a separate registry object, so finding it afterwards shows that the
    // shared one switched root and read the file again.
    SFZLibraryRegistry::shared().reloadForDirectory(root());
    EXPECT_EQ(SFZLibraryRegistry::shared().collections(), std::vector<SFZLibraryCollection>{added});
    // Leaves no shared registry pointing at this test's temporary folder once it is deleted.
    SFZLibraryRegistry::resetForTesting();
}

}  // namespace
}  // namespace qarn
