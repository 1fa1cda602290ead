/*
 * Exercises the sound store's user categories, the filing of sounds in them, favorites and usage
 * counts, checking both what the store answers and which files it writes. Sounds are kept in
 * library.json; categories, favorites and usage are kept in library-meta.json. Many tests delete
 * both files just before an operation, so whatever exists afterwards was written by it. Where
 * persistence matters, a second store is opened on the same folder and compared with the first.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "library/SoundLibraryStore.h"
#include "platform/Json.h"
#include "platform/UUID.h"
#include "support/FileText.h"
#include "support/ManualClock.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::SoundLibraryHome;

// The order of the members matters: home and store both take their paths from dir, so dir must be
// constructed before them and destroyed after them.
class SoundCategoriesTest : public ::testing::Test {
protected:
    fs::path folder() const { return dir / "SoundPatches"; }
    fs::path libraryFile() const { return folder() / "library.json"; }
    fs::path metaFile() const { return folder() / "library-meta.json"; }
    // Forgets both files so a test can see which ones an operation writes.
    void forgetFiles() const {
        // With an error code, remove does not throw, and a file that is already absent is no
        // problem. The open store still answers from what it holds in memory.
        std::error_code ec;
        fs::remove(libraryFile(), ec);
        fs::remove(metaFile(), ec);
    }
    // Lists library.json first whatever the order of writing, so expected lists must name it first
    // too.
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        if (fs::exists(libraryFile())) out.push_back("library.json");
        if (fs::exists(metaFile())) out.push_back("library-meta.json");
        return out;
    }

    testing::TempDir dir;
    SoundLibraryHome home{dir / "home"};
    SoundLibraryStore store{folder(), OfficialSoundCatalog{}, false};
};

TEST_F(SoundCategoriesTest, AddingCategories) {
    // The last entry is U+3000, the ideographic space, so blank means more than ASCII white space.
    for (const std::string& blank : {std::string(""), std::string("  \n\t "), std::string("\u3000")}) {
        EXPECT_EQ(store.addCategory(blank), std::nullopt);
    }
    EXPECT_TRUE(written().empty());

    const auto first = store.addCategory("  Keys\n");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "Keys");
    EXPECT_EQ(first->symbol, "folder");
    EXPECT_EQ(first->order, 1);
    // Five characters for "user-" and 36 for the text of a UUID, 41 in all.
    ASSERT_EQ(first->id.size(), 5u + 36u);
    EXPECT_TRUE(first->id.starts_with("user-"));
    EXPECT_TRUE(UUID::fromString(first->id.substr(5)).has_value());
    // Parsing accepts more than one spelling, so the id is parsed and printed again; the two agree
    // only if it was in canonical form already.
    EXPECT_EQ(first->id.substr(5), UUID::fromString(first->id.substr(5))->string()) << "canonical upper case";
    EXPECT_EQ(written(), std::vector<std::string>{"library-meta.json"});

    const auto twin = store.addCategory("Keys");
    EXPECT_NE(twin->id, first->id) << "names need not be unique";
    EXPECT_EQ(twin->order, 2);
    EXPECT_EQ(store.userCategories().size(), 2u);
    EXPECT_EQ(store.userCategories().back(), *twin);
}

TEST_F(SoundCategoriesTest, NewOrderIsOneAboveTheLargest) {
    // The orders 5 and 1 tell the possible rules apart: one above the largest is 6, one above the
    // last is 2, and one above the number of categories is 3.
    const Json categories = Json::array({{{"id", "user-a"}, {"name", "A"}, {"symbol", "folder"}, {"order", 5}},
                                         {{"id", "user-b"}, {"name", "B"}, {"symbol", "star"}, {"order", 1}}});
    testing::writeText(
        metaFile(),
        json::write(Json{{"categories", categories}, {"favorites", Json::array()}, {"usage", Json::object()}}));
    // A fresh store is needed because the fixture's own was constructed before this file existed.
    SoundLibraryStore loaded(folder(), OfficialSoundCatalog{}, false);
    EXPECT_EQ(loaded.addCategory("C")->order, 6);
}

TEST_F(SoundCategoriesTest, RenamingCategories) {
    const auto category = *store.addCategory("Keys");
    forgetFiles();
    // A blank name and an unknown id are both ignored without an error, and neither causes a
    // write.
    store.renameCategory(category.id, "   ");
    store.renameCategory("user-unknown", "Pads");
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(store.userCategories()[0].name, "Keys");
    store.renameCategory(category.id, " Pianos ");
    EXPECT_EQ(store.userCategories()[0].name, "Pianos");
    EXPECT_EQ(written(), std::vector<std::string>{"library-meta.json"});
}

TEST_F(SoundCategoriesTest, DeletingACategoryUnfilesItsSounds) {
    const auto keys = *store.addCategory("Keys");
    const auto pads = *store.addCategory("Pads");
    for (const char* id : {"a", "b", "c"}) store.upsert(SoundLibraryHome::userSound(id, id));
    EXPECT_TRUE(store.moveSound("a", keys.id));
    EXPECT_TRUE(store.moveSound("b", keys.id));
    EXPECT_TRUE(store.moveSound("c", pads.id));
    forgetFiles();

    // Sounds a and b lose their category while c keeps Pads. The sounds change as well as the list
    // of categories, so both files are rewritten.
    store.deleteCategory(keys.id);
    EXPECT_EQ(store.userCategories(), std::vector<SoundCategory>{pads});
    const auto sounds = store.userSounds();
    EXPECT_EQ(sounds[0].categoryID, std::nullopt);
    EXPECT_EQ(sounds[1].categoryID, std::nullopt);
    EXPECT_EQ(sounds[2].categoryID, pads.id);
    EXPECT_EQ(written(), (std::vector<std::string>{"library.json", "library-meta.json"}));
    // Entry 0 is sound a: an unfiled sound has no categoryID key at all, rather than a null.
    EXPECT_FALSE(json::parse(testing::readText(libraryFile()))[0].contains("categoryID")) << "none is left out";

    forgetFiles();
    store.deleteCategory("user-unknown");
    EXPECT_EQ(written(), (std::vector<std::string>{"library.json", "library-meta.json"}))
        << "written even when nothing matched";
}

TEST_F(SoundCategoriesTest, FilingSounds) {
    const auto keys = *store.addCategory("Keys");
    store.upsert(SoundLibraryHome::userSound("a", "A"));
    forgetFiles();
    EXPECT_FALSE(store.moveSound("a", std::string("user-unknown")));
    EXPECT_FALSE(store.moveSound("gm-0", keys.id)) << "only user sounds are filed";
    // Taking a sound out of its category also needs a sound that exists, so nullopt does not make
    // this call succeed.
    EXPECT_FALSE(store.moveSound("missing", std::nullopt));
    EXPECT_TRUE(written().empty());

    EXPECT_TRUE(store.moveSound("a", keys.id));
    EXPECT_EQ(store.userSounds()[0].categoryID, keys.id);
    EXPECT_EQ(written(), (std::vector<std::string>{"library.json", "library-meta.json"}));
    EXPECT_TRUE(store.moveSound("a", std::nullopt));
    EXPECT_EQ(store.userSounds()[0].categoryID, std::nullopt);
    // Reads the result back from disk, which shows that clearing the category was saved and not
    // just changed in memory.
    EXPECT_EQ(SoundLibraryStore(folder(), OfficialSoundCatalog{}, false).userSounds()[0].categoryID, std::nullopt);
}

TEST_F(SoundCategoriesTest, FavoritesToggle) {
    store.toggleFavorite("gm-0");
    // Favorites are plain ids that are not checked against the known sounds, so an unknown id can
    // be added and removed like any other.
    store.toggleFavorite("no-such-sound");
    EXPECT_EQ(store.favorites(), (std::set<std::string>{"gm-0", "no-such-sound"}));
    forgetFiles();
    store.toggleFavorite("gm-0");
    EXPECT_EQ(written(), std::vector<std::string>{"library-meta.json"});
    store.toggleFavorite("no-such-sound");
    EXPECT_TRUE(store.favorites().empty());
    EXPECT_EQ(json::parse(testing::readText(metaFile()))["favorites"], Json::array());
}

TEST_F(SoundCategoriesTest, UsageAndRecentSounds) {
    testing::ManualClock clock(1000);
    // From here Date::now() follows the manual clock, which moves only through advance(); that is
    // why the exact comparison of times below holds.
    clock.driveDateNow();
    store.recordUsage("gm-0");
    clock.advance(5);
    store.recordUsage("gm-0");
    EXPECT_EQ(store.usage().at("gm-0").count, 2);
    EXPECT_EQ(store.usage().at("gm-0").lastUsedAt.timeIntervalSinceReferenceDate(),
              Date::now().timeIntervalSinceReferenceDate());

    // Ten more sounds, one second apart, make eleven used ids. The recent list holds eight, newest
    // first, so s9 to s2 remain while s1, s0 and gm-0 drop out, even though gm-0 has the highest
    // count.
    for (int i = 0; i < 10; ++i) {
        clock.advance(1);
        store.recordUsage("s" + std::to_string(i));
    }
    EXPECT_EQ(store.recentSoundIDs(), (std::vector<std::string>{"s9", "s8", "s7", "s6", "s5", "s4", "s3", "s2"}));
    clock.advance(1);
    // Using gm-0 again brings it back to the front: the time of last use decides.
    store.recordUsage("gm-0");
    EXPECT_EQ(store.recentSoundIDs().front(), "gm-0");
    EXPECT_EQ(SoundLibraryStore(folder(), OfficialSoundCatalog{}, false).usage(), store.usage());
}

}  // namespace
}  // namespace qarn
