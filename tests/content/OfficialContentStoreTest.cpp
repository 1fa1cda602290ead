/*
 * These tests cover the local mirror of official content: item files, a tombstone list, a cursor
 * and a meta record below one root. Pages of changes go in through apply, while upsertLocal,
 * removeLocal and applyWriteReceipt alter single items. Queries then report the live items and the
 * ids hidden by tombstones. Since the files are the shared state, many tests open a second store
 * on the same root to prove that a result reached the disk and not just the memory of the first
 * store.
 */
#include "storage/OfficialContentStore.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "storage/ContentPaths.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

// The revision fills two neighbouring number arguments, so an item built here starts with both
// equal. The receipt test later sets them apart.
OfficialContentItem presetItem(const std::string& id, int64_t revision = 1, const std::string& name = "Piano") {
    TrackPresetSummary summary;
    summary.id = id;
    summary.name = name;
    summary.layerCount = 1;
    LayerPreset layer;
    layer.name = "main";
    PresetPayload payload({layer}, {}, 0, 0);
    return OfficialContentItem(id, OfficialContentKind::trackPreset, revision, revision, false, std::nullopt,
                               OfficialContentPayload::trackPreset(OfficialPresetPayload(1, summary, payload)));
}

// No payload, download address or digest is given; the mirror accepts a template without them.
OfficialContentItem templateItem(const std::string& id) {
    return OfficialContentItem(id, OfficialContentKind::templateProject, 1, 1, false);
}

std::vector<std::string> idsOf(const std::vector<OfficialContentItem>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.id);
    return ids;
}

// Directory iteration has no defined order, hence the sort. The iterator throws if the items
// folder does not exist, so call this after a page has stored something.
std::vector<std::string> itemFiles(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(ContentPaths::officialItemsDirectory(root)))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest builds a new fixture for each test, so each starts with its own directory. Stores
// opened on root() within one test share a single mirror.
class OfficialContentStoreTest : public ::testing::Test {
protected:
    testing::TempDir home;
    fs::path root() const { return home.path(); }
};

// One page mixes good and bad input. The id with a capital letter is skipped with a warning, while
// the other items, the tombstone and the cursor 17 are still taken over. The entry id is what
// follows "official:template-", here "intro".
TEST_F(OfficialContentStoreTest, AppliesAPageToAnEmptyMirror) {
    OfficialContentStore store(root());
    const OfficialContentChanges page(
        17, false,
        {templateItem("official:template-intro"), presetItem("official:Bad"), presetItem("official:piano-1")},
        {OfficialTombstone{"official:gone", 3, std::nullopt}});
    testing::LogCapture log;
    const auto result = store.apply(page);
    EXPECT_TRUE(result.didChange);
    EXPECT_EQ(result.upsertedTemplateEntryIDs, std::vector<std::string>{"intro"});
    EXPECT_TRUE(result.removedTemplateEntryIDs.empty());
    EXPECT_EQ(log.messages(LogLevel::warn), std::vector<std::string>{"[TD-1661] 跳过非法官方条目 id：official:Bad"});
    EXPECT_EQ(itemFiles(root()), (std::vector<std::string>{"official-piano-1.json", "official-template-intro.json"}));
    const Json tombstones = json::parse(readText(ContentPaths::officialTombstonesURL(root())));
    EXPECT_EQ(tombstones, Json({{"ids", {"official:gone"}}, {"schemaVersion", 1}}));
    EXPECT_EQ(readText(ContentPaths::officialCursorURL(root())), "17");
    EXPECT_EQ(store.cursor(), 17);
    EXPECT_EQ(idsOf(store.list(OfficialContentKind::trackPreset)), std::vector<std::string>{"official:piano-1"});

    // The same page again changes nothing, yet still names its template entries.
    const auto again = store.apply(page);
    // A filled list of upserted entries is therefore no sign of a change; callers have to look at
    // didChange.
    EXPECT_FALSE(again.didChange);
    EXPECT_EQ(again.upsertedTemplateEntryIDs, std::vector<std::string>{"intro"});
    EXPECT_EQ(store.tombstonedOfficialIDs(), std::set<std::string>{"official:gone"});

    // A fresh store reads the same mirror from the files.
    OfficialContentStore reread(root());
    // Two and not three: the refused item left no file behind that a later load could pick up.
    EXPECT_EQ(reread.itemCount(), 2u);
    EXPECT_TRUE(reread.load("official:template-intro"));
}

// The tombstone id "official-x" has no colon and is not legal, yet it maps to official-x.json, the
// file of the live item "official:x". Deleting by mapped name would destroy that item, so the id
// is recorded and the file stays.
TEST_F(OfficialContentStoreTest, AnIllegalTombstoneLeavesTheLiveItemItsFileNameMatches) {
    OfficialContentStore store(root());
    store.apply(OfficialContentChanges(1, false, {presetItem("official:x")}, {}));
    const auto result = store.apply(OfficialContentChanges(2, false, {}, {OfficialTombstone{"official-x", 1, {}}}));
    EXPECT_TRUE(result.didChange) << "the tombstone is still recorded";
    EXPECT_EQ(store.tombstonedOfficialIDs(), std::set<std::string>{"official-x"});
    EXPECT_TRUE(store.load("official:x"));
    EXPECT_TRUE(fs::exists(ContentPaths::officialItemsDirectory(root()) / "official-x.json"));
    // The first store could still answer from memory after losing the file, so a new one has to
    // read it from disk.
    EXPECT_TRUE(OfficialContentStore(root()).load("official:x")) << "the file survived";

    store.removeLocal("official-x");
    EXPECT_TRUE(OfficialContentStore(root()).load("official:x")) << "nor may a local removal take it";
}

// Two ways of removal meet in one page: an item flagged as deleted and a tombstone. Both report
// the template entry they took away. "official:demo" shows that an id without the "template-" part
// gives its whole slug as the entry id.
TEST_F(OfficialContentStoreTest, RemovingATemplateReportsItsEntryAndDeletesItsFile) {
    OfficialContentStore store(root());
    store.apply(
        OfficialContentChanges(1, false, {templateItem("official:template-intro"), templateItem("official:demo")}, {}));
    auto deleted = templateItem("official:demo");
    deleted.deleted = true;
    const auto result = store.apply(OfficialContentChanges(
        2, false, {deleted},
        {OfficialTombstone{"official:template-intro", 2, {}}, {"official:template-never", 2, {}}}));
    EXPECT_TRUE(result.didChange);
    // The order of the reported ids is not part of what is tested, so a sorted copy is compared.
    std::vector<std::string> removed = result.removedTemplateEntryIDs;
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"demo", "intro"})) << "only entries the mirror held";
    EXPECT_EQ(store.itemCount(), 0u);
    EXPECT_TRUE(itemFiles(root()).empty());
    // Hiding follows the tombstones, whether or not the mirror ever held the item. So "never"
    // appears here although it is missing from the removed entries.
    EXPECT_EQ(store.hiddenTemplateEntryIDs(), (std::set<std::string>{"intro", "never"}));
}

// The second page carries a live item and a tombstone for the same id. The live item wins, and the
// tombstone left by the first page goes as well.
TEST_F(OfficialContentStoreTest, ALiveItemClearsItsTombstone) {
    OfficialContentStore store(root());
    store.apply(OfficialContentChanges(1, false, {}, {OfficialTombstone{"official:piano", 1, {}}}));
    const auto result = store.apply(
        OfficialContentChanges(2, false, {presetItem("official:piano")}, {OfficialTombstone{"official:piano", 1, {}}}));
    EXPECT_TRUE(result.didChange);
    EXPECT_TRUE(store.load("official:piano"));
    EXPECT_TRUE(store.tombstonedOfficialIDs().empty());
}

TEST_F(OfficialContentStoreTest, ReadsTheCursorFile) {
    struct Case {
        std::optional<std::string> bytes;
        std::optional<int64_t> cursor;
        bool synced;
    };
    // Readable text counts as synced even if it is no number, and then gives 0.
    // 9223372036854775808 is one above the largest 64-bit value and gives 0 too, while its
    // negative just fits. Bytes that are not UTF-8 are treated like an absent file: no cursor, not
    // synced.
    const std::vector<Case> cases{
        {"42\n", 42, true},
        {"+7", 7, true},
        {"-3", -3, true},
        {"", 0, true},
        {"abc", 0, true},
        {"9223372036854775808", 0, true},
        {"-9223372036854775808", INT64_MIN, true},
        {std::string("\xff\xfe", 2), std::nullopt, false},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const fs::path url = ContentPaths::officialCursorURL(root());
        // The file of the previous case must go first, or the case without bytes would read a
        // leftover cursor.
        fs::remove(url);
        if (c.bytes) {
            fs::create_directories(url.parent_path());
            writeText(url, *c.bytes);
        }
        // A new store per case keeps a value read in an earlier round out of the result.
        OfficialContentStore store(root());
        EXPECT_EQ(store.cursor(), c.cursor) << c.bytes.value_or("<none>");
        EXPECT_EQ(store.hasSynced(), c.synced) << c.bytes.value_or("<none>");
    }
}

TEST_F(OfficialContentStoreTest, ListsByCodePointOrder) {
    OfficialContentStore store(root());
    store.apply(OfficialContentChanges(
        1, false,
        {presetItem("official:b"), presetItem("official:a_1"), presetItem("official:a-1"), templateItem("official:t")},
        {}));
    // '-' is 0x2D and '_' is 0x5F, so a-1 comes before a_1. A locale-aware sort could weigh
    // punctuation differently and make the order depend on the machine.
    EXPECT_EQ(idsOf(store.list(OfficialContentKind::trackPreset)),
              (std::vector<std::string>{"official:a-1", "official:a_1", "official:b"}));
    EXPECT_EQ(idsOf(store.list(OfficialContentKind::templateProject)), std::vector<std::string>{"official:t"});
}

TEST_F(OfficialContentStoreTest, AWriteThroughOneStoreIsSeenByAnother) {
    OfficialContentStore writer(root());
    // The reader is opened before anything is written, so each later answer requires it to notice
    // the writer's change by itself.
    OfficialContentStore reader(root());
    writer.apply(OfficialContentChanges(5, false, {presetItem("official:a")}, {}));
    EXPECT_EQ(reader.itemCount(), 1u);

    writer.upsertLocal(presetItem("official:b"));
    EXPECT_TRUE(reader.load("official:b")) << "no change of the cursor file, yet the counter moved";

    writer.removeLocal("official:a");
    EXPECT_FALSE(reader.load("official:a"));
    EXPECT_EQ(reader.tombstonedOfficialIDs(), std::set<std::string>{"official:a"});
    // Saving an item locally undoes the tombstone that removeLocal set; otherwise it would be
    // stored and hidden at once.
    writer.upsertLocal(presetItem("official:a"));
    EXPECT_TRUE(reader.tombstonedOfficialIDs().empty());
    EXPECT_TRUE(reader.load("official:a"));
}

// Each tombstone goes to one place or none: "official:piano" hides "factory:piano", the
// "template-" id hides template entry "x", and "user:y" lacks the official prefix and hides
// nothing.
TEST_F(OfficialContentStoreTest, HidesFactoryPresetsOfOfficialTombstones) {
    OfficialContentStore store(root());
    store.apply(OfficialContentChanges(1, false, {},
                                       {{"official:piano", 1, {}}, {"official:template-x", 1, {}}, {"user:y", 1, {}}}));
    EXPECT_EQ(store.hiddenFactoryIDs(), std::set<std::string>{"factory:piano"});
    EXPECT_EQ(store.hiddenTemplateEntryIDs(), std::set<std::string>{"x"});
}

TEST_F(OfficialContentStoreTest, AppliesWriteReceiptsOnlyToMirroredItems) {
    OfficialContentStore store(root());
    // A receipt carries no content, so for an item the mirror does not hold there is nothing to
    // update and no file may appear.
    store.applyWriteReceipt(OfficialContentWriteReceipt{"official:none", 4, 9, "2026-01-01T00:00:00Z"}, false);
    EXPECT_FALSE(fs::exists(ContentPaths::officialItemsDirectory(root()) / "official-none.json"));

    auto item = presetItem("official:p");
    item.updatedAt = "2025-01-01T00:00:00Z";
    store.apply(OfficialContentChanges(1, false, {item}, {}));
    // The receipt has no date. Its 4 and 9 replace the item's revision and seq, and the date set
    // above must survive.
    store.applyWriteReceipt(OfficialContentWriteReceipt{"official:p", 4, 9, std::nullopt}, false);
    auto expected = item;
    expected.revision = 4;
    expected.seq = 9;
    EXPECT_EQ(OfficialContentStore(root()).load("official:p"), expected) << "the item's own date stays";

    // With true as the second argument the receipt confirms a deletion: the item goes and its id
    // becomes a tombstone.
    store.applyWriteReceipt(OfficialContentWriteReceipt{"official:p", 5, 10, std::nullopt}, true);
    EXPECT_FALSE(store.load("official:p"));
    EXPECT_EQ(store.tombstonedOfficialIDs(), std::set<std::string>{"official:p"});
}

TEST_F(OfficialContentStoreTest, KeepsTheMetaRecord) {
    OfficialContentStore store(root());
    EXPECT_EQ(store.meta(), OfficialContentMeta{});
    const Date checked = *Date::fromISO8601("2026-02-03T04:05:06Z");
    store.markChecked(checked);
    // Fields that were never set are left out of the file, so just the check time and the schema
    // version appear.
    EXPECT_EQ(json::parse(readText(ContentPaths::officialMetaURL(root()))),
              Json({{"lastCheck", "2026-02-03T04:05:06Z"}, {"schemaVersion", 1}}));

    const Date synced = *Date::fromISO8601("2026-03-01T00:00:00Z");
    store.markSynced("etag-1", "Qarn", 12, synced, false);
    // Absent arguments mean "keep what is stored": the etag, publisher and cursor from the call
    // before remain. The earlier check time also outlives both calls.
    store.markSynced(std::nullopt, std::nullopt, std::nullopt, synced, false);
    const auto meta = store.meta();
    EXPECT_EQ(meta.etag, "etag-1");
    EXPECT_EQ(meta.publisher, "Qarn");
    EXPECT_EQ(meta.manifestCursor, 12);
    EXPECT_EQ(meta.lastSync, synced);
    EXPECT_EQ(meta.lastCheck, checked);
    EXPECT_EQ(store.lastSync(), synced);

    // The JSON itself is well formed. One bad date makes the whole record fall back to its
    // defaults, so the etag and cursor stored before are not reported either.
    writeText(ContentPaths::officialMetaURL(root()), R"({"lastSync":"yesterday"})");
    EXPECT_EQ(store.meta(), OfficialContentMeta{}) << "a date that does not parse spoils the record";
}

TEST_F(OfficialContentStoreTest, PassesOverDamagedAndTemporaryItemFiles) {
    // The good item is stored first, so the damaged files lie beside one that must still load.
    OfficialContentStore store(root());
    store.apply(OfficialContentChanges(1, false, {presetItem("official:good")}, {}));
    const fs::path items = ContentPaths::officialItemsDirectory(root());
    writeText(items / "broken.json", "{not json");
    writeText(items / "official-x.json.tmp-0F0E0D0C-0000-4000-8000-000000000000", "{not json");
    writeText(ContentPaths::officialTombstonesURL(root()), R"({"ids":["official:q"]})");
    testing::LogCapture log;
    OfficialContentStore reread(root());
    EXPECT_EQ(idsOf(reread.list(OfficialContentKind::trackPreset)), std::vector<std::string>{"official:good"});
    const auto warnings = log.messages(LogLevel::warn);
    // One warning for two unreadable files: broken.json has an ordinary name and is reported,
    // while the temporary file is passed over by name without a message.
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 tests for a prefix. The text after it comes from the failure itself
    // and is left unchecked.
    EXPECT_EQ(warnings[0].rfind("[TD-1661] 跳过损坏官方条目 broken.json：", 0), 0u) << warnings[0];
    EXPECT_TRUE(reread.tombstonedOfficialIDs().empty()) << "a tombstone file without its version is unusable";
}

// Conversion swaps the prefix and returns nothing when the input has the wrong prefix or a slug
// with a capital letter, so callers must handle an empty result.
TEST_F(OfficialContentStoreTest, ConvertsBetweenOfficialAndCloudIdentifiers) {
    EXPECT_EQ(OfficialContentStore::cloudID("official:piano"), "cloud:piano");
    EXPECT_EQ(OfficialContentStore::officialID("cloud:piano"), "official:piano");
    EXPECT_EQ(OfficialContentStore::cloudID("official:Piano"), std::nullopt);
    EXPECT_EQ(OfficialContentStore::officialID("official:piano"), std::nullopt);
}

}  // namespace
}  // namespace qarn
