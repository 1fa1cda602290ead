/*
 * Checks the table of blocked plug-ins: how crashes and manual blocks merge into one entry per
 * fingerprint, and how the table is saved and loaded as a JSON array. The fixture replaces the
 * clock, so dates are predictable and differ from one record to the next. Loading is all or
 * nothing: either the file's entries replace the table, or the table stays as it was. A damaged
 * file is copied aside before a save replaces it.
 */
#include "plugins/PluginBlacklist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/Files.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// A clock that moves on by 1.25 s at every look.
double blacklistTicks = 0;
double blacklistClock() { return blacklistTicks += 1.25; }

class PluginBlacklistTest : public ::testing::Test {
protected:
    PluginBlacklistTest() {
        // Set anew for each test. The first look adds 1.25 and returns 800,000,001.25, the
        // firstSeen value that SavesAndLoadsEveryField expects.
        blacklistTicks = 800'000'000.0;
        Date::setNowForTesting(blacklistClock);
    }
    // The clock is set through a static function, so leaving it in place would also change the
    // time for tests outside this fixture.
    ~PluginBlacklistTest() override { Date::setNowForTesting(nullptr); }

    fs::path file() const { return temp / PluginBlacklistStore::fileName; }
    // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
    // when this returns.
    void writeFile(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }

    testing::TempDir temp;
};

TEST_F(PluginBlacklistTest, RecordsCrashesAndManualBlocks) {
    PluginBlacklistStore store;
    store.recordCrash("au:1-2-3", PluginFormat::au, "First", PluginBlacklistReason::scanCrash);
    // A copy, so the next recordCrash() cannot change the values that are compared later.
    const PluginBlacklistEntry first = *store.entry("au:1-2-3");
    EXPECT_EQ(first.crashCount, 1);
    // The clock moves at every look, so equal dates mean that a new entry looks once and uses the
    // result twice.
    EXPECT_EQ(first.firstSeen, first.lastSeen);
    EXPECT_EQ(first.reason, PluginBlacklistReason::scanCrash);

    store.recordCrash("au:1-2-3", PluginFormat::vst3, "Second", PluginBlacklistReason::renderCrash);
    const PluginBlacklistEntry second = *store.entry("au:1-2-3");
    // A repeated fingerprint updates its entry: the count goes from 1 to 2 and firstSeen stays,
    // while name, format, reason and lastSeen come from the latest crash.
    EXPECT_EQ(second.crashCount, 2);
    EXPECT_EQ(second.firstSeen, first.firstSeen);
    EXPECT_GT(second.lastSeen, first.lastSeen);
    EXPECT_EQ(second.name, "Second");
    EXPECT_EQ(second.format, PluginFormat::vst3);
    EXPECT_EQ(second.reason, PluginBlacklistReason::renderCrash);

    store.recordManual("au:1-2-3", PluginFormat::au, "Third");
    const PluginBlacklistEntry manual = *store.entry("au:1-2-3");
    EXPECT_EQ(manual.reason, PluginBlacklistReason::manual);
    // Blocking by hand is not counted as a crash on an existing entry, so the count stays 2. A new
    // manual entry still starts at 1, as "vst3:new" shows below.
    EXPECT_EQ(manual.crashCount, 2);
    EXPECT_EQ(manual.firstSeen, first.firstSeen);
    EXPECT_EQ(manual.name, "Third");

    store.recordManual("vst3:new", PluginFormat::vst3, "New");
    EXPECT_EQ(store.entry("vst3:new")->crashCount, 1);
    EXPECT_EQ(store.entry("vst3:new")->reason, PluginBlacklistReason::manual);
    EXPECT_TRUE(store.isBlocked("vst3:new"));

    store.recordCrash("vst3path:/a/B.vst3", PluginFormat::vst3, "B.vst3", PluginBlacklistReason::instantiateCrash);
    std::vector<std::string> order;
    for (const auto& entry : store.allEntries()) order.push_back(entry.fingerprint);
    // This order fits both the order of recording and the byte order of the fingerprints, since
    // ":" sorts before "p".
    EXPECT_EQ(order, (std::vector<std::string>{"au:1-2-3", "vst3:new", "vst3path:/a/B.vst3"}));

    store.remove("unknown");
    EXPECT_EQ(store.count(), 3u);
    store.remove("vst3:new");
    EXPECT_FALSE(store.isBlocked("vst3:new"));
    EXPECT_FALSE(store.entry("vst3:new"));
    EXPECT_EQ(store.count(), 2u);
}

TEST_F(PluginBlacklistTest, SavesAndLoadsEveryField) {
    PluginBlacklistStore empty;
    empty.save(file());
    EXPECT_EQ(readFile(file()), "[]");

    PluginBlacklistStore store;
    store.recordCrash("vst3:aa", PluginFormat::vst3, "Verb ä", PluginBlacklistReason::scanCrash);
    store.recordCrash("vst3:aa", PluginFormat::vst3, "Verb ä", PluginBlacklistReason::scanCrash);
    store.recordManual("au:1-0-FFFFFFFF", PluginFormat::au, "Unit");
    store.save(file());

    PluginBlacklistStore loaded;
    // Loading replaces the table and does not merge, so this entry must be gone afterwards.
    loaded.recordManual("only:in-memory", PluginFormat::au, "Gone after load");
    loaded.load(file());
    EXPECT_EQ(loaded.allEntries(), store.allEntries());
    EXPECT_FALSE(loaded.isBlocked("only:in-memory"));
    // Dates count from 2001 and keep their fraction.
    EXPECT_DOUBLE_EQ(loaded.entry("vst3:aa")->firstSeen.timeIntervalSinceReferenceDate(), 800'000'001.25);
}

TEST_F(PluginBlacklistTest, AFailedLoadLeavesTheTableAsItWas) {
    const std::string entry =
        R"({"fingerprint":"vst3:bb","format":"vst3","name":"B","reason":"%","crashCount":1,"firstSeen":1.5,"lastSeen":2})";
    // Puts a reason in place of the "%" in the template, giving entries that differ in nothing
    // else.
    const auto withReason = [&](const std::string& reason) {
        std::string text = entry;
        text.replace(text.find('%'), 1, reason);
        return text;
    };
    // One bad entry spoils the whole file. In the "unknown reason" case the first entry is valid,
    // yet it is not taken over either.
    const struct Case {
        const char* name;
        std::optional<std::string> bytes;
    } cases[] = {
        {"missing file", std::nullopt},
        {"not JSON", std::string("[{")},
        {"not an array", std::string("{}")},
        {"unknown reason", "[" + withReason("manual") + "," + withReason("crashed") + "]"},
        {"missing key",
         std::string(
             R"([{"fingerprint":"x","format":"au","name":"","reason":"manual","crashCount":1,"firstSeen":0}])")},
        {"fractional count",
         std::string(R"([{"fingerprint":"x","format":"au","name":"","reason":"manual","crashCount":1.5,"firstSeen":0,)"
                     R"("lastSeen":0}])")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Clears what the previous case wrote; the error_code form keeps a missing file from
        // throwing.
        fs::remove(file(), ignored);
        if (c.bytes) writeFile(*c.bytes);
        PluginBlacklistStore store;
        store.recordManual("au:keep", PluginFormat::au, "Kept");
        const auto before = store.allEntries();
        store.load(file());
        EXPECT_EQ(store.allEntries(), before);
    }

    writeFile(
        "[" + withReason("scanCrash") + "," +
        R"({"fingerprint":"vst3:bb","format":"au","name":"Later","reason":"manual","crashCount":7,"firstSeen":0,"lastSeen":0}])");
    PluginBlacklistStore store;
    store.load(file());
    // Both entries have the same fingerprint and the first one wins: the name is "B" and lastSeen
    // is 2, not "Later" and 0.
    ASSERT_EQ(store.count(), 1u);
    EXPECT_EQ(store.entry("vst3:bb")->name, "B");
    EXPECT_EQ(store.entry("vst3:bb")->lastSeen, Date(2));
}

TEST_F(PluginBlacklistTest, ADamagedFileIsKeptAsideBeforeItIsReplaced) {
    writeFile("[{\"fingerprint\": oops");
    testing::LogCapture log;
    PluginBlacklistStore store;
    store.load(file());
    EXPECT_EQ(store.count(), 0u);
    EXPECT_TRUE(log.contains(PluginBlacklistStore::fileName));

    store.recordManual("au:1-2-3", PluginFormat::au, "Unit");
    store.save(file());
    std::vector<fs::path> copies;
    for (const auto& item : fs::directory_iterator(temp.path())) {
        // The copy's name ends in a part that varies, so it is found by its prefix.
        if (item.path().filename().string().starts_with("plugin-blacklist.json.unusable-"))
            copies.push_back(item.path());
    }
    // An ASSERT, because the next line reads copies[0].
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(copies[0]), "[{\"fingerprint\": oops");
    PluginBlacklistStore reread;
    reread.load(file());
    EXPECT_TRUE(reread.isBlocked("au:1-2-3"));

    // A usable file is simply replaced.
    store.save(file());
    std::size_t kept = 0;
    for (const auto& item : fs::directory_iterator(temp.path()))
        kept += item.path().filename().string().starts_with("plugin-blacklist.json.unusable-");
    // The count is still 1: the file replaced by the second save was usable, so no further copy
    // was made.
    EXPECT_EQ(kept, 1u);
}

}  // namespace
}  // namespace qarn
