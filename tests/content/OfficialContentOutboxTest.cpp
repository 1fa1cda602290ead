/*
 * These tests cover where official content lives on disk, the outbox of unsent changes and the
 * order in which those changes are replayed. The outbox keeps one JSON file per change, so the
 * tests write through enqueuePut and enqueueDelete or place files by hand, then read back through
 * pending. Entries leave the pending list by remove or by park. Replay takes such a list and
 * regroups it across items without reordering the writes to a single item.
 */
#include "content/OfficialContentOutbox.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "content/ContentUpdateClient.h"
#include "foundation/AppPaths.h"
#include "storage/ContentPaths.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using Stored = OfficialContentOutbox::Stored;
using Op = OfficialOutboxEntry::Operation;

// The root named here does not exist, and the closing check shows that building paths from it
// leaves the disk untouched.
TEST(ContentPathsTest, NamesTheTreeBelowARootWithoutCreatingIt) {
    TempDir dir;
    const auto root = std::optional<fs::path>(dir.path() / "absent");
    EXPECT_EQ(ContentPaths::root(root), dir.path() / "absent" / "Content");
    EXPECT_EQ(ContentPaths::officialItemURL("official:trap-kit", root),
              dir.path() / "absent" / "Content" / "official" / "items" / "official-trap-kit.json");
    // Replacement counts characters, not bytes: the two characters take six bytes in UTF-8 but
    // become two dashes.
    EXPECT_EQ(ContentPaths::officialItemURL("钢琴", root).filename(), "--.json");
    EXPECT_EQ(ContentPaths::officialItemURL("", root).filename(), "item.json");
    // Both '/' and ':' turn into '-', so different ids can share one file name. A path alone
    // therefore does not identify an item.
    EXPECT_EQ(ContentPaths::officialItemURL("official/a", root), ContentPaths::officialItemURL("official:a", root));
    EXPECT_EQ(ContentPaths::officialOutboxDirectory(root), dir.path() / "absent" / "Content" / "official" / "outbox");
    EXPECT_EQ(ContentPaths::remoteVersionStampURL("trap", root),
              dir.path() / "absent" / "DemoProjects" / ".remote" / "trap");
    EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(ContentPathsTest, DefaultRootIsTheAppSupportFolderWithNothingBelowIt) {
    TempDir home(true);
    AppPaths::resetForTesting();
    // Removing the folder first gives the later check its meaning: if it exists again, asking for
    // a path below the default root has created it, while "Content" inside it is still not made.
    fs::remove_all(home.path());
    EXPECT_EQ(ContentPaths::officialMetaURL(), home.path() / "Content" / "official" / "meta.json");
    EXPECT_TRUE(fs::exists(home.path()));
    EXPECT_FALSE(fs::exists(home.path() / "Content"));
    EXPECT_EQ(ContentPaths::demoProjectsDirectory(), home.path() / "DemoProjects");
    AppPaths::resetForTesting();
}

TEST(OfficialContentOutboxTest, EntriesRoundTripThroughTheirFiles) {
    TempDir dir;
    OfficialContentOutbox outbox(dir.path());
    EXPECT_TRUE(outbox.pending().empty());
    EXPECT_EQ(outbox.count(), 0u);
    const fs::path put = outbox.enqueuePut("official:a", OfficialContentKind::presetSet, "{\"x\":[1]}", 3);
    const fs::path del = outbox.enqueueDelete("official:b", OfficialContentKind::templateProject, 4);
    EXPECT_EQ(put.parent_path(), ContentPaths::officialOutboxDirectory(dir.path()));
    EXPECT_EQ(put.extension(), ".json");
    EXPECT_EQ(put.stem().string().size(), 36u);

    const Json putFile = Json::parse(readText(put));
    EXPECT_EQ(putFile["operation"], "put");
    EXPECT_EQ(putFile["kind"], "preset_set");
    EXPECT_EQ(putFile["baseRevision"], 3);
    // The nine payload bytes form three whole groups of three, so the twelve characters need no
    // '=' at the end.
    EXPECT_EQ(putFile["payloadJSON"], "eyJ4IjpbMV19");               // padded Base64
    EXPECT_EQ(putFile["createdAt"].get<std::string>().size(), 20u);  // whole seconds, "Z"
    const Json delFile = Json::parse(readText(del));
    // A delete leaves the key out altogether instead of storing null.
    EXPECT_FALSE(delFile.contains("payloadJSON"));
    EXPECT_EQ(delFile["operation"], "delete");

    // Both changes may fall in the same stored second, so the fixed positions 0 and 1 rely on the
    // sequence number as tie-breaker.
    auto pending = outbox.pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].entry.payloadJSON, "{\"x\":[1]}");
    EXPECT_EQ(pending[0].entry.id, "official:a");
    EXPECT_EQ(pending[1].entry.operation, Op::del);
    EXPECT_LT(*pending[0].entry.sequence, *pending[1].entry.sequence);

    // The local vector is a copy, so removing the first entry's file does not shift it, and
    // pending[1] still names the delete.
    outbox.remove(pending[0]);
    outbox.remove(pending[0]);  // already gone: no error
    EXPECT_EQ(outbox.count(), 1u);
    // Parking takes an entry out of count but keeps it readable through parked.
    ASSERT_TRUE(outbox.park(pending[1]));
    EXPECT_EQ(outbox.count(), 0u);
    ASSERT_EQ(outbox.parked().size(), 1u);
    EXPECT_EQ(outbox.parked()[0].entry.id, "official:b");
}

TEST(OfficialContentOutboxTest, SkipsFilesThatAreNoEntriesAndLeavesThem) {
    TempDir dir;
    OfficialContentOutbox outbox(dir.path());
    outbox.enqueueDelete("official:ok", OfficialContentKind::trackPreset, 1);
    const fs::path folder = outbox.directory();
    const Json good = Json::parse(readText(outbox.pending()[0].fileURL));
    Json noDate = good;
    noDate.erase("createdAt");
    Json badID = good;
    badID["id"] = "official:../../x";
    // The first three files have an ordinary name and bad content: cut-off JSON, no date, an id
    // with path parts. The last three hold a valid entry, so nothing but their name can exclude
    // them.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"broken.json", "{"},        {"nodate.json", noDate.dump()}, {"badid.json", badID.dump()},
        {"UPPER.JSON", good.dump()}, {".hidden.json", good.dump()},  {"entry.json.tmp-1", good.dump()},
    };
    for (const auto& [name, text] : files) writeText(folder / name, text);
    auto pending = outbox.pending();
    // The size matters here, because the copies under odd names carry the same id and the next
    // check alone would not notice them.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].entry.id, "official:ok");
    for (const auto& [name, text] : files) EXPECT_TRUE(fs::exists(folder / name)) << name;
}

TEST(OfficialContentOutboxTest, EqualDatesFallBackToSequenceThenFileName) {
    TempDir dir;
    OfficialContentOutbox outbox(dir.path());
    // Entries are written directly because enqueueing would choose the date, the sequence and the
    // file name itself. Nothing has been enqueued in this folder, so the helper creates it first.
    auto write = [&](const std::string& name, const std::string& id, std::optional<int64_t> sequence) {
        OfficialOutboxEntry entry;
        entry.id = id;
        entry.operation = Op::del;
        entry.createdAt = Date::fromUnix(1700000000);
        entry.sequence = sequence;
        fs::create_directories(outbox.directory());
        writeText(outbox.directory() / name, entry.toJson().dump());
    };
    write("B.json", "official:b", std::nullopt);
    write("A.json", "official:a", std::nullopt);
    write("0.json", "official:z", 5);
    write("1.json", "official:y", 2);
    std::vector<std::string> ids;
    for (const auto& stored : outbox.pending()) ids.push_back(stored.entry.id);
    // Entries without a sequence come first, ordered by file name: A.json, then B.json. The
    // numbered ones follow by sequence, 2 before 5, although 0.json sorts before 1.json by name.
    EXPECT_EQ(ids, (std::vector<std::string>{"official:a", "official:b", "official:y", "official:z"}));
}

// Outbox histories (in enqueue order) and the order in which the replay sends them.
TEST(ContentUpdateClientReplayOrderTest, GroupsAcrossItemsButKeepsEachItemsOrder) {
    struct Write {
        std::string id;
        Op operation;
        OfficialContentKind kind;
        double second;  // whole seconds, as stored
    };
    const auto preset = OfficialContentKind::trackPreset;
    const auto set = OfficialContentKind::presetSet;
    struct Case {
        std::string name;
        std::vector<Write> history;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"groups: presets, other puts, deletions",
         {{"official:d", Op::del, preset, 1}, {"official:s", Op::put, set, 2}, {"official:p", Op::put, preset, 3}},
         {"put official:p", "put official:s", "delete official:d"}},
        {"delete then save anew stays in that order",
         {{"official:x", Op::del, preset, 5}, {"official:x", Op::put, preset, 5}},
         {"delete official:x", "put official:x"}},
        {"two quick saves keep their order",
         {{"official:x", Op::put, preset, 5}, {"official:x", Op::put, preset, 5}, {"official:y", Op::put, preset, 5}},
         {"put official:x#0", "put official:x#1", "put official:y"}},
        {"other items still move across groups",
         {{"official:x", Op::del, preset, 1}, {"official:y", Op::put, preset, 2}, {"official:x", Op::put, set, 3}},
         {"put official:y", "delete official:x", "put official:x"}},
    };
    for (const auto& c : cases) {
        std::vector<Stored> pending;
        int64_t sequence = 0;
        for (const auto& write : c.history) {
            OfficialOutboxEntry entry;
            entry.id = write.id;
            entry.operation = write.operation;
            entry.kind = write.kind;
            entry.createdAt = Date::fromUnix(1700000000 + write.second);
            // Sequences start at 1 and the file names count down from 100, so the first write is
            // 99.json and the second 98.json. Sorting by name would reverse them.
            entry.sequence = ++sequence;
            entry.payloadJSON = "#" + std::to_string(sequence);
            // Random names: give the later write the smaller one.
            pending.push_back({entry, "/q/" + std::to_string(100 - sequence) + ".json"});
        }
        std::vector<std::string> order;
        std::map<std::string, int> seen;
        for (const auto& stored : ContentUpdateClient::replayOrder(pending)) {
            std::string text = (stored.entry.operation == Op::put ? "put " : "delete ") + stored.entry.id;
            order.push_back(text);
        }
        // Two writes of one item: tell them apart by their enqueue order.
        std::vector<std::string> expected = c.expected;
        // The "#0" and "#1" marks serve the reader of the table; "put official:x#0" is compared as
        // "put official:x".
        for (auto& text : expected) {
            if (auto hash = text.find('#'); hash != std::string::npos) text = text.substr(0, hash);
        }
        EXPECT_EQ(order, expected) << c.name;
        // With the marks cut off, both saves of x look alike above, so a swap would go unnoticed
        // without comparing the sequences.
        if (c.name == "two quick saves keep their order") {
            auto replayed = ContentUpdateClient::replayOrder(pending);
            EXPECT_EQ(replayed[0].entry.sequence, 1);
            EXPECT_EQ(replayed[1].entry.sequence, 2);
        }
    }
}

}  // namespace
}  // namespace qarn
