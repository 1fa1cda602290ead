/*
 * Tests a counter that keeps tool usage in a JSON file: totals, rejections and counts by day. Most
 * tests use CounterFixture, whose make opens a counter on one fixed path with a clock the test can
 * move; calling make again plays the next run of the program. Results are checked both in the
 * report text and in the stored JSON. The remaining tests cover threads, a save that fails and the
 * shared instance.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "ai/tools/ToolUsageCounter.h"
#include "foundation/AppPaths.h"
#include "platform/Json.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

constexpr double day = 86400;

// 2026-12-15 12:00 UTC.
Date noon() { return *Date::fromISO8601("2026-12-15T12:00:00Z"); }

struct CounterFixture {
    // Must be declared before file, whose initialiser uses it.
    testing::TempDir dir;
    fs::path file = dir / "tool_usage.json";
    // The counters read this through a captured this pointer, so changing it moves the clock of
    // those already made. The fixture therefore has to outlive them and stay in place.
    Date now = noon();

    std::unique_ptr<ToolUsageCounter> make() {
        return std::make_unique<ToolUsageCounter>(
            file, [this] { return now; }, ToolUsageCounter::Calendar::named("en_US", "UTC"));
    }
    Json stored() const { return json::parse(testing::readText(file)); }
    // Collects the copies made of an unusable file, recognised by the suffix after its name.
    std::vector<fs::path> keptAside() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("tool_usage.json.corrupt-")) out.push_back(entry.path());
        return out;
    }
};

TEST(ToolUsageCounter, StartsEmptyAndCreatesTheFileOnTheFirstCount) {
    CounterFixture f;
    auto counter = f.make();
    // Opening a counter writes nothing; the first record creates the file.
    EXPECT_EQ(counter->report(), std::nullopt);
    EXPECT_FALSE(fs::exists(f.file));
    counter->record("getInfo");
    EXPECT_EQ(f.stored(), Json::parse(R"({"totals":{"getInfo":1},"rejected":{},"daily":{"getInfo":{"20261215":1}}})"));
    EXPECT_EQ(testing::readText(f.file).find('\n'), std::string::npos) << "compact";
}

TEST(ToolUsageCounter, TheReport) {
    CounterFixture f;
    auto counter = f.make();
    for (int i = 0; i < 5; ++i) counter->record("getInfo");
    for (int i = 0; i < 3; ++i) counter->record("setVolume");
    for (int i = 0; i < 3; ++i) counter->record("addNotes");
    counter->recordRejected("setVolume");
    // Tools are ordered by count, then by name, so addNotes precedes setVolume at 3 each although
    // it was counted later. The rejection does not raise setVolume's total.
    EXPECT_EQ(
        counter->report(),
        "工具用量: getInfo=5 addNotes=3 setVolume=3 | 近30天: getInfo=5 addNotes=3 setVolume=3 | 拒绝=setVolume×1");
    // Two more rejections move addNotes to the front, so this part is ordered by count as well.
    counter->recordRejected("addNotes");
    counter->recordRejected("addNotes");
    EXPECT_EQ(counter->report()->substr(counter->report()->find("拒绝")), "拒绝=addNotes×2,setVolume×1");

    // The counts come back in the next run.
    auto again = f.make();
    EXPECT_EQ(again->report(), counter->report());
}

TEST(ToolUsageCounter, RejectionsAloneGiveNoReport) {
    CounterFixture f;
    auto counter = f.make();
    counter->recordRejected("setVolume");
    // Rejections are stored but do not make a report by themselves, as no tool has a total.
    EXPECT_EQ(counter->report(), std::nullopt);
    EXPECT_EQ(f.stored()["rejected"], Json::parse(R"({"setVolume":1})"));
    EXPECT_EQ(f.stored()["daily"], Json::object());
}

TEST(ToolUsageCounter, TheWindowHoldsTodayAndTheTwentyNineDaysBefore) {
    CounterFixture f;
    // 20261115 is one day too old. The total of a stays 7 while its window count is 3, and b drops
    // out of the window part. The unknown key "other" does not make the file unusable.
    testing::writeText(f.file, R"({"totals":{"a":7,"b":2,"c":1},"rejected":{},"other":true,
        "daily":{"a":{"20261116":3,"20261115":4},"b":{"20261115":2},"c":{}}})");
    auto counter = f.make();
    // Today counts as one of the 30 days: December 15 minus 29 days is November 16.
    EXPECT_EQ(counter->cutoffKey(f.now), "20261116");
    EXPECT_EQ(counter->report(), "工具用量: a=7 b=2 c=1 | 近30天: a=3");
    // Counting c also saves the file, so the trimmed days can be checked on disk.
    counter->record("c");
    // Day 30 went at the load; a tool without days keeps its place.
    EXPECT_EQ(f.stored()["daily"], Json::parse(R"({"a":{"20261116":3},"b":{},"c":{"20261215":1}})"));

    // Once every day is older, the report has no window part.
    f.now = f.now.addingTimeInterval(40 * day);
    EXPECT_EQ(f.make()->report(), "工具用量: a=7 b=2 c=2");
}

TEST(ToolUsageCounter, AnUnusableFileIsKeptAsideBeforeItIsReplaced) {
    const std::vector<std::string> unusable = {
        R"({"totals":{"a":1},"rejected":{}})",               // "daily" missing
        R"({"totals":{"a":1.5},"rejected":{},"daily":{}})",  // not an integer
        R"({"totals":{"a":1},"rejected":{},"daily":{"a":{"20261215":"x"}}})",
        "not json",
    };
    for (const std::string& bytes : unusable) {
        CounterFixture f;
        testing::writeText(f.file, bytes);
        auto counter = f.make();
        EXPECT_EQ(counter->report(), std::nullopt) << bytes;
        EXPECT_TRUE(f.keptAside().empty()) << "nothing is copied before a save";
        // The first save sets the old file aside; the second must not make another copy.
        counter->record("b");
        counter->record("b");
        const auto kept = f.keptAside();
        ASSERT_EQ(kept.size(), 1u) << bytes << ": once";
        EXPECT_EQ(testing::readText(kept.front()), bytes);
        // Nothing is rescued from the unusable file, not even totals that would parse: a is gone.
        EXPECT_EQ(f.stored()["totals"], Json::parse(R"({"b":2})"));
    }
}

TEST(ToolUsageCounter, DayKeysFollowTheCalendarAndTimeZone) {
    CounterFixture f;
    // Half an hour before midnight UTC it is already 07:30 on the 16th in Shanghai, but still the
    // afternoon of the 15th in Los Angeles. The Buddhist calendar adds 543 years, making 2026 into
    // 2569.
    const Date late = *Date::fromISO8601("2026-12-15T23:30:00Z");
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"en_US", "UTC", "20261215"},
        {"en_US", "Asia/Shanghai", "20261216"},
        {"en_US", "America/Los_Angeles", "20261215"},
        {"th_TH@calendar=buddhist", "UTC", "25691215"},
    };
    for (const auto& [locale, zone, key] : cases) {
        ToolUsageCounter counter(
            f.file, [&] { return late; }, ToolUsageCounter::Calendar::named(locale, zone));
        EXPECT_EQ(counter.dayKey(late), key) << locale << " " << zone;
    }
    // Day arithmetic across a month and a year boundary.
    ToolUsageCounter counter(f.file, {}, ToolUsageCounter::Calendar::named("en_US", "UTC"));
    EXPECT_EQ(counter.cutoffKey(*Date::fromISO8601("2027-01-10T00:00:00Z")), "20261212");
    // 2028 is a leap year: one day back is February 29, and 28 more reach February 1.
    EXPECT_EQ(counter.cutoffKey(*Date::fromISO8601("2028-03-01T00:00:00Z")), "20280201");
}

TEST(ToolUsageCounter, CountsFromManyThreadsAreNeverLost) {
    CounterFixture f;
    auto counter = f.make();
    std::vector<std::thread> threads;
    // Two threads share each tool name, 25 counts apiece, which gives 50 per tool. Each thread
    // also rejects tool0 when i is 0, 5, 10, 15 and 20, so 4 times 5 makes 20. The report calls
    // mix reads with the writes.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                counter->record("tool" + std::to_string(t % 2));
                if (i % 5 == 0) counter->recordRejected("tool0");
                (void)counter->report();
            }
        });
    // All threads must finish before the file is read, or the counts could still be growing.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(f.stored()["totals"], Json::parse(R"({"tool0":50,"tool1":50})"));
    EXPECT_EQ(f.stored()["rejected"], Json::parse(R"({"tool0":20})"));
    EXPECT_EQ(f.stored()["daily"]["tool1"]["20261215"], 50);
}

TEST(ToolUsageCounter, ResetForgetsEverything) {
    CounterFixture f;
    auto counter = f.make();
    counter->record("a");
    counter->recordRejected("a");
    counter->reset();
    EXPECT_EQ(counter->report(), std::nullopt);
    EXPECT_FALSE(fs::exists(f.file));
    counter->reset();  // no file: nothing to fail
    // A fresh counter also starts empty, so the old counts are gone from disk and not just from
    // memory.
    EXPECT_EQ(f.make()->report(), std::nullopt);
}

TEST(ToolUsageCounter, AFailedSaveKeepsTheCountsInMemory) {
    testing::TempDir dir;
    // The parent directory does not exist and the counter does not create it, so the save cannot
    // succeed. The record call must still return normally.
    ToolUsageCounter counter(
        dir / "missing" / "tool_usage.json", [] { return noon(); }, ToolUsageCounter::Calendar::named("en_US", "UTC"));
    counter.record("a");
    EXPECT_EQ(counter.report(), "工具用量: a=1 | 近30天: a=1");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(ToolUsageCounter, TheSharedCounterLivesInTheSupportRoot) {
    testing::TempDir home(true);
    // Both resets come after the temporary home is set up, so the path and the shared counter are
    // worked out anew under it.
    AppPaths::resetForTesting();
    ToolUsageCounter::resetForTesting();
    auto shared = ToolUsageCounter::shared();
    EXPECT_EQ(shared->storageURL(), home / "tool_usage.json");
    EXPECT_EQ(ToolUsageCounter::shared(), shared);
    shared->record("getInfo");
    // Drops the shared instance but not its file, so the next one starts from the saved count.
    ToolUsageCounter::resetForTesting();
    auto next = ToolUsageCounter::shared();
    EXPECT_NE(next, shared);
    ASSERT_TRUE(next->report());
    EXPECT_EQ(next->report()->rfind("工具用量: getInfo=1", 0), 0u);
    // Leaves no shared counter or path pointing into the temporary home for later tests.
    ToolUsageCounter::resetForTesting();
    AppPaths::resetForTesting();
}

}  // namespace
}  // namespace qarn
