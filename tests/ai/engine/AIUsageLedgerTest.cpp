/*
 * Covers the token figures the engine works with: estimates made from text, a ledger of recorded
 * usage, and a meter that joins a known total with an estimate for newer messages. The estimator's
 * rule carries over to the meter, whose local figures round up in the same way. The ledger tests
 * cover its size limit, order, sums and JSON form.
 */
#include "ai/engine/AIUsageLedger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/engine/AIContextTokenMeter.h"

namespace qarn {
namespace {

// The estimate is (other scalars + 2 × CJK scalars) / 3, rounded up: 你好吗abc gives (3 + 6) / 3 = 3.
// Kana and Hangul weigh one each, so three of them give 1. The long mixed case is 77 letters + 2 +
// 1 = 80, which gives 27.
TEST(AITokenEstimatorTest, CountsScalarsWithCJKWeighedDouble) {
    struct Case {
        std::string text;
        int64_t tokens;
    };
    for (const Case& c :
         {Case{"", 0}, Case{"abc", 1}, Case{"abcd", 2}, Case{"你好", 2}, Case{"你", 1}, Case{"，", 1},
          Case{"你好吗abc", 3}, Case{"あいう", 1}, Case{"한국어", 1}, Case{"e\xcc\x81", 1}, Case{"👍🏽", 1},
          Case{"\xe3\x80\x80\xe3\x90\x80\xef\xbf\xaf", 2},  // U+3000, U+3400, U+FFEF
          Case{"\xef\xbf\xb0", 1},                          // U+FFF0 is not CJK
          Case{"\xff\xfe\xe4\xbd", 1},                      // ill-formed: three subsequences, no CJK
          // ASCII runs across the word-sized steps: 37 + 9 + 31 letters, one CJK, one ill-formed byte.
          Case{std::string(37, 'a') + "音" + std::string(9, 'b') + "\xff" + std::string(31, 'c'), 27},
          Case{std::string(64, 'a') + "\xe4", 22}}) {
        EXPECT_EQ(AITokenEstimator::estimateTokens(c.text), c.tokens) << c.text;
    }
}

// Leaves the optional fields unset and fixes the attempt at 1 and the time at 0, so records differ
// only in source and tokens.
AIUsageRecord record(AIQuerySource source, int64_t prompt, int64_t completion) {
    return {source, std::nullopt, prompt, completion, std::nullopt, std::nullopt, 1, std::nullopt, Date(0)};
}

TEST(AIUsageLedgerTest, KeepsTheNewestTenThousand) {
    AIUsageLedger ledger;
    // The prompt count doubles as a serial number. Record 0 is pushed out by the last one, and
    // since records come newest first, the list runs from 10000 down to 1.
    for (int i = 0; i < 10001; ++i) ledger.record(record(AIQuerySource::mainTurn, i, 0));
    EXPECT_EQ(ledger.count(), 10000u);
    auto all = ledger.records();
    ASSERT_EQ(all.size(), 10000u);
    EXPECT_EQ(all.front().promptTokens, 10000);
    EXPECT_EQ(all.back().promptTokens, 1);
    ledger.removeAll();
    EXPECT_EQ(ledger.count(), 0u);
}

TEST(AIUsageLedgerTest, LimitsAndTotals) {
    AIUsageLedger ledger;
    ledger.record(record(AIQuerySource::mainTurn, 10, 1));
    ledger.record(record(AIQuerySource::compact, 20, 2));
    ledger.record(record(AIQuerySource::mainTurn, 30, 3));
    auto newest = ledger.records(200);
    ASSERT_EQ(newest.size(), 3u);
    EXPECT_EQ(newest[0].promptTokens, 30);
    EXPECT_TRUE(ledger.records(0).empty());
    EXPECT_EQ(ledger.records(1).size(), 1u);
    // Prompt and completion tokens are added together: 11 + 22 + 33 = 66, of which the main turns
    // make 11 + 33 = 44.
    EXPECT_EQ(ledger.totalTokens(), 66);
    EXPECT_EQ(ledger.totalTokens(AIQuerySource::mainTurn), 44);
    EXPECT_EQ(ledger.totalTokens(AIQuerySource::title), 0);
}

TEST(AIUsageLedgerTest, RecordJson) {
    Json j = toJson(record(AIQuerySource::compact, 5, 6));
    // Unset optional fields are left out of the JSON. On reading, a null model counts as unset
    // too, but a missing attempt or an unknown source throws.
    EXPECT_EQ(j, (Json{{"querySource", "compact"},
                       {"promptTokens", 5},
                       {"completionTokens", 6},
                       {"attempt", 1},
                       {"timestamp", 0.0}}));
    AIUsageRecord full{AIQuerySource::mainTurn, "m", 1, 2, 3, 4, 2, 0.5, Date(100.25)};
    EXPECT_EQ(usageRecordFromJson(toJson(full)), full);
    Json bad = j;
    bad["querySource"] = "other";
    EXPECT_THROW(usageRecordFromJson(bad), JsonError);
    bad = j;
    bad.erase("attempt");
    EXPECT_THROW(usageRecordFromJson(bad), JsonError);
    Json nulls = j;
    nulls["model"] = nullptr;
    EXPECT_FALSE(usageRecordFromJson(nulls).model);
    EXPECT_EQ(querySourceFromString("main_turn"), AIQuerySource::mainTurn);
    EXPECT_FALSE(querySourceFromString("mainTurn"));
}

TEST(AIContextTokenMeterTest, AnchoredEstimates) {
    std::vector<AIEngineMessage> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(AIEngineMessage::user("abc"));
    AIContextTokenMeter meter;
    EXPECT_EQ(meter.estimate({}), 0);
    EXPECT_EQ(meter.estimate(twelve), 12);
    meter.setAnchor(1000, 10);
    // The anchor says that the first 10 messages cost 1000 tokens. Twelve messages add a local
    // estimate for the last two, 6 / 3 = 2. A list shorter than the anchor cannot use it and is
    // estimated whole.
    EXPECT_EQ(meter.estimate({twelve.begin(), twelve.begin() + 10}), 1000);
    EXPECT_EQ(meter.estimate(twelve), 1002);
    EXPECT_EQ(meter.estimate({twelve.begin(), twelve.begin() + 9}), 9);
    // An anchor over no messages is not used, and the earlier one no longer applies either.
    meter.setAnchor(1000, 0);
    EXPECT_EQ(meter.estimate(twelve), 12);
    meter.setAnchor(1000, 10);
    meter.reset();
    EXPECT_EQ(meter.estimate(twelve), 12);
}

TEST(AIContextTokenMeterTest, LocalEstimateCountsTextReasoningAndCalls) {
    AIEngineMessage call = AIEngineMessage::assistant(
        "ab", std::vector<AIEngineToolCall>{{"id-not-counted", "undo", "{}"}}, "你");
    AIEngineMessage tool = AIEngineMessage::tool("also-not-counted", "x");
    // "ab" + "你" + "undo" + "{}" + "x": 9 other scalars and one CJK -> 11 / 3 -> 4.
    EXPECT_EQ(AIContextTokenMeter::localEstimate({call, tool}), 4);
}

}  // namespace
}  // namespace qarn
