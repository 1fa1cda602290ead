/*
 * Drives SoundLibraryStore through its public calls and compares the results with the files on
 * disk, the log and the posted notifications. The store folder lies in a temporary directory, and
 * open() builds a new store on it, which is how a test plays a restart: user sounds and categories
 * seen by a second store must have come from library.json and library-meta.json. SoundLibraryHome
 * redirects the application support root for the process-wide objects, the shared store and the
 * SFZ manifest. ChangeLog gathers notifications while it lives, so tests create or clear it just
 * before the step they measure.
 */
#include "library/SoundLibraryStore.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/L10n.h"
#include "library/SFZAssetStore.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::SoundLibraryHome;

Sound userSound(const std::string& id, const std::string& name) { return SoundLibraryHome::userSound(id, name); }

// Both names are filled in so that a language switch shows: "Strings" becomes "Strings（中）" in
// Chinese. Family and program are the same for each entry, since the tests tell them apart by
// identifier and name.
OfficialSoundCatalog catalogOf(std::initializer_list<std::pair<const char*, const char*>> entries) {
    OfficialSoundCatalog catalog;
    for (const auto& [id, name] : entries) {
        OfficialSoundCatalog::Entry e;
        e.id = id;
        e.nameZH = std::string(name) + "（中）";
        e.nameEN = name;
        e.family = InstrumentFamily::strings;
        e.program = 48;
        catalog.sounds.push_back(e);
    }
    return catalog;
}

// Uses the same toJson records as the sounds themselves, so a test can seed library.json without a
// store, or state what a save must have written.
std::string libraryJson(const std::vector<Sound>& sounds) {
    Json list = Json::array();
    for (const Sound& s : sounds) list.push_back(s.toJson());
    return json::write(list);
}

// Posted "soundChanged" identifiers, in order.
struct ChangeLog {
    std::vector<std::string> ids;
    // While this is null, posts from any store are accepted and otherSender stays false.
    const SoundLibraryStore* sender = nullptr;
    bool otherSender = false;
    // Declared last, so it is set up after the fields its handler writes to and destroyed before
    // them. The handler holds this, so a ChangeLog must stay where it was built.
    Subscription subscription = NotificationCenter::defaultCenter().addObserver(
        std::string(SoundLibraryStore::soundChangedNotification), [this](const Notification& n) {
            // The lookups throw when a key is missing and the casts when the stored type differs,
            // so the payload must hold exactly a std::string and a const SoundLibraryStore
            // pointer.
            ids.push_back(std::any_cast<std::string>(n.userInfo.at(SoundLibraryStore::soundIDKey)));
            const auto* from = std::any_cast<const SoundLibraryStore*>(n.userInfo.at(SoundLibraryStore::senderKey));
            if (sender && from != sender) otherSender = true;
        });
};

class SoundLibraryStoreTest : public ::testing::Test {
protected:
    fs::path folder() const { return dir / "SoundPatches"; }
    fs::path libraryFile() const { return folder() / "library.json"; }
    fs::path metaFile() const { return folder() / "library-meta.json"; }
    // Each call reads the folder afresh. The last argument is false here; the language test needs
    // true and builds its store itself.
    std::unique_ptr<SoundLibraryStore> open(OfficialSoundCatalog catalog = {}) const {
        return std::make_unique<SoundLibraryStore>(folder(), std::move(catalog), false);
    }
    // Finds the damaged library files that a save has set aside. The error_code overloads turn a
    // folder that does not exist into an empty result instead of an exception, so this can be
    // asked before anything was saved.
    std::vector<fs::path> undecodableCopies() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with(SoundLibraryStore::undecodableCopyPrefix))
                out.push_back(it->path());
        return out;
    }

    // The interface language is process-wide. Resetting it here also covers a test that an ASSERT
    // ends early.
    ~SoundLibraryStoreTest() override { L10n::resetForTesting(); }

    testing::TempDir dir;
    // Built from dir, so it has to be declared after it.
    SoundLibraryHome home{dir / "home"};
};

// Lookup by identifier tries user, embedded, built-in and official sounds in that order and takes
// the first hit. The list of all sounds works differently: user, built-in and official sounds
// follow one another with duplicates kept, and embedded ones are left out.
TEST_F(SoundLibraryStoreTest, LookUpOrderAndTheListOfAllSounds) {
    auto store = open(catalogOf({{"gm-1", "Official shadowed"}, {"official-strings", "Official Strings"}}));
    EXPECT_FALSE(fs::exists(folder())) << "construction writes nothing";
    EXPECT_EQ(store->builtinSounds().size(), 137u);
    EXPECT_EQ(store->sound("gm-0")->name, "Acoustic Grand Piano");
    EXPECT_EQ(store->sound("gm-1")->name, "Bright Acoustic Piano") << "a built-in sound shadows an official one";
    EXPECT_EQ(store->sound("official-strings")->name, "Official Strings");
    EXPECT_EQ(store->sound("nothing"), std::nullopt);
    EXPECT_EQ(store->sound("GM-0"), std::nullopt) << "identifiers are case-sensitive";

    store->adoptProjectEmbeddedSounds({userSound("embedded", "Embedded"), userSound("gm-2", "Embedded gm-2")});
    EXPECT_EQ(store->sound("embedded")->name, "Embedded");
    EXPECT_EQ(store->sound("gm-2")->name, "Embedded gm-2") << "an embedded sound shadows a built-in one";

    store->upsert(userSound("gm-0", "My Piano"));
    store->upsert(userSound("embedded", "Mine"));
    EXPECT_EQ(store->sound("gm-0")->name, "My Piano");
    EXPECT_EQ(store->sound("embedded")->name, "Mine");

    const std::vector<Sound> all = store->allSounds();
    // Two user, 137 built-in and two official sounds make 141, so index 2 is the first built-in
    // sound and index 139 the first official one.
    ASSERT_EQ(all.size(), 2u + 137u + 2u);
    EXPECT_EQ(all[0].name, "My Piano");
    EXPECT_EQ(all[1].name, "Mine");
    EXPECT_EQ(all[2].id, "gm-0") << "the built-in gm-0 is listed beside the user's";
    EXPECT_EQ(all[2].name, "Acoustic Grand Piano");
    EXPECT_EQ(all[2 + 137].name, "Official shadowed");
    EXPECT_EQ(all.back().id, "official-strings");
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Sound& s) { return s.name == "Embedded gm-2"; }), 0)
        << "embedded sounds are not listed";
}

TEST_F(SoundLibraryStoreTest, UpsertKeepsPositionsWritesBothFilesAndPostsOnce) {
    auto store = open();
    ChangeLog changes;
    changes.sender = store.get();
    EXPECT_TRUE(store->upsert(userSound("a", "A")));
    EXPECT_TRUE(store->upsert(userSound("b", "B")));
    EXPECT_TRUE(fs::exists(metaFile()));
    // Nothing in this file changes with the next upsert, so its return shows that it is written
    // regardless.
    fs::remove(metaFile());
    EXPECT_TRUE(store->upsert(userSound("a", "A2")));
    EXPECT_TRUE(fs::exists(metaFile())) << "every change writes both files";

    const std::vector<Sound> sounds = store->userSounds();
    ASSERT_EQ(sounds.size(), 2u);
    EXPECT_EQ(sounds[0].name, "A2");
    EXPECT_EQ(sounds[1].name, "B");
    // Replacing a sound posts just as adding one does, once per upsert, while the replaced sound
    // keeps its first place in the list.
    EXPECT_EQ(changes.ids, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_FALSE(changes.otherSender);
    // Both sides are parsed first, so spacing and key order do not matter, but the order of the
    // sounds does.
    EXPECT_EQ(json::parse(testing::readText(libraryFile())), json::parse(libraryJson(sounds)));

    // A new store reads back what was saved, in order.
    EXPECT_EQ(open()->userSounds(), sounds);
}

TEST_F(SoundLibraryStoreTest, RemoveDeletesTheSoundsFolderOnly) {
    auto store = open();
    ChangeLog changes;
    store->remove("absent");
    EXPECT_FALSE(fs::exists(folder())) << "nothing written";
    EXPECT_TRUE(changes.ids.empty());

    store->upsert(userSound("piano", "Piano"));
    store->upsert(userSound("keep", "Keep"));
    // A sound's own files live in a folder named after its identifier. The nested samples folder
    // makes sure that the whole tree goes, not just the top level.
    testing::writeText(folder() / "piano" / "piano.sfz", "<region> sample=*sine");
    testing::writeText(folder() / "piano" / "samples" / "c4.wav", "wav");
    testing::writeText(folder() / "keep" / "keep.sfz", "<region> sample=*saw");
    // Drops the two posts from the upserts, so that what follows counts the removal alone.
    changes.ids.clear();
    store->remove("piano");
    EXPECT_FALSE(fs::exists(folder() / "piano"));
    EXPECT_TRUE(fs::exists(folder() / "keep" / "keep.sfz"));
    EXPECT_EQ(changes.ids, std::vector<std::string>{"piano"});
    EXPECT_EQ(open()->userSounds().size(), 1u);

    // A sound without a folder is still removed.
    store->remove("keep");
    EXPECT_TRUE(store->userSounds().empty());
}

TEST_F(SoundLibraryStoreTest, IdentifiersThatAreNoPlainNameNeverReachOutsideTheStoreFolder) {
    // Identifiers come from library.json (and packages): the records go, nothing outside is touched.
    testing::writeText(dir / "outside" / "precious.txt", "keep me");
    testing::writeText(dir / "linked" / "precious.txt", "keep me too");
    fs::create_directories(folder());
    fs::create_directory_symlink(dir / "linked", folder() / "link");
    // remove() deletes a folder named by the identifier, so each of these would lead it astray if
    // joined blindly: three climb out of the store folder, "." and the empty string name the store
    // folder itself, and "link" is a plain name that points outside.
    const std::vector<std::string> ids{"..", "../outside", ".", "", "a/../../outside", "link"};
    std::vector<Sound> sounds;
    for (const std::string& id : ids) sounds.push_back(userSound(id, "x"));
    testing::writeText(libraryFile(), libraryJson(sounds));
    auto store = open();
    // Loading does not filter: all the records are read as they stand, and the identifier is
    // judged when its folder is to be deleted.
    ASSERT_EQ(store->userSounds().size(), ids.size());
    for (const std::string& id : ids) store->remove(id);
    EXPECT_TRUE(store->userSounds().empty());
    EXPECT_EQ(testing::readText(dir / "outside" / "precious.txt"), "keep me");
    EXPECT_EQ(testing::readText(dir / "linked" / "precious.txt"), "keep me too");
    EXPECT_TRUE(fs::exists(folder() / "library.json"));
}

TEST_F(SoundLibraryStoreTest, UserFilesResolveInsideTheStoreFolderOnly) {
    auto store = open();
    testing::writeText(folder() / "abc" / "piano.sfz", "<region> sample=*sine");
    testing::writeText(dir / "outside.sfz", "<region> sample=*sine");
    EXPECT_EQ(store->url(SoundAssetRef::userFile("abc/piano.sfz")), folder() / "abc" / "piano.sfz");
    // The last three non-empty spellings lead to the file that resolved above and are still
    // refused, so a path must be in plain relative form, not merely end up inside. The absolute
    // path matters because joining a folder with an absolute path discards the folder.
    for (const std::string& path :
         {std::string("abc/missing.sfz"), std::string("../outside.sfz"), (dir / "outside.sfz").string(),
          std::string("abc//piano.sfz"), std::string("./abc/piano.sfz"), std::string("abc/../abc/piano.sfz"),
          std::string("")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(store->url(SoundAssetRef::userFile(path)), std::nullopt);
    }
}

TEST_F(SoundLibraryStoreTest, BuiltinAssetsResolveThroughTheSharedManifest) {
    auto store = open();
    // The SFZ tree lies beside the shared store's folder, under the redirected home and not under
    // this test's own folder().
    const fs::path sfz = home.library().baseDirectory().parent_path() / "SFZ";
    testing::writeText(sfz / "strings" / "000" / "048_Ensemble.sfz", "<region> sample=*saw");
    // Family, bank and program map to the path: strings, 0 and 48 stand for
    // strings/000/048_Ensemble.sfz, with the numbers padded to three digits and the rest of the
    // name free.
    const SoundAssetRef ref = SoundAssetRef::builtinAsset(InstrumentFamily::strings, 0, 48);
    EXPECT_EQ(store->url(ref), std::nullopt) << "before the first scan";
    SFZAssetStore::shared().scan();
    EXPECT_EQ(store->url(ref), sfz / "strings" / "000" / "048_Ensemble.sfz");
    fs::remove(sfz / "strings" / "000" / "048_Ensemble.sfz");
    // The answer comes from the last scan, so a caller must be ready for a path whose file has
    // gone since.
    EXPECT_EQ(store->url(ref), sfz / "strings" / "000" / "048_Ensemble.sfz") << "the file is not checked";
    EXPECT_EQ(store->url(SoundAssetRef::builtinAsset(InstrumentFamily::strings, 0, 49)), std::nullopt);

    // A user file is looked for only in the store folder, whatever the tree holds.
    EXPECT_EQ(store->url(SoundAssetRef::userFile("x/048_Ensemble.sfz")), std::nullopt);
}

TEST_F(SoundLibraryStoreTest, AnUndecodableLibraryReadsAsEmptyAndIsKeptBeforeItIsReplaced) {
    Json record = userSound("a", "A").toJson();
    // The text stays valid JSON, but a sound record without its asset cannot be decoded.
    record.erase("asset");
    const std::string damaged = json::write(Json::array({record}));
    testing::writeText(libraryFile(), damaged);
    // Capturing starts before the store is opened, so that the warning raised by reading is
    // caught.
    testing::LogCapture log;
    auto store = open();
    EXPECT_TRUE(store->userSounds().empty());
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0],
              "[SoundLibrary] library.json 解码失败（旧格式不再支持，按空库处理）：" + libraryFile().string());
    EXPECT_EQ(log.entries()[0].file, "QarnKit/SoundLibraryStore");
    EXPECT_EQ(log.entries()[0].level, LogLevel::warn);
    EXPECT_EQ(testing::readText(libraryFile()), damaged) << "reading leaves the file as it is";
    EXPECT_TRUE(undecodableCopies().empty()) << "nothing is written before a save";

    log.clear();
    // This save would overwrite the damaged file, so the store first puts its bytes aside under
    // undecodableCopyPrefix and logs where. By the time of the second upsert the file is readable
    // again, which is why no second copy appears.
    store->upsert(userSound("b", "B"));
    const auto copies = undecodableCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(testing::readText(copies[0]), damaged);
    EXPECT_TRUE(log.contains(copies[0].string()));
    EXPECT_EQ(open()->userSounds().size(), 1u) << "the first save replaced the file";
    store->upsert(userSound("c", "C"));
    EXPECT_EQ(undecodableCopies().size(), 1u) << "kept once";
}

TEST_F(SoundLibraryStoreTest, InvalidTextAndWrongShapesAreUndecodable) {
    // The four texts fail at different stages: a string that is not valid UTF-8, an object where a
    // list is expected, text that is no JSON, and a list whose element is not a record.
    for (const std::string& text :
         {std::string("[{\"id\": \"\xff\"}]"), std::string("{}"), std::string("not json"), std::string("[1]")}) {
        SCOPED_TRACE(text);
        testing::writeText(libraryFile(), text);
        // Created anew in each round, so the count of one belongs to this text alone.
        testing::LogCapture log;
        EXPECT_TRUE(open()->userSounds().empty());
        EXPECT_EQ(log.messages(LogLevel::warn).size(), 1u);
    }
}

// A missing file is the normal state of a first start and is told apart from a damaged one, which
// logs a warning.
TEST_F(SoundLibraryStoreTest, MissingFilesGiveAnEmptyStoreSilently) {
    testing::LogCapture log;
    auto store = open();
    EXPECT_TRUE(store->userSounds().empty());
    EXPECT_TRUE(store->userCategories().empty());
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(SoundLibraryStoreTest, MetaFileIsReadWholeOrNotAtAll) {
    // A well-formed category, so that only the absent key can be the reason for dropping the file.
    // Unlike library.json, a meta file that is dropped this way leaves no log message.
    const Json category = {{"id", "user-1"}, {"name", "Keys"}, {"symbol", "folder"}, {"order", 1}};
    testing::writeText(
        metaFile(), json::write(Json{{"categories", Json::array({category})}, {"favorites", Json::array({"gm-0"})}}));
    testing::LogCapture log;
    auto store = open();
    EXPECT_TRUE(store->userCategories().empty()) << "a missing \"usage\" key drops the whole file";
    EXPECT_TRUE(store->favorites().empty());
    EXPECT_TRUE(log.messages().empty());

    // The time is a number of seconds since the reference date. A quarter is exact in binary, so
    // the value can be compared for equality after the round trip.
    Json usage = {{"gm-0", {{"lastUsedAt", 800000000.25}, {"count", 3}}}};
    Json categories = Json::array();
    // Identifiers number the file positions, so orders 3, 1, 2, 1 belong to user-0 to user-3.
    // Sorting gives user-1, user-3, user-2, user-0, and the two with order 1 keep their places
    // only if the sort is stable.
    for (int order : {3, 1, 2, 1}) {
        Json c = category;
        c["order"] = order;
        c["id"] = "user-" + std::to_string(categories.size());
        categories.push_back(c);
    }
    testing::writeText(
        metaFile(),
        json::write(Json{{"categories", categories}, {"favorites", Json::array({"gm-0", "x"})}, {"usage", usage}}));
    store = open();
    std::vector<std::string> ids;
    for (const SoundCategory& c : store->userCategories()) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"user-1", "user-3", "user-2", "user-0"}))
        << "by order, equal orders in file order";
    EXPECT_EQ(store->favorites(), (std::set<std::string>{"gm-0", "x"}));
    EXPECT_EQ(store->usage().at("gm-0").count, 3);
    EXPECT_EQ(store->usage().at("gm-0").lastUsedAt.timeIntervalSinceReferenceDate(), 800000000.25);

    // Written back compact with the same content.
    store->toggleFavorite("x");
    const Json written = json::parse(testing::readText(metaFile()));
    EXPECT_EQ(written["favorites"], Json::array({"gm-0"}));
    EXPECT_EQ(written["usage"], usage);
    EXPECT_EQ(testing::readText(metaFile()).find('\n'), std::string::npos);
}

TEST_F(SoundLibraryStoreTest, EncodeAndWriteFailures) {
    auto store = open();
    testing::LogCapture log;
    // These two bytes are not valid UTF-8, so the name cannot be written as JSON. The change stays
    // in memory although nothing reaches the disk.
    store->upsert(userSound("bad", std::string("\xff\xfe", 2)));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[SoundLibrary] 音色库编码失败（保存中止）"});
    EXPECT_FALSE(fs::exists(libraryFile()));
    EXPECT_FALSE(fs::exists(metaFile())) << "an encoding failure writes neither file";
    EXPECT_EQ(store->userSounds().size(), 1u) << "the list keeps the change";

    // Without the bad sound the list can be encoded again, so this removal saves both files. They
    // are deleted to let a folder take the place of library.json and to show that the later meta
    // file is new.
    store->remove("bad");
    fs::remove(metaFile());
    fs::remove(libraryFile());
    fs::create_directories(libraryFile() / "blocker");  // a folder cannot be replaced by a file
    log.clear();
    store->upsert(userSound("a", "A"));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].starts_with("[SoundLibrary] 音色库写盘失败：")) << log.messages()[0];
    EXPECT_TRUE(fs::exists(metaFile())) << "library-meta.json is written after a failed write";
}

TEST_F(SoundLibraryStoreTest, EmbeddedSoundsAreAdoptedOnlyWhenTheyDiffer) {
    auto store = open();
    int changes = 0;
    Subscription sub = store->projectEmbeddedSoundsChanges.subscribe([&](const std::vector<Sound>&) { ++changes; });
    ChangeLog posted;
    // Of the three adoptions only the middle one differs from what the store holds: empty replaces
    // empty, then "e" is new, then the same "e" comes again. Embedded sounds are also neither
    // posted as changes nor saved.
    store->adoptProjectEmbeddedSounds({});
    EXPECT_EQ(changes, 0);
    store->adoptProjectEmbeddedSounds({userSound("e", "E")});
    store->adoptProjectEmbeddedSounds({userSound("e", "E")});
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(posted.ids.empty());
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(SoundLibraryStoreTest, PublishedChangesAreAnnouncedBeforeTheyAreStored) {
    auto store = open();
    std::vector<std::string> seen;
    // This handler reads the store and still finds no sounds, while the field's own subscribers
    // are handed the coming list of one. Code that needs the new value must therefore take the
    // argument and not ask the store.
    Subscription will = store->objectWillChange.subscribe(
        [&] { seen.push_back("will:" + std::to_string(store->userSounds().size())); });
    Subscription field = store->userSoundsChanges.subscribe(
        [&](const std::vector<Sound>& next) { seen.push_back("next:" + std::to_string(next.size())); });
    store->upsert(userSound("a", "A"));
    EXPECT_EQ(seen, (std::vector<std::string>{"will:0", "next:1"}));
}

TEST_F(SoundLibraryStoreTest, OfficialSoundsFollowTheInterfaceLanguage) {
    L10n::shared().setPreferredLanguage("en");
    // Built without open(), which passes false as the last argument.
    auto store = std::make_unique<SoundLibraryStore>(folder(), catalogOf({{"o-1", "Strings"}, {"o-2", "Choir"}}), true);
    EXPECT_EQ(store->sound("o-1")->name, "Strings");
    ChangeLog changes;
    store->rebuildOfficialSounds();
    EXPECT_TRUE(changes.ids.empty()) << "an equal list posts nothing";

    L10n::shared().setLanguage("zh");
    // The rebuild after a language change arrives through the main loop, so the loop has to run
    // until both sounds are posted or the patience ends.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return changes.ids.size() == 2; }, qarn::testing::kPatience));
    EXPECT_EQ(changes.ids, (std::vector<std::string>{"o-1", "o-2"}));
    EXPECT_EQ(store->sound("o-1")->name, "Strings（中）");
    EXPECT_EQ(store->officialSounds().size(), 2u);

    // A destroyed store no longer listens.
    store.reset();
    L10n::shared().setLanguage("en");
    // Runs whatever the language change has queued, so that a store still listening would show up
    // in the count.
    MainLoop::shared().drain();
    EXPECT_EQ(changes.ids.size(), 2u);
}

TEST_F(SoundLibraryStoreTest, TheSharedStoreUsesTheApplicationSupportFolder) {
    SoundLibraryStore& shared = SoundLibraryStore::shared();
    EXPECT_EQ(&shared, &SoundLibraryStore::shared());
    // This is the SoundPatches folder below the redirected home, not the one beside it that
    // folder() names.
    EXPECT_EQ(shared.baseDirectory(), dir / "home" / "SoundPatches");
    EXPECT_EQ(shared.sound("gm-0")->name, "Acoustic Grand Piano");
    EXPECT_EQ(shared.officialSounds().size(), OfficialSoundCatalog::bundled().sounds.size());
}

}  // namespace
}  // namespace qarn
