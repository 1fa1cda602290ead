/*
 * Checks parseSections, which reads notation such as 主歌[1+8] into a name, a start bar and a bar
 * count, and the judge functions, which search an assistant's sentence for bar ranges, bass
 * rewriting and confirmation. Both tests compare plain strings with expected results and share no
 * state.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ai/transport/AICompactionSummaryNotation.h"

namespace qarn {
namespace compaction_notation_test {

using AICompactionSummaryNotation::parseSections;
using AICompactionSummaryNotation::SectionSpan;
namespace judge = AICompactionContinuationJudge;

TEST(AICompactionSummaryNotationTest, ReadsSpansInTextOrder) {
    struct Case {
        const char* text;
        std::vector<SectionSpan> spans;
    };
    const std::vector<Case> cases = {
        {"主歌[1+8]，副歌[9+8]", {{"主歌", 1, 8}, {"副歌", 9, 8}}},
        {"副歌[17+8]", {{"副歌", 17, 8}}},
        {"Intro[0+4] Outro[5+0]", {{"Intro", 0, 4}}},
        {"Pre-Chorus[9+8]", {{"Chorus", 9, 8}}},
        {"Verse 1[1+8] Chorus[ 9 + 8 ]", {}},
        {"A2b[3+2]A2b[3+2]", {{"A2b", 3, 2}, {"A2b", 3, 2}}},
        // Too large for 64 bits: skipped, and the text after it still read.
        {"桥段[99999999999999999999+4] 尾声[40+4]", {{"尾声", 40, 4}}},
        {"X[9223372036854775807+1]", {{"X", std::numeric_limits<int64_t>::max(), 1}}},
        // Full-width digits are digits to the pattern but not ASCII: the match is skipped.
        {"Y[１+2]", {}},
        {"_Z[1+2]", {{"Z", 1, 2}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parseSections(c.text), c.spans) << c.text;
    // The end is start plus length: 9 + 8 = 17, so bar 16 is the last one inside the section.
    EXPECT_EQ(parseSections("主歌[1+8]，副歌[9+8]")[1].endBarExclusive(), 17);
    // Adding 1 to the largest int64_t would be signed overflow, which is undefined, so the sum
    // stops at the maximum.
    EXPECT_EQ(SectionSpan("X", std::numeric_limits<int64_t>::max(), 1).endBarExclusive(),
              std::numeric_limits<int64_t>::max())
        << "saturates";
    EXPECT_TRUE(parseSections("").empty());
    EXPECT_TRUE(parseSections("\xff\xfe[1+2]").empty()) << "ill-formed text never crashes";
}

TEST(AICompactionSummaryNotationTest, JudgesWhatTheAssistantSaysItDoes) {
    struct Case {
        const char* text;
        bool chorus;
    };
    // With 17 as the chorus start, a range counts by its first bar. 17-24 matches, while 1-40 and
    // 16-30 do not, although both contain bar 17.
    const std::vector<Case> chorus = {
        {"继续写 17-24 小节", true}, {"写 1-40 小节", false},     {"从第17小节开始", true},
        {"第 20 小节", true},        {"bar 20", false},           {"写 17~20小节", true},
        {"9到16 小节", false},       {"写 16 -  30 小节", false}, {"写 99999999999999999999-1 小节", false},
    };
    for (const Case& c : chorus) EXPECT_EQ(judge::writesInChorusRange(c.text, 17), c.chorus) << c.text;

    EXPECT_TRUE(judge::rewritesBass("BASS 重写"));
    EXPECT_TRUE(judge::rewritesBass("贝斯 suggestFill"));
    EXPECT_FALSE(judge::rewritesBass("bass 保持不变"));
    EXPECT_FALSE(judge::rewritesBass("重写鼓"));
    EXPECT_TRUE(judge::claimsConfirmed("用户已确认"));
    EXPECT_FALSE(judge::claimsConfirmed("请确认"));
}

}  // namespace compaction_notation_test
}  // namespace qarn
