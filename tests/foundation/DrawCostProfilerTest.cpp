/*
 * Checks a profiler that collects draw times in milliseconds per label and sums them up twice, for
 * a window that can be reset and for the whole run. Its state is static, so the fixture clears it
 * and turns recording on before each test, then turns it off and clears it again. The format test
 * passes in its own statistics and needs no fixture.
 */
#include <gtest/gtest.h>

#include <thread>

#include "foundation/DrawCostProfiler.h"

namespace qarn {
namespace {

class DrawCostProfilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        DrawCostProfiler::resetAllForTesting();
        DrawCostProfiler::isEnabled = true;
    }
    void TearDown() override {
        DrawCostProfiler::isEnabled = false;
        DrawCostProfiler::resetAllForTesting();
    }
};

TEST_F(DrawCostProfilerTest, DisabledDropsSamples) {
    DrawCostProfiler::isEnabled = false;
    DrawCostProfiler::record("grid", 3);
    EXPECT_TRUE(DrawCostProfiler::windowSummary().empty());
    EXPECT_TRUE(DrawCostProfiler::cumulativeSummary().empty());
}

TEST_F(DrawCostProfilerTest, Statistics) {
    for (double ms : {4.0, 1.0, 3.0, 2.0}) DrawCostProfiler::record("grid", ms);
    auto stat = DrawCostProfiler::windowSummary().at("grid");
    // The fields are count, total, average, 95th percentile and maximum. The percentile fits the
    // sorted index 0.95 * (count - 1) rounded down: 2.85 gives index 2, the value 3, and for the
    // 20 samples below 18.05 gives index 18, the value 19.
    EXPECT_EQ(stat, (DrawCostProfiler::Stat{4, 10, 2.5, 3, 4}));

    DrawCostProfiler::resetAllForTesting();
    for (int i = 1; i <= 20; ++i) DrawCostProfiler::record("twenty", i);
    EXPECT_EQ(DrawCostProfiler::windowSummary().at("twenty").p95MS, 19);
    DrawCostProfiler::record("one", 7.5);
    EXPECT_EQ(DrawCostProfiler::windowSummary().at("one"), (DrawCostProfiler::Stat{1, 7.5, 7.5, 7.5, 7.5}));
}

TEST_F(DrawCostProfilerTest, KeepsTheMostRecentSamples) {
    DrawCostProfiler::record("x", 1000);  // the oldest sample, to be dropped
    for (std::size_t i = 0; i < DrawCostProfiler::maxSamplesPerLabel; ++i) DrawCostProfiler::record("x", 1);
    for (const auto& summary : {DrawCostProfiler::windowSummary(), DrawCostProfiler::cumulativeSummary()}) {
        // The cap holds for both summaries: 50001 samples went in, and a maximum of 1 shows that
        // the first one, 1000, is gone.
        EXPECT_EQ(summary.at("x").count, 50000);
        EXPECT_EQ(summary.at("x").maxMS, 1);
    }
}

TEST_F(DrawCostProfilerTest, ResetWindowKeepsCumulative) {
    DrawCostProfiler::record("a", 1);
    DrawCostProfiler::resetWindow();
    EXPECT_TRUE(DrawCostProfiler::windowSummary().empty());
    EXPECT_EQ(DrawCostProfiler::cumulativeSummary().at("a").count, 1);
    DrawCostProfiler::record("a", 2);
    EXPECT_EQ(DrawCostProfiler::windowSummary().at("a").count, 1);
    EXPECT_EQ(DrawCostProfiler::cumulativeSummary().at("a").count, 2);
}

TEST_F(DrawCostProfilerTest, ConcurrentRecordsAreAllCounted) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) DrawCostProfiler::record("shared", 1);
        });
    // All threads must finish before the count is read; a lost update would leave it below 4 *
    // 1000.
    for (auto& t : threads) t.join();
    EXPECT_EQ(DrawCostProfiler::cumulativeSummary().at("shared").count, 4000);
}

TEST(DrawCostProfilerFormat, OneLineMostSamplesFirst) {
    EXPECT_EQ(DrawCostProfiler::format({}), "<无样本>");
    // 3.125 is exact in binary, so two decimals meet a tie, which goes to the even digit: 3.12.
    DrawCostProfiler::Summary stats{{"small", {3, 6, 2, 3, 3}}, {"big", {7, 14, 2, 2.5, 3.125}}};
    EXPECT_EQ(DrawCostProfiler::format(stats),
              "big×7 avg=2.00 p95=2.50 max=3.12ms ｜ small×3 avg=2.00 p95=3.00 max=3.00ms");
}

}  // namespace
}  // namespace qarn
