/*
 * Checks the token ledger of UsageTracker against a manual clock and a UserDefaults store in a
 * temporary folder. Tests either write raw JSON records of chosen ages before building a tracker,
 * which loads them, or call record() and look at the sums and at what was stored. Sums cover five
 * hours, seven days and all kept records, and hasRemainingQuota() compares them with the quota.
 * That call also refreshes the published isOverQuota flag; record() alone leaves the flag as it
 * was.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "foundation/UsageTracker.h"
#include "platform/Json.h"
#include "platform/UserDefaults.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

// The clock and the stored records share this instant, so an age in seconds is exact and window
// edges can be hit to the second.
constexpr double fakeNow = 800000000;

// Builds a record in its stored JSON form, with a fresh id, so a test can place it in the past or
// damage single fields before a tracker loads it.
Json storedRecord(double secondsAgo, std::int64_t prompt, std::int64_t completion, const char* model = "m") {
    return Json{{"id", UUID::random().string()},
                {"timestamp", fakeNow - secondsAgo},
                {"model", model},
                {"promptTokens", prompt},
                {"completionTokens", completion}};
}

class UsageTrackerTest : public ::testing::Test {
protected:
    void SetUp() override { clock.driveDateNow(); }

    testing::ManualClock clock{fakeNow};
    testing::TempDir dir;
    // Must stay declared after `dir`, whose path its initializer uses; members are initialized in
    // order of declaration.
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(dir.path());
};

TEST_F(UsageTrackerTest, FreshLedgerIsWithinQuota) {
    UsageTracker tracker(defaults);
    EXPECT_EQ(tracker.fiveHourUsage(), 0);
    EXPECT_EQ(tracker.sevenDayUsage(), 0);
    EXPECT_EQ(tracker.totalUsage(), 0);
    EXPECT_TRUE(tracker.hasRemainingQuota());
    EXPECT_FALSE(tracker.isOverQuota.get());
    EXPECT_EQ(tracker.quota.get(), (UsageTracker::Quota{500000, 2000000, 10000000, true}));
    EXPECT_EQ(tracker.storageKey, "ai_usage_records");
}

TEST_F(UsageTrackerTest, LimitIsInclusive) {
    UsageTracker tracker(defaults);
    // 400000 + 100000 reaches the five-hour limit of 500000 exactly, which still counts as within
    // quota; one more token goes over.
    tracker.record("gpt", 400000, 100000);
    EXPECT_EQ(tracker.fiveHourUsage(), 500000);
    EXPECT_TRUE(tracker.hasRemainingQuota());
    tracker.record("gpt", 0, 1);
    EXPECT_TRUE(tracker.isOverQuota.get() == false);  // unchanged until the next check
    EXPECT_FALSE(tracker.hasRemainingQuota());
    EXPECT_TRUE(tracker.isOverQuota.get());

    UsageTracker::Quota off = tracker.quota.get();
    off.enabled = false;
    tracker.quota.set(off);
    // With the quota disabled the check passes whatever the usage, and it also clears the flag set
    // a moment ago.
    EXPECT_TRUE(tracker.hasRemainingQuota());
    EXPECT_FALSE(tracker.isOverQuota.get());
}

TEST_F(UsageTrackerTest, TotalAndSevenDayLimitsAreCheckedToo) {
    // Ages of 6 and 20 days: the first counts for seven days and the total, the second for the
    // total only, and neither for five hours.
    defaults->set("ai_usage_records", Json::array({storedRecord(6 * 86400, 150, 0), storedRecord(20 * 86400, 100, 0)}));
    UsageTracker tracker(defaults);
    EXPECT_EQ(tracker.sevenDayUsage(), 150);
    EXPECT_EQ(tracker.totalUsage(), 250);
    EXPECT_EQ(tracker.fiveHourUsage(), 0);
    // The limits stand in the order five hours, seven days, total. Here only the total fails (250
    // over 200), in the next quota only seven days (150 over 100). The last one equals each sum,
    // and a limit of 0 passes with a usage of 0.
    tracker.quota.set({1000, 1000, 200, true});
    EXPECT_FALSE(tracker.hasRemainingQuota());
    tracker.quota.set({1000, 100, 1000, true});
    EXPECT_FALSE(tracker.hasRemainingQuota());
    tracker.quota.set({0, 150, 250, true});
    EXPECT_TRUE(tracker.hasRemainingQuota());
}

TEST_F(UsageTrackerTest, WindowEdgesCountInclusively) {
    // 18000 seconds are five hours and 604800 are seven days. Each count is a different power of
    // ten, so a sum shows which records it took in: 1110 is 10 + 100 + 1000.
    defaults->set("ai_usage_records", Json::array({storedRecord(18000, 10, 0), storedRecord(18001, 100, 0),
                                                   storedRecord(604800, 1000, 0), storedRecord(604801, 10000, 0)}));
    UsageTracker tracker(defaults);
    EXPECT_EQ(tracker.fiveHourUsage(), 10);
    EXPECT_EQ(tracker.sevenDayUsage(), 1110);
    EXPECT_EQ(tracker.totalUsage(), 11110);
}

TEST_F(UsageTrackerTest, OldRecordsArePrunedOnlyWhenRecording) {
    defaults->set("ai_usage_records", Json::array({storedRecord(31 * 86400, 7, 0), storedRecord(30 * 86400, 5, 0)}));
    UsageTracker tracker(defaults);
    // Loading keeps both records, 7 + 5. The next record() drops the 31-day-old one, leaving 5 +
    // 1, and the stored list shrinks with it.
    EXPECT_EQ(tracker.totalUsage(), 12);
    tracker.record("m", 1, 0);
    EXPECT_EQ(tracker.totalUsage(), 6);  // the 30-day-old record is exactly at the cutoff
    EXPECT_EQ(defaults->get("ai_usage_records")->size(), 2u);
}

TEST_F(UsageTrackerTest, BadStoredRecordsAreSkippedOneByOne) {
    Json noModel = storedRecord(10, 1000, 0);
    noModel.erase("model");
    Json badId = storedRecord(10, 2000, 0);
    badId["id"] = "not-a-uuid";
    Json fractional = storedRecord(10, 3000, 0);
    fractional["promptTokens"] = 1.5;
    Json noId = storedRecord(10, 4, 0);
    noId.erase("id");
    // The counts differ so that the total names the survivors: 1 + 4 + 2 = 7. A fractional count
    // is rejected, not truncated, and a malformed id rejects its record while a missing id does
    // not.
    defaults->set("ai_usage_records", Json::array({storedRecord(10, 1, 0), noModel, badId, fractional, "junk", noId,
                                                   storedRecord(10, 2, 0)}));
    UsageTracker tracker(defaults);
    auto list = tracker.records.get();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(tracker.totalUsage(), 7);
    EXPECT_FALSE(list[1].id.isNil());  // the record without "id" got a new one
    EXPECT_NE(list[1].id, list[0].id);
}

TEST_F(UsageTrackerTest, ValueThatIsNotAListIsIgnored) {
    defaults->set("ai_usage_records", Json{{"not", "a list"}});
    UsageTracker tracker(defaults);
    EXPECT_TRUE(tracker.records.get().empty());
    tracker.records.set({UsageTracker::UsageRecord(Date::now(), "m", 1, 1)});
    tracker.reload();
    EXPECT_EQ(tracker.records.get().size(), 1u);
    tracker.record("m", 1, 0);
    EXPECT_TRUE(defaults->get("ai_usage_records")->is_array());
}

TEST_F(UsageTrackerTest, RecordsSurviveARestartButTheQuotaDoesNot) {
    UsageTracker::UsageRecord kept;
    {
        UsageTracker tracker(defaults);
        tracker.quota.set({1, 2, 3, false});
        tracker.record("claude", 12, 34);
        kept = tracker.records.get().front();
    }
    // A new UserDefaults on the same folder has to read the file, so the test does not merely see
    // the first object's memory.
    UsageTracker again(std::make_shared<UserDefaults>(dir.path()));
    ASSERT_EQ(again.records.get().size(), 1u);
    EXPECT_EQ(again.records.get().front(), kept);
    EXPECT_EQ(kept.timestamp, Date(fakeNow));
    EXPECT_EQ(kept.model, "claude");
    EXPECT_EQ(kept.totalTokens(), 46);
    EXPECT_EQ(again.quota.get(), UsageTracker::Quota::defaultQuota());

    Json stored = defaults->get("ai_usage_records")->at(0);
    EXPECT_EQ(stored["id"], kept.id.string());
    EXPECT_EQ(stored["timestamp"], fakeNow);
    EXPECT_EQ(stored["promptTokens"], 12);
}

TEST_F(UsageTrackerTest, ResetStoresAnEmptyList) {
    UsageTracker tracker(defaults);
    tracker.record("m", 600000, 0);
    EXPECT_FALSE(tracker.hasRemainingQuota());
    tracker.resetUsage();
    EXPECT_EQ(tracker.totalUsage(), 0);
    // No hasRemainingQuota() call comes between, so resetUsage() itself must clear the flag.
    EXPECT_FALSE(tracker.isOverQuota.get());
    // The key stays, holding an empty array.
    EXPECT_EQ(defaults->get("ai_usage_records"), Json::array());
}

TEST_F(UsageTrackerTest, AssignmentsPublishBeforeStoring) {
    UsageTracker tracker(defaults);
    std::vector<std::size_t> seen;
    auto sub = tracker.records.subscribe([&](const auto& list) { seen.push_back(list.size()); });
    tracker.record("m", 1, 1);
    tracker.resetUsage();
    // One size per assignment, 1 after recording and 0 after the reset. Subscribing delivers
    // nothing by itself, or the list would start with 0.
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 0}));
}

TEST_F(UsageTrackerTest, HugeStoredCountsSaturate) {
    const auto max = std::numeric_limits<std::int64_t>::max();
    // The first record overflows within itself (max + 1) and the second overflows the running sum;
    // both must stop at the maximum, since a wrapped negative total would look like free quota.
    defaults->set("ai_usage_records", Json::array({storedRecord(1, max, 1), storedRecord(1, max, 0)}));
    UsageTracker tracker(defaults);
    EXPECT_EQ(tracker.totalUsage(), max);
    EXPECT_FALSE(tracker.hasRemainingQuota());
}

TEST_F(UsageTrackerTest, SharedTrackerUsesTheStandardDefaults) {
    // The temporary home must exist before the singletons are reset, so that they are rebuilt with
    // their file inside it. The resets at the end keep later tests from reusing instances tied to
    // this folder.
    testing::TempDir home(true);
    UserDefaults::resetForTesting();
    UsageTracker::resetForTesting();
    UsageTracker::shared().record("m", 5, 5);
    EXPECT_EQ(UserDefaults::standard()->get("ai_usage_records")->size(), 1u);
    EXPECT_EQ(UserDefaults::standard()->filePath(), home.path() / "defaults.json");
    UsageTracker::resetForTesting();
    UserDefaults::resetForTesting();
}

}  // namespace
}  // namespace qarn
