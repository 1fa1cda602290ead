/*
 * Runs the alternate take store against a real folder on disk: capturing, listing, loading,
 * updating, deleting and attaching pictures. A captured take is a folder named by its id under the
 * takes directory, with arrangement.json, the record take.json and, at times, pictures in ui. The
 * record is what makes a folder a take, so many tests lay out files by hand to stop at a chosen
 * halfway state and then ask listTakes, loadArrangement or latestArrangement what they see.
 * Modification times are set by hand as well, because listTakes removes old folders that have no
 * record.
 */
#include "storage/AlternateTakeStore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/AtomicJSONFile.h"
#include "platform/Files.h"
#include "storage/ProjectDocument.h"
#include "support/KilledInsideAWrite.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Origin = AlternateTake::TakeOrigin;

// Gtest builds a new fixture object for each test, so a test starts with its own dir and shares no
// state with the others. The helpers fall into two groups: some make records and arrangements in
// memory, the others change files and their times without going through the store.
class AlternateTakeStoreTest : public ::testing::Test {
protected:
    // Names the project folder without creating it. The first capture or put makes the folders on
    // the way, which is why a test can check that a call left the disk untouched.
    fs::path root() const { return dir / "Song"; }
    fs::path takes() const { return ProjectDocument::takesDirectory(root()); }

    // Gives each record a fresh random id, so the caller has to keep the returned object to find
    // the take's folder later. createdAt decides the place in a listing: 100 comes before 200.
    // threadID is left unset.
    static AlternateTake record(double createdAt, std::string name = "Take") {
        AlternateTake t;
        t.id = UUID::random();
        t.name = std::move(name);
        t.createdAt = Date(createdAt);
        t.origin = Origin::manual;
        t.summary = "summary";
        return t;
    }
    static Arrangement song(const std::string& name) {
        Arrangement a(name);
        // A double holds 800000000.25 exactly, so a loaded arrangement can be compared with the
        // captured one without a rounding difference in this field.
        a.modifiedAt = Date(800000000.25);
        a.tracks.push_back(Track("gm-0", {Block(0, 1920, {MIDINote(60, 100, 0, 480)})}));
        return a;
    }
    // Puts a file in place without the store, to build states that a completed capture does not
    // leave, such as a record without its document or a record with broken JSON.
    void put(const fs::path& file, const std::string& bytes) const {
        fs::create_directories(file.parent_path());
        writeFileAtomically(file, bytes);
    }
    std::vector<std::string> names(const std::vector<AlternateTake>& list) const {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(t.name);
        return out;
    }

    // In seconds, the unit setAge takes: 86400.
    static constexpr int64_t day = 24 * 60 * 60;
    // Sets the modification time of `path` (not followed when a link) to `seconds` ago.
    static void setAge(const fs::path& path, int64_t seconds) {
        // The first entry is the access time, which UTIME_OMIT leaves as it is; the second is the
        // modification time. Nanoseconds are zero, so an age of 0 means the start of the current
        // second, not the exact present.
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(fileClockNow().tv_sec - seconds), 0}};
        // A fatal assertion needs a void function and returns from this helper, not from the
        // calling test: a failure is reported, but the test goes on.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    // Sets `folder` and everything in it to `seconds` ago.
    static void makeOlder(const fs::path& folder, int64_t seconds) {
        for (const auto& item : fs::recursive_directory_iterator(folder)) setAge(item.path(), seconds);
        // The iterator visits what is inside the folder but not the folder itself, so its own time
        // needs this separate call.
        setAge(folder, seconds);
    }

    testing::TempDir dir;
};

TEST_F(AlternateTakeStoreTest, NoTakesFolderMeansNoTakesAndFirstCaptureCreatesIt) {
    // The reading calls come before the first capture on purpose: listing and asking for the
    // latest must cope with an absent folder and must not create it.
    EXPECT_TRUE(AlternateTakeStore::listTakes(root()).empty());
    EXPECT_FALSE(AlternateTakeStore::latestArrangement(root()));
    EXPECT_FALSE(fs::exists(takes()));

    const AlternateTake take = record(100);
    const Arrangement a = song("First");
    EXPECT_EQ(AlternateTakeStore::capture(a, root(), take), take);

    const fs::path folder = AlternateTakeStore::takeDirectory(take.id, root());
    EXPECT_EQ(folder, takes() / take.id.string());
    // The text form of a UUID has 32 hex digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(folder.filename().string().size(), 36u);
    EXPECT_TRUE(fs::is_regular_file(folder / "take.json"));
    EXPECT_EQ(AlternateTakeStore::listTakes(root()), std::vector<AlternateTake>{take});
    EXPECT_EQ(AlternateTakeStore::loadArrangement(take.id, root()), a);
    EXPECT_EQ(AlternateTakeStore::latestArrangement(root()), a);
}

TEST_F(AlternateTakeStoreTest, FilesAreSnapshotAndRecordInTheStoredForm) {
    AlternateTake take = record(123.5, "名字");
    take.threadID = "thread-1";
    const Arrangement a = song("Song");
    AlternateTakeStore::capture(a, root(), take);

    const fs::path folder = AlternateTakeStore::takeDirectory(take.id, root());
    const std::string document = readFile(folder / "arrangement.json", 1 << 24);
    // capture wraps the arrangement in a snapshot of version 1, and the file must match the
    // encoder's output byte for byte.
    EXPECT_EQ(document, AtomicJSONFile::encode(ProjectDocument::Snapshot(1, a).toJson()));
    const Json stored = json::parse(readFile(folder / "take.json", 1 << 20));
    // The single fields are checked by literal key and value because a comparison with toJson
    // alone would still pass if toJson changed its key names or the way it writes a date or an
    // origin.
    EXPECT_EQ(stored["id"], take.id.string());
    EXPECT_EQ(stored["createdAt"], 123.5);
    EXPECT_EQ(stored["origin"], "manual");
    EXPECT_EQ(stored["threadID"], "thread-1");
    EXPECT_EQ(readFile(folder / "take.json", 1 << 20), AtomicJSONFile::encode(take.toJson()));

    // An unset threadID has to vanish from the record. Writing it as null would not do, since
    // contains is true for a key whose value is null.
    take.threadID.reset();
    AlternateTakeStore::updateMetadata(take, root());
    EXPECT_FALSE(json::parse(readFile(folder / "take.json", 1 << 20)).contains("threadID"));
}

// The record is what lists a take: when the document cannot be written, no take may appear.
TEST_F(AlternateTakeStoreTest, FailedDocumentWriteListsNoTake) {
    const AlternateTake take = record(100);
    const fs::path folder = AlternateTakeStore::takeDirectory(take.id, root());
    fs::create_directories(folder / "arrangement.json");  // a folder where the document goes
    EXPECT_THROW(AlternateTakeStore::capture(song("A"), root(), take), FileError);
    // This pins the order of the writes: the document goes first, so its failure ends the capture
    // before a record exists.
    EXPECT_FALSE(fs::exists(folder / "take.json"));
    EXPECT_TRUE(AlternateTakeStore::listTakes(root()).empty());
    EXPECT_FALSE(AlternateTakeStore::latestArrangement(root()));
}

// A capture killed inside its writes (here by the file-size limit, with nothing cleaned up) leaves
// a folder without a record. A listing cannot tell it from a capture still writing, so it stays;
// once nothing touched it for a day, a listing knows it as unfinished and removes it, document and
// all, and keeps the finished takes.
TEST_F(AlternateTakeStoreTest, ACaptureKilledBeforeItsRecordIsRemovedOnceLeftAloneForADay) {
    const AlternateTake kept = record(100, "kept");
    AlternateTakeStore::capture(song("Kept"), root(), kept);
    const AlternateTake killed = record(200, "killed");
    // Even at ten bytes a note, 2000 notes come to 20000 bytes, more than the 16384 allowed below.
    // The limit is therefore reached inside the document, before the record is begun.
    std::vector<MIDINote> notes;
    for (uint32_t i = 0; i < 2000; ++i) notes.push_back(MIDINote(60, 100, i, 10));
    Arrangement large("Large");
    large.tracks.push_back(Track("gm-0", {Block(0, 1920, std::move(notes))}));
    ASSERT_TRUE(testing::killedInsideAWrite(16384, [&] { AlternateTakeStore::capture(large, root(), killed); }));
    const fs::path unfinished = AlternateTakeStore::takeDirectory(killed.id, root());
    ASSERT_TRUE(fs::is_directory(unfinished));
    ASSERT_FALSE(fs::exists(unfinished / "take.json"));

    // The folder's times are still fresh, so this listing must leave it alone. Between this call
    // and the next one nothing but the times changes, which shows that age decides.
    EXPECT_EQ(AlternateTakeStore::listTakes(root()), std::vector<AlternateTake>{kept});
    EXPECT_TRUE(fs::is_directory(unfinished));
    // The 60 seconds put the age clearly past the limit, at 86460 seconds against 86400.
    makeOlder(unfinished, day + 60);
    // The removal happens inside listTakes, so the folder can be checked for absence only after
    // this call. The returned list is the same as before the removal.
    EXPECT_EQ(AlternateTakeStore::listTakes(root()), std::vector<AlternateTake>{kept});
    EXPECT_FALSE(fs::exists(unfinished));
    EXPECT_TRUE(fs::exists(AlternateTakeStore::takeDirectory(kept.id, root()) / "arrangement.json"));
}

// Two programs on one project: one lists while the other captures. A folder without a record is
// removed only when neither it nor anything in it changed for a day, so a capture under way, or a
// sync tool bringing a take over with the files' old times, is never cut short.
TEST_F(AlternateTakeStoreTest, OnlyFoldersLeftAloneForADayAreRemovedAsUnfinished) {
    const AlternateTake finished = record(100, "finished");
    AlternateTakeStore::capture(song("Finished"), root(), finished);
    // One folder without a take.json and what a listing must do with it. In ages a folder has to
    // stand before its contents, because the loop below sets the times from the back.
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, int64_t>> ages;  // item in the folder ("" itself) and its age
        bool removed;
    };
    // The youngest item decides. In "picture arriving" three items are two days old but
    // ui/main.png is new, so the folder stays; "not yet a day" is 82800 seconds old, an hour short
    // of the limit.
    const std::vector<Case> cases = {
        {"just made", {{"", 0}}, false},
        {"document written, record not yet", {{"", 0}, {"arrangement.json", 0}}, false},
        {"record being written", {{"", 2 * day}, {".take.json.qarn-tmp-Ab12Cd", 0}}, false},
        {"synced with old times", {{"", 0}, {"arrangement.json", 2 * day}}, false},
        {"picture arriving",
         {{"", 2 * day}, {"arrangement.json", 2 * day}, {"ui", 2 * day}, {"ui/main.png", 0}},
         false},
        {"not yet a day", {{"", day - 3600}, {"arrangement.json", day - 3600}}, false},
        {"left empty", {{"", day + 60}}, true},
        {"left with its document", {{"", 2 * day}, {"arrangement.json", 2 * day}}, true},
        {"left with everything but the record",
         {{"", 2 * day}, {"arrangement.json", 2 * day}, {"ui", 2 * day}, {"ui/main.png", 3 * day}},
         true},
    };
    std::vector<fs::path> folders;
    // The "ui" item is not written as a file: put creates it as the parent folder of ui/main.png,
    // and the second loop then gives it its age.
    for (const Case& c : cases) {
        const fs::path folder = takes() / UUID::random().string();
        folders.push_back(folder);
        fs::create_directories(folder);
        // Files first, folders last: making a file touches its folder.
        for (const auto& [item, age] : c.ages)
            if (!item.empty() && item != "ui") put(folder / item, "x");
        // Going backwards sets the contents before the folders that hold them. The item "" joined
        // to the folder still names the folder itself, so it needs no special case here.
        for (auto it = c.ages.rbegin(); it != c.ages.rend(); ++it) setAge(folder / it->first, it->second);
    }

    // This one listing judges all nine folders. It has to come before the loop, which matches
    // folders to cases by index.
    EXPECT_EQ(AlternateTakeStore::listTakes(root()), std::vector<AlternateTake>{finished});
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(fs::exists(folders[i]), !cases[i].removed) << cases[i].label;

    // A capture whose folder outlived a listing finishes as a take.
    const AlternateTake late = record(200, "late");
    AlternateTakeStore::capture(song("Late"), root(), late);
    EXPECT_EQ(AlternateTakeStore::listTakes(root()), (std::vector<AlternateTake>{finished, late}));
}

TEST_F(AlternateTakeStoreTest, UnencodableDocumentWritesNothing) {
    Arrangement a = song("A");
    // NaN has no JSON form, so encoding throws. That the takes folder is still absent afterwards
    // shows that encoding comes before the first change on disk.
    a.masterVolumeDb = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(AlternateTakeStore::capture(a, root(), record(100)), JsonError);
    EXPECT_FALSE(fs::exists(takes()));
}

TEST_F(AlternateTakeStoreTest, RecordWriteFailureIsThrownAndLeavesNoListedTake) {
    const AlternateTake take = record(100);
    const fs::path folder = AlternateTakeStore::takeDirectory(take.id, root());
    // A folder at the record's path makes the record's write fail, this time after the document
    // has been written. A folder named take.json does not count as a record, so nothing is listed.
    fs::create_directories(folder / "take.json");
    EXPECT_THROW(AlternateTakeStore::capture(song("A"), root(), take), FileError);
    EXPECT_TRUE(AlternateTakeStore::listTakes(root()).empty());
}

TEST_F(AlternateTakeStoreTest, ListsOldestFirstAndSkipsWhatIsNotATake) {
    const AlternateTake late = record(300, "late");
    const AlternateTake early = record(100, "early");
    const AlternateTake middle = record(200, "middle");
    // Captured in the order 300, 100, 200, so a listing in order of creation would not pass for
    // one sorted by createdAt.
    for (const auto& t : {late, early, middle}) AlternateTakeStore::capture(song(t.name), root(), t);

    // Hidden folders, stray files, folders without a record and unreadable records drop out.
    const AlternateTake hidden = record(50, "hidden");
    // The readable records planted here have times from 50 to 80, below the earliest real take at
    // 100, so one that slipped through would show up at the front of the list.
    put(takes() / ".hidden" / "take.json", AtomicJSONFile::encode(hidden.toJson()));
    put(takes() / "stray.json", AtomicJSONFile::encode(record(60, "stray").toJson()));
    fs::create_directories(takes() / "empty");
    put(takes() / "broken" / "take.json", "{not json");
    // This is well-formed JSON with one value outside the known origins, so the record has to fail
    // as a whole rather than fall back to the default used when origin is absent.
    Json badOrigin = record(70, "bad").toJson();
    badOrigin["origin"] = "robot";
    put(takes() / "bad" / "take.json", AtomicJSONFile::encode(badOrigin));
    Json noName = record(80).toJson();
    // name is required, unlike origin and summary, whose absence the next test accepts.
    noName.erase("name");
    put(takes() / "noname" / "take.json", AtomicJSONFile::encode(noName));

    EXPECT_EQ(names(AlternateTakeStore::listTakes(root())), (std::vector<std::string>{"early", "middle", "late"}));
    EXPECT_EQ(AlternateTakeStore::latestArrangement(root())->name, "late");
}

TEST_F(AlternateTakeStoreTest, RecordWithoutOriginAndSummaryReadsAsAIRoundWithEmptySummary) {
    const AlternateTake take = record(10, "old");
    // Erasing two keys from a complete record keeps the rest valid, so the values checked below
    // come from the reader's defaults: aiRound and an empty summary.
    Json j = take.toJson();
    j.erase("origin");
    j.erase("summary");
    put(takes() / "whatever-folder" / "take.json", AtomicJSONFile::encode(j));

    const auto list = AlternateTakeStore::listTakes(root());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].origin, Origin::aiRound);
    EXPECT_EQ(list[0].summary, "");
    EXPECT_EQ(list[0].id, take.id);  // the folder name is not compared with the record
    EXPECT_FALSE(list[0].threadID);
}

TEST_F(AlternateTakeStoreTest, EqualTimesListInFolderNameOrder) {
    std::vector<AlternateTake> records;
    // All five share the time 42, so createdAt cannot order them and the tie rule has to.
    for (int i = 0; i < 5; ++i) records.push_back(record(42, "t" + std::to_string(i)));
    for (const auto& t : records) AlternateTakeStore::capture(song("S"), root(), t);
    // capture names a folder with the id's text, so sorting by that text gives the folder name
    // order. The ids are random, so capture order would match it by chance in just 1 of 120
    // arrangements of five.
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.id.string() < b.id.string(); });
    EXPECT_EQ(AlternateTakeStore::listTakes(root()), records);
}

TEST_F(AlternateTakeStoreTest, HalfWrittenTakeIsListedButFailsToLoad) {
    const AlternateTake take = record(100);
    // A record with no document is the reverse of what an interrupted capture leaves. Listing
    // reads records without looking for the document, loadArrangement throws, and
    // latestArrangement turns the same failure into an empty result.
    put(AlternateTakeStore::takeDirectory(take.id, root()) / "take.json", AtomicJSONFile::encode(take.toJson()));
    EXPECT_EQ(AlternateTakeStore::listTakes(root()).size(), 1u);
    EXPECT_THROW(AlternateTakeStore::loadArrangement(take.id, root()), FileError);
    EXPECT_FALSE(AlternateTakeStore::latestArrangement(root()));
}

TEST_F(AlternateTakeStoreTest, UnreadableNewestTakeGivesNoLatestEvenWhenOlderOnesAreFine) {
    const AlternateTake old = record(100, "old");
    const AlternateTake newest = record(200, "newest");
    AlternateTakeStore::capture(song("old"), root(), old);
    AlternateTakeStore::capture(song("new"), root(), newest);
    // The text is valid JSON but holds nothing beyond a version, so the failure comes from
    // decoding and is a JsonError, where an absent file gives a FileError.
    put(AlternateTakeStore::takeDirectory(newest.id, root()) / "arrangement.json", R"({"projectVersion": 1})");
    EXPECT_THROW(AlternateTakeStore::loadArrangement(newest.id, root()), JsonError);
    // The latest arrangement belongs to the newest listed take or there is none: the older take,
    // which still loads, is not used in its place.
    EXPECT_FALSE(AlternateTakeStore::latestArrangement(root()));
}

TEST_F(AlternateTakeStoreTest, LoadDoesNotCheckTheVersionAndRefusesOversizedFiles) {
    const AlternateTake take = record(100);
    const Arrangement a = song("Future");
    AlternateTakeStore::capture(a, root(), take);
    const fs::path document = AlternateTakeStore::takeDirectory(take.id, root()) / "arrangement.json";
    // capture writes version 1; this replaces the document with version 7 around the same
    // arrangement, which must still load as equal.
    put(document, AtomicJSONFile::encode(ProjectDocument::Snapshot(7, a).toJson()));
    EXPECT_EQ(AlternateTakeStore::loadArrangement(take.id, root()), a);

    // A sparse file just over the limit: refused before it is read.
    fs::resize_file(document, ProjectDocument::maxDocumentBytes + 1);
    // Growing the file adds zero bytes after the JSON, which would be a decoding error if it were
    // read. Expecting FileError shows that the size is checked first.
    EXPECT_THROW(AlternateTakeStore::loadArrangement(take.id, root()), FileError);
}

TEST_F(AlternateTakeStoreTest, UpdateMetadataReplacesTheRecordButNeverCreatesAFolder) {
    AlternateTake take = record(100, "before");
    AlternateTakeStore::capture(song("A"), root(), take);
    take.name = "after";
    take.summary = "changed";
    AlternateTakeStore::updateMetadata(take, root());
    EXPECT_EQ(AlternateTakeStore::listTakes(root()), std::vector<AlternateTake>{take});

    const AlternateTake unknown = record(5);
    // If the update made a folder for an unknown id, that folder would hold a record without a
    // document and be listed as a take that cannot load.
    EXPECT_THROW(AlternateTakeStore::updateMetadata(unknown, root()), FileError);
    EXPECT_FALSE(fs::exists(AlternateTakeStore::takeDirectory(unknown.id, root())));
}

TEST_F(AlternateTakeStoreTest, DeleteRemovesTheFolderAndUnknownIDsThrow) {
    const AlternateTake a = record(100, "a");
    const AlternateTake b = record(200, "b");
    AlternateTakeStore::capture(song("a"), root(), a);
    AlternateTakeStore::capture(song("b"), root(), b);
    // The picture gives the folder a subfolder with a file in it, so deleting the take has to work
    // recursively.
    AlternateTakeStore::writeUIPNG("png", b.id, "arranger", root());

    AlternateTakeStore::deleteTake(b.id, root());
    EXPECT_FALSE(fs::exists(AlternateTakeStore::takeDirectory(b.id, root())));
    EXPECT_EQ(names(AlternateTakeStore::listTakes(root())), std::vector<std::string>{"a"});
    EXPECT_EQ(AlternateTakeStore::latestArrangement(root())->name, "a");

    // Deleting is not repeatable: a second call for the same id throws, and so does a call on a
    // project folder that does not exist.
    EXPECT_THROW(AlternateTakeStore::deleteTake(b.id, root()), FileError);
    EXPECT_THROW(AlternateTakeStore::deleteTake(UUID::random(), dir / "NoProject"), FileError);
}

TEST_F(AlternateTakeStoreTest, PicturesStayInsideTheTakesUIFolder) {
    const AlternateTake take = record(100);
    AlternateTakeStore::capture(song("A"), root(), take);
    const fs::path ui = AlternateTakeStore::takeDirectory(take.id, root()) / "ui";

    EXPECT_EQ(AlternateTakeStore::uiPNGURL(take.id, "arranger", root()), ui / "arranger.png");
    EXPECT_FALSE(fs::exists(ui));  // asking touches nothing
    AlternateTakeStore::writeUIPNG("first", take.id, "arranger", root());
    // The explicit length keeps the zero byte and the x after it; built from the plain literal,
    // the string would end after four bytes. The second write must also replace the first picture.
    AlternateTakeStore::writeUIPNG(std::string("\x89PNG\0x", 6), take.id, "arranger", root());
    EXPECT_EQ(readFile(ui / "arranger.png", 100), std::string("\x89PNG\0x", 6));

    // Each of these names must give an empty path and a write that does nothing and does not
    // throw. The last one is about length: 252 characters plus ".png" make 256, one more than the
    // 255 bytes common file systems allow for a name.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../../escape", "a/b", "/abs",
                                                           std::string("nul\0x", 5), std::string(252, 'x')}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(AlternateTakeStore::uiPNGURL(take.id, bad, root()), fs::path());
        AlternateTakeStore::writeUIPNG("evil", take.id, bad, root());
    }
    std::vector<std::string> written;
    // The walk starts at the temporary folder, above the project, so a picture that landed beside
    // the project would show up as well, with a path beginning with "..".
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        if (e.is_regular_file()) written.push_back(e.path().lexically_relative(root()).string());
    // Directory iteration has no fixed order, so the paths are sorted before they are compared.
    std::sort(written.begin(), written.end());
    const std::string folder = "takes/" + take.id.string() + "/";
    EXPECT_EQ(written, (std::vector<std::string>{folder + "arrangement.json", folder + "take.json",
                                                 folder + "ui/arranger.png"}));
}

TEST_F(AlternateTakeStoreTest, PictureWriteFailuresAreSwallowed) {
    const AlternateTake take = record(100);
    AlternateTakeStore::capture(song("A"), root(), take);
    const fs::path folder = AlternateTakeStore::takeDirectory(take.id, root());
    // A plain file named ui makes it impossible to create the picture folder. The write has to
    // fail without an exception and without replacing that file.
    put(folder / "ui", "a file where the folder goes");
    EXPECT_NO_THROW(AlternateTakeStore::writeUIPNG("png", take.id, "arranger", root()));
    EXPECT_EQ(readFile(folder / "ui", 100), "a file where the folder goes");

    // For a take without a folder the picture creates the folders on its way.
    const UUID other = UUID::random();
    AlternateTakeStore::writeUIPNG("png", other, "mixer", root());
    EXPECT_EQ(readFile(AlternateTakeStore::uiPNGURL(other, "mixer", root()), 100), "png");
}

}  // namespace
}  // namespace qarn
