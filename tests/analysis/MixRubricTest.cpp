/*
 * Judges a mix analysis report against per-genre reference ranges and pins how each verdict is
 * worded and stored as JSON. rubricReport supplies a fixed report, which the tests judge as it is
 * or after overwriting a single figure. Verdicts come back in the order of the metric keys, with
 * correlation last, so the tests pick them by position. A null rubric gives verdicts that carry a
 * value but no state and no reference text.
 */
#include <gtest/gtest.h>

#include "analysis/MixRubric.h"
#include "platform/Json.h"

namespace qarn {
namespace {

using MixRubricJudgement::State;

// Against the 通用 ranges the fixed figures are all inside except the low share, 37.6 where 25 to 35
// is expected. An empty correlation leaves the stereo domain unset, which is how a mono report is
// made.
MixAnalysisReport rubricReport(std::optional<double> correlation) {
    MixAnalysisReport r;
    r.loudness.integratedLUFS = -14.2;
    r.loudness.lra = 6.0;
    r.dynamics.crestDb = 10.04;
    r.spectrum.lowSharePct = 37.6;
    r.spectrum.midSharePct = 45.0;
    r.spectrum.highSharePct = 17.4;
    if (correlation) r.stereo = StereoDomain{0.0, 10.0, *correlation};
    return r;
}

TEST(MixRubric, TableHasEveryGenreAndKey) {
    const auto& table = MixRubric::table();
    EXPECT_EQ(table.size(), 6u);
    for (const char* genre : {"通用", "流行", "摇滚", "电子", "原声", "古典"}) {
        const auto rubric = MixRubric::rubric(genre);
        ASSERT_TRUE(rubric) << genre;
        EXPECT_EQ(rubric->genre, genre);
        EXPECT_EQ(rubric->ranges.size(), 7u);
    }
    // Lookup takes the exact genre name: there are no English aliases, and a trailing space is not
    // trimmed away.
    EXPECT_FALSE(MixRubric::rubric("pop"));
    EXPECT_FALSE(MixRubric::rubric("流行 "));
    EXPECT_EQ(MixRubric::defaultGenre, "通用");
    EXPECT_EQ(MixRubric::rubric("古典")->ranges.at(MixMetricKey::correlation), (MixRange{0.85, 0.99}));

    const auto general = *MixRubric::rubric(MixRubric::defaultGenre);
    // Listed in the order of allMixMetricKeys. Shares carry a percent sign on both bounds and
    // correlation prints two decimals.
    const std::vector<std::string> expected = {"-16~-12", "4~10", "8~14", "25%~35%", "40%~50%", "15%~25%", "0.60~0.95"};
    for (std::size_t k = 0; k < 7; ++k)
        EXPECT_EQ(mixMetricReferenceText(allMixMetricKeys[k], general.ranges.at(allMixMetricKeys[k])), expected[k]);
}

TEST(MixRubric, SummariesAndPrintfRounding) {
    // The rubric is copied into a local, so the address handed to verdicts outlives the lookup
    // result.
    const auto general = *MixRubric::rubric("通用");
    const auto v = MixRubricJudgement::verdicts(rubricReport(0.8), &general);
    ASSERT_EQ(v.size(), 7u);
    EXPECT_EQ(v[0].summary(), "整体响度 -14.2 LUFS（参考 -16~-12，区间内）");
    EXPECT_EQ(v[2].summary(), "峰均比 10.0 dB（参考 8~14，区间内）");
    // The three share metrics print without decimals, so 37.6 shows as 38%; crest keeps one
    // decimal and 10.04 shows as 10.0.
    EXPECT_EQ(v[3].summary(), "低频占比 38%（参考 25%~35%，偏高）");
    EXPECT_EQ(v[5].state, State::inRange);
    const auto electronic = *MixRubric::rubric("电子");
    EXPECT_EQ(MixRubricJudgement::verdicts(rubricReport(0.55), &electronic)[6].summary(),
              "立体声相关 0.55（参考 0.50~0.90，区间内）");
    // printf rounds the binary value: 0.5 and 2.5 round to even, unlike std::round.
    EXPECT_EQ(mixMetricValueText(MixMetricKey::lowSharePct, 2.5), "2%");
    EXPECT_EQ(mixMetricValueText(MixMetricKey::lowSharePct, 0.5), "0%");
    // Rounding to one decimal keeps the sign, so a tiny negative value prints as minus zero.
    EXPECT_EQ(mixMetricValueText(MixMetricKey::lra, -0.04), "-0.0 LU");

    // Without a rubric only the value; a mono report has no correlation verdict.
    const auto bare = MixRubricJudgement::verdicts(rubricReport(std::nullopt), nullptr);
    ASSERT_EQ(bare.size(), 6u);
    EXPECT_EQ(bare[0].summary(), "整体响度 -14.2 LUFS");
    for (const auto& verdict : bare) {
        EXPECT_NE(verdict.key, MixMetricKey::correlation);
        EXPECT_FALSE(verdict.state);
        EXPECT_FALSE(verdict.referenceText);
    }
}

// Both bounds belong to the range. The 0.001 steps show that the raw value is judged, not its
// printed text: a share of 35.001 against an upper bound of 35 prints as 35% and is still above.
TEST(MixRubric, BoundsAreInRangeForEveryGenreAndMetric) {
    for (const auto& [genre, rubric] : MixRubric::table()) {
        for (MixMetricKey key : allMixMetricKeys) {
            const MixRange range = rubric.ranges.at(key);
            const struct {
                double value;
                State state;
            } cases[] = {{range.lower, State::inRange},
                         {range.upper, State::inRange},
                         {range.lower - 0.001, State::below},
                         {range.upper + 0.001, State::above},
                         {(range.lower + range.upper) / 2, State::inRange}};
            for (const auto& c : cases) {
                // A correlation has to be given here even though it is overwritten later: without
                // it the stereo domain is unset and the correlation case below would dereference
                // an empty optional.
                MixAnalysisReport r = rubricReport(0.0);
                switch (key) {
                    case MixMetricKey::integratedLUFS: r.loudness.integratedLUFS = c.value; break;
                    case MixMetricKey::lra: r.loudness.lra = c.value; break;
                    case MixMetricKey::crestDb: r.dynamics.crestDb = c.value; break;
                    case MixMetricKey::lowSharePct: r.spectrum.lowSharePct = c.value; break;
                    case MixMetricKey::midSharePct: r.spectrum.midSharePct = c.value; break;
                    case MixMetricKey::highSharePct: r.spectrum.highSharePct = c.value; break;
                    case MixMetricKey::correlation: r.stereo->correlation = c.value; break;
                }
                const auto v = MixRubricJudgement::verdicts(r, &rubric);
                // The enum value doubles as the index, which works while the verdict order follows
                // the enum and no earlier metric is left out.
                EXPECT_EQ(v[std::size_t(key)].state, c.state) << genre << " " << toString(key) << " " << c.value;
            }
        }
    }
    const auto pop = *MixRubric::rubric("流行");
    auto r = rubricReport(0.8);
    r.loudness.integratedLUFS = -12.0;
    EXPECT_EQ(MixRubricJudgement::verdicts(r, &pop)[0].state, State::inRange);
    r.loudness.integratedLUFS = -11.95;
    EXPECT_EQ(MixRubricJudgement::verdicts(r, &pop)[0].state, State::above);
}

TEST(MixRubric, VerdictJson) {
    const auto general = *MixRubric::rubric("通用");
    const auto judged = MixRubricJudgement::verdicts(rubricReport(0.5), &general);
    const auto bare = MixRubricJudgement::verdicts(rubricReport(0.5), nullptr);
    // Without a rubric the state and the reference are left out of the JSON altogether, not
    // written as null.
    EXPECT_EQ(bare[0].toJson(), (Json{{"key", "integratedLUFS"}, {"valueText", "-14.2 LUFS"}}));
    EXPECT_EQ(judged[3].toJson()["state"], "偏高");
    // Correlation 0.5 lies under the lower bound of 0.60.
    EXPECT_EQ(judged[6].toJson()["state"], "偏低");
    for (const auto& v : judged)
        EXPECT_EQ(MixRubricJudgement::Verdict::fromJson(json::parse(json::write(v.toJson()))), v);
    // Reading is more lenient than writing: an explicit null state is taken as no state.
    Json withNull = judged[0].toJson();
    withNull["state"] = nullptr;
    EXPECT_FALSE(MixRubricJudgement::Verdict::fromJson(withNull).state);
    // Both strings are well formed but name no known metric or state, and each must be rejected
    // rather than mapped to a default.
    for (auto [key, value] : {std::pair{"key", "loudness"}, std::pair{"state", "high"}}) {
        Json bad = judged[0].toJson();
        bad[key] = value;
        EXPECT_THROW(MixRubricJudgement::Verdict::fromJson(bad), JsonError) << key;
    }
    // The value text is required, unlike the state.
    Json missing = judged[0].toJson();
    missing.erase("valueText");
    EXPECT_THROW(MixRubricJudgement::Verdict::fromJson(missing), JsonError);
}

}  // namespace
}  // namespace qarn
