/*
 * Checks the log of agent calls: how many entries it keeps, when it writes them to its file, what
 * the file looks like and what it makes of a damaged one. Entries are appended in memory, newest
 * first, and reach the disk through writes that are limited in rate. Time for that limit comes
 * from a manual clock, while a delayed write needs the main loop to run. For this reason the tests
 * call waitForWrites before reading the file, and run the loop first when a write is still
 * scheduled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/server/AgentAPIAuditLog.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/MainLoop.h"
#include "support/ManualClock.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::TempDir;

// Fills in the fields the tests rely on and leaves the optional ones unset, so a test that needs
// an object, an error code or a detail sets it itself. The random id keeps entries with equal
// times and methods apart.
AgentAuditEntry auditEntry(double at, const std::string& method) {
    AgentAuditEntry entry;
    entry.id = UUID::random();
    entry.at = Date(at);
    entry.clientID = "C";
    entry.clientName = "Client";
    entry.method = method;
    return entry;
}

// The file lies in a folder "sub" that does not exist yet, so the log has to create it before its
// first write. The path is built from dir, which must stay declared before it. The clock stands at
// 100 until a test advances it.
class AgentAPIAuditLogTest : public ::testing::Test {
protected:
    std::string fileText() { return readFile(file, 1 << 24); }
    // Parsing throws on text that is not JSON, so the count also shows that the file was written
    // whole.
    std::size_t entriesOnDisk() { return json::parse(fileText()).size(); }

    TempDir dir;
    std::filesystem::path file = dir / "sub" / "agent-audit.json";
    testing::ManualClock clock{100};
};

TEST_F(AgentAPIAuditLogTest, CapacityAndRecent) {
    // A capacity of zero or less is raised to 1, so the log still holds the latest entry: "b"
    // pushes out "a".
    for (int requested : {0, -3}) {
        AgentAPIAuditLog log(file, requested, clock.function());
        log.append(auditEntry(1, "a"));
        log.append(auditEntry(2, "b"));
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(log.entries()[0].method, "b");
    }
    AgentAPIAuditLog log(dir / "other.json", 200, clock.function());
    // 201 entries go into 200 places: m0 drops out, m200 stands in front and m1 at the end.
    for (int i = 0; i < 201; ++i) log.append(auditEntry(i, "m" + std::to_string(i)));
    ASSERT_EQ(log.entries().size(), 200u);
    EXPECT_EQ(log.entries().front().method, "m200");
    EXPECT_EQ(log.entries().back().method, "m1");
    // A request larger than the log gives what there is, and a negative one gives nothing.
    EXPECT_EQ(log.recent(500).size(), 200u);
    EXPECT_TRUE(log.recent(-1).empty());
    EXPECT_EQ(log.recent(2).size(), 2u);
}

TEST_F(AgentAPIAuditLogTest, WritesAreThrottledToOneASecond) {
    AgentAPIAuditLog log(file, 200, clock.function());
    log.append(auditEntry(1, "first"));
    log.waitForWrites();
    EXPECT_EQ(entriesOnDisk(), 1u);  // the first change is written at once (folder created)
    // 0.2 seconds after the first write is still inside the one-second interval, so the next
    // change is scheduled instead of written. waitForWrites waits for writes already under way and
    // does not bring the scheduled one forward, which is why the file still has one entry.
    clock.advance(0.2);
    log.append(auditEntry(2, "second"));
    EXPECT_TRUE(log.isPersistScheduled());
    log.waitForWrites();
    EXPECT_EQ(entriesOnDisk(), 1u);
    log.append(auditEntry(3, "third"));  // rides along with the pending write
    // The scheduled write is started from the main loop, so the test has to run the loop until the
    // schedule clears and then wait for the write itself. The one write carries both the second
    // and the third entry.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !log.isPersistScheduled(); }, testing::kPatience));
    log.waitForWrites();
    EXPECT_EQ(entriesOnDisk(), 3u);
    // Must be exactly read and write for the owner, with no rights for group or others, since the
    // log tells what each client did.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Moves well past the interval, so clearing is written straight away and no loop run is
    // needed. An empty log is stored as an empty array, and the file stays.
    clock.advance(5);
    log.clear();
    log.waitForWrites();
    EXPECT_EQ(fileText(), "[]");
}

TEST_F(AgentAPIAuditLogTest, FileFormatAndLoading) {
    AgentAuditEntry full = auditEntry(0, "add_notes");
    full.at = Date::fromUnix(1765694245);  // 2025-12-14T06:37:25Z
    full.object = "track:A/B";
    full.outcome = AgentAuditOutcome::failed;
    full.errorCode = -32007;
    full.detail = "d";
    full.durationMilliseconds = 12;
    // Keys are written in a fixed order starting with id and at, not alphabetically as in the RPC
    // messages. The time is UTC text in whole seconds, and slashes are escaped.
    EXPECT_EQ(
        AgentAPIAuditLog::encode({full}),
        "[{\"id\":\"" + full.id.string() +
            "\",\"at\":\"2025-12-14T06:37:25Z\",\"clientID\":\"C\",\"clientName\":\"Client\",\"method\":\"add_notes\","
            "\"object\":\"track:A\\/B\",\"outcome\":\"failed\",\"errorCode\":-32007,\"detail\":\"d\","
            "\"durationMilliseconds\":12}]");
    // Absent optional fields are left out.
    const AgentAuditEntry bare = auditEntry(0, "ping");
    const std::string bareText = AgentAPIAuditLog::encode({bare});
    for (const char* key : {"object", "errorCode", "detail", "durationMilliseconds"})
        EXPECT_EQ(bareText.find(key), std::string::npos) << key;

    // Out of order on disk: loaded newest first, only the newest `capacity`.
    std::filesystem::create_directories(file.parent_path());
    std::vector<AgentAuditEntry> onDisk;
    // 7919 and 300 share no factor, so the times are 0 to 299 in mixed order without a repeat: i =
    // 1 gives 119, i = 2 gives 238, i = 3 gives 57. With a capacity of 200, times 299 down to 100
    // should remain.
    for (int i = 0; i < 300; ++i) onDisk.push_back(auditEntry(std::floor((i * 7919) % 300), "m" + std::to_string(i)));
    writeFileAtomically(file, AgentAPIAuditLog::encode(onDisk));
    AgentAPIAuditLog loaded(file, 200, clock.function());
    ASSERT_EQ(loaded.entries().size(), 200u);
    for (std::size_t i = 1; i < loaded.entries().size(); ++i)
        EXPECT_GE(loaded.entries()[i - 1].at, loaded.entries()[i].at);
    EXPECT_EQ(loaded.entries().front().at, Date(299));
}

TEST_F(AgentAPIAuditLogTest, ACorruptOrMissingFileGivesAnEmptyLog) {
    {
        AgentAPIAuditLog missing(file, 200, clock.function());
        EXPECT_TRUE(missing.entries().empty());
    }
    // In order: text that is not JSON, an object where a list belongs, an entry with a wrong id
    // and missing fields, and 2000 opening brackets, which test deep nesting as well as a missing
    // end.
    for (const std::string& text :
         std::vector<std::string>{"not json", "{\"a\":1}", "[{\"id\":1}]", std::string(2000, '[')}) {
        std::filesystem::create_directories(file.parent_path());
        writeFileAtomically(file, text);
        AgentAPIAuditLog log(file, 200, clock.function());
        EXPECT_TRUE(log.entries().empty()) << text.substr(0, 20);
        clock.advance(2);
        // The log must stay usable after a bad file: the next write replaces the damaged text with
        // a list of one entry.
        log.append(auditEntry(1, "x"));
        log.waitForWrites();
        EXPECT_EQ(entriesOnDisk(), 1u);
    }
}

}  // namespace
}  // namespace qarn
