/*
 * Follows cache usage records from the switch that turns them on, through the lines appended to a
 * file, to the totals read back. Switch, paths and shared ledger are process-wide, so the fixture
 * resets them around each case. The recording case uses the shared ledger in the temporary home
 * folder; the summary case builds its own ledger over a handwritten file, which lets it mix in
 * lines that record would not produce.
 */
#include "ai/transport/CacheUsageLedger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/AppPaths.h"
#include "support/FileText.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using qarn::testing::ScopedEnv;
using qarn::testing::TempDir;

// Each line has prompt 10 and completion 2. The default tail adds a prefix hash with version 1; an
// empty one gives a line without any hash.
std::string ledgerLine(const std::string& ts, const std::string& model, int64_t hit, int64_t miss,
                       const std::string& extra = R"(,"prefixHash":"p1","hashVersion":1)") {
    return R"({"ts":")" + ts + R"(","model":")" + model + R"(","endpoint":"e","prompt":10,"hit":)" +
           std::to_string(hit) + R"(,"miss":)" + std::to_string(miss) + R"(,"completion":2)" + extra + "}";
}

class CacheUsageLedgerTest : public ::testing::Test {
protected:
    // home_ is built before this body runs, so paths looked up after the resets lead into the
    // temporary folder.
    CacheUsageLedgerTest() : home_(true) {
        AppPaths::resetForTesting();
        CacheUsageLedger::resetForTesting();
    }
    // The body runs before home_ is destroyed, so the shared state is dropped while its folder
    // still exists.
    ~CacheUsageLedgerTest() override {
        CacheUsageLedger::resetForTesting();
        AppPaths::resetForTesting();
    }
    TempDir home_;
};

TEST_F(CacheUsageLedgerTest, SwitchIsOffOnlyForZero) {
    const std::vector<std::pair<const char*, bool>> cases = {{nullptr, true}, {"0", false}, {"00", true},
                                                             {"", true},      {" ", true},  {"no", true}};
    for (const auto& [value, on] : cases) {
        ScopedEnv env("QARN_CACHE_LEDGER", value);
        // The switch is remembered after its first reading; without this reset each row would see
        // the value of the row before.
        CacheUsageLedger::resetForTesting();
        EXPECT_EQ(CacheUsageLedger::enabled(), on) << (value ? value : "(unset)");
    }
    // Read once: a later change is not seen.
    ScopedEnv env("QARN_CACHE_LEDGER", "0");
    CacheUsageLedger::resetForTesting();
    EXPECT_FALSE(CacheUsageLedger::enabled());
    setenv("QARN_CACHE_LEDGER", "1", 1);
    EXPECT_FALSE(CacheUsageLedger::enabled());
}

TEST_F(CacheUsageLedgerTest, RecordAppendsOneOwnerOnlyLinePerCallInOrder) {
    auto ledger = CacheUsageLedger::shared();
    EXPECT_EQ(ledger->fileURL(), home_ / "cache_usage.jsonl");
    std::filesystem::remove_all(home_.path());  // the folder comes back on the next append
    ledger->record("m1", "https://k:s@h.example/v1/chat/completions?api_key=x", 100, std::nullopt, std::nullopt, 3,
                   std::nullopt, std::nullopt, std::nullopt);
    ledger->record("m2", "http://127.0.0.1:9/v1", 50, 40, 10, 1, "a", "b", "c");
    // Both appends have to be finished before the file is read.
    CacheUsageLedger::drainForTesting();
    const std::string text = testing::readText(ledger->fileURL());
    const auto end = text.find('\n');
    const auto first = CacheUsageLedger::decode(text.substr(0, end));
    // Skips the first newline and cuts off the last one. For "A\nB\n", size 4 and end 1, this is
    // substr(2, 1), which is "B".
    const auto second = CacheUsageLedger::decode(text.substr(end + 1, text.size() - end - 2));
    ASSERT_TRUE(first && second) << text;
    // Unknown hit and miss counts are stored as 0, and a missing hash version as 1, while a
    // missing hash stays absent.
    EXPECT_EQ(first->hit, 0);
    EXPECT_EQ(first->miss, 0);
    EXPECT_EQ(first->hashVersion, 1);
    EXPECT_FALSE(first->prefixHash);
    // User name, password and query are removed before the endpoint is written; the two searches
    // below look for them in the raw text.
    EXPECT_EQ(first->endpoint, "https://h.example/v1/chat/completions");
    EXPECT_EQ(text.find("api_key"), std::string::npos);
    EXPECT_EQ(text.find(":s@"), std::string::npos);
    EXPECT_EQ(second->model, "m2");
    EXPECT_EQ(second->toolsHash, "c");
    EXPECT_EQ(text.find("null"), std::string::npos);  // absent values are left out
    // The time has whole seconds in UTC, as in 2026-01-01T23:59:59Z, which is 20 characters.
    EXPECT_EQ(first->ts.size(), 20u);
    EXPECT_EQ(first->ts.back(), 'Z');
    struct stat st {};
    ASSERT_EQ(::stat(ledger->fileURL().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CacheUsageLedgerTest, SummaryByModelAndUTCDay) {
    const auto file = home_ / "ledger.jsonl";
    // Four lines count. The blank line, the one without "completion" and the one that is not JSON
    // are skipped, and the last line counts although no newline ends it. The first two times lie
    // two seconds apart on either side of midnight UTC.
    testing::writeText(
        file, ledgerLine("2026-01-01T23:59:59Z", "a", 30, 10) + "\n\n" + ledgerLine("2026-01-02T00:00:01Z", "a", 0, 0) +
                  "\n" + ledgerLine("2026-01-02T05:00:00Z", "B", 5, 5, R"(,"prefixHash":"p2","hashVersion":2)") + "\n" +
                  R"({"ts":"2026-01-02T05:00:00Z","model":"x","endpoint":"e","prompt":1,"hit":1,"miss":1})" +
                  "\nnot json\n" + ledgerLine("2026-01-02T06:00:00Z", "a", 1, 1, ""));
    const auto summary = CacheUsageLedger::make(file)->summary();
    EXPECT_EQ(summary.requests, 4);
    // Hits are 30 + 0 + 5 + 1 and misses 10 + 0 + 5 + 1; four completions of 2 make 8.
    EXPECT_EQ(summary.hit, 36);
    EXPECT_EQ(summary.miss, 16);
    EXPECT_EQ(summary.completion, 8);
    EXPECT_EQ(summary.distinctPrefixHashes, 1);  // p2 carries hashVersion 2
    EXPECT_EQ(summary.byDay.at("2026-01-01").distinctPrefixHashes, 1);
    // The day has p1 from its first line; p2 has another version and the last line has no hash.
    EXPECT_EQ(summary.byDay.at("2026-01-02").distinctPrefixHashes, 1);
    EXPECT_EQ(summary.byDay.at("2026-01-02").requests, 3);
    // Requests, hits, misses and completions of the three "a" lines. Model names keep their case,
    // so "B" is not found as "b".
    EXPECT_EQ(summary.byModel.at("a"), (CacheUsageLedger::ModelStats{3, 31, 11, 6}));
    EXPECT_EQ(summary.byModel.count("b"), 0u);
    EXPECT_DOUBLE_EQ(summary.hitRate(), 36.0 / 52.0);

    CacheUsageLedger::Summary rate;
    rate.hit = 30;
    rate.miss = 10;
    EXPECT_DOUBLE_EQ(rate.hitRate(), 0.75);
    // With neither hits nor misses the rate is 0, not a division by zero.
    EXPECT_EQ(CacheUsageLedger::Summary{}.hitRate(), 0.0);
    EXPECT_EQ(CacheUsageLedger::make(home_ / "missing.jsonl")->summary(), CacheUsageLedger::Summary{});
    // Bytes that are not valid UTF-8 void the whole file, including the good line before them.
    testing::writeText(file, ledgerLine("2026-01-01T00:00:00Z", "a", 1, 1) + "\n\xff\xfe");
    EXPECT_EQ(CacheUsageLedger::make(file)->summary(), CacheUsageLedger::Summary{});
}

}  // namespace
}  // namespace qarn
