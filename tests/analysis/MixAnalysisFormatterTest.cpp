/*
 * Checks the Chinese texts made from a mix report: the full receipt, the short deviation summary
 * and the comparison of two reports. The tests start from balancedReport, whose metrics lie inside
 * the "通用" rubric, and alter single fields, so a changed line can be traced to the field that was
 * touched. The expected strings are exact, including rounding, separators and order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analysis/MixAnalysisFormatter.h"

namespace qarn {
namespace {

// Every metric inside the general rubric.
MixAnalysisReport balancedReport() {
    MixAnalysisReport r;
    r.loudness.integratedLUFS = -14;
    r.loudness.truePeakDb = -1;
    r.loudness.lra = 6;
    r.spectrum.lowSharePct = 30;
    r.spectrum.midSharePct = 45;
    r.spectrum.highSharePct = 20;
    r.dynamics.crestDb = 10;
    // The third value is the correlation, the 0.80 that the change test below starts from.
    r.stereo = StereoDomain{0, -10, 0.8};
    r.sampleRate = 48000;
    // Shown in the receipt header as whole seconds, 62s.
    r.durationSec = 62.4;
    return r;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        // On the last piece end is npos, and substr clamps the oversized count to the rest of the
        // text. A text without a newline gives one element, and a trailing newline gives an empty
        // last one.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

TEST(MixAnalysisFormatter, ReceiptHeaderVerdictsAndStructureLine) {
    MixAnalysisReport report = balancedReport();
    report.sectionLoudness = std::vector<SectionLoudness>{{"A", 0, 10, -14.04}, {"B", 10, 20, -12.0},
                                                          {"C", 20, 30, -16.5}, {"D", 30, 40, -13.0},
                                                          {"E", 40, 50, -20.3}, {"F", 50, 60, -11.0}};
    const auto text = lines(MixAnalysisFormatter::receipt(report, "通用"));
    // One header, seven verdicts and the structure line.
    ASSERT_EQ(text.size(), 9u);
    EXPECT_EQ(text[0], "混音分析（通用参考，时长 62s，立体声）：");
    EXPECT_EQ(text[1], "· 整体响度 -14.0 LUFS（参考 -16~-12，区间内）");
    for (size_t i = 1; i < 8; ++i) EXPECT_TRUE(text[i].starts_with("· ")) << text[i];
    // Only the first four sections are listed, but the spread covers all six: -11.0 for F minus
    // -20.3 for E is 9.3. The four listed ones alone would give 4.5.
    EXPECT_EQ(text[8], "· 结构响度：A -14.0、B -12.0、C -16.5、D -13.0…（段间差 9.3dB）");

    // The list is present but empty, which must drop the structure line just as a missing list
    // would.
    report.sectionLoudness = std::vector<SectionLoudness>{};
    report.stereo.reset();
    const auto mono = lines(MixAnalysisFormatter::receipt(report, "通用"));
    EXPECT_EQ(mono[0], "混音分析（通用参考，时长 62s，单声道）：");
    EXPECT_EQ(mono.size(), 7u);  // no correlation verdict, no structure line
}

TEST(MixAnalysisFormatter, DeviationSummaryListsAtMostThree) {
    EXPECT_EQ(MixAnalysisFormatter::deviationSummary(balancedReport(), "通用"), "各项指标在参考区间内");
    MixAnalysisReport off = balancedReport();
    // Five metrics are moved far from their balanced values, more than the summary may list.
    off.loudness.integratedLUFS = -20;
    off.loudness.lra = 20;
    off.dynamics.crestDb = 2;
    off.spectrum.lowSharePct = 60;
    off.spectrum.midSharePct = 10;
    const std::string summary = MixAnalysisFormatter::deviationSummary(off, "通用");
    size_t separators = 0;
    // Stepping by one byte is enough: the separator takes several bytes in UTF-8 and cannot match
    // from its own middle.
    for (size_t at = summary.find("；"); at != std::string::npos; at = summary.find("；", at + 1)) ++separators;
    // Two separators mean three entries.
    EXPECT_EQ(separators, 2u);
    EXPECT_TRUE(summary.starts_with("整体响度 -20.0 LUFS")) << summary;
    EXPECT_EQ(summary.find("低频占比"), std::string::npos);
    // Without a rubric every verdict lacks a state and counts as a deviation.
    EXPECT_NE(MixAnalysisFormatter::deviationSummary(balancedReport(), "未知"), "各项指标在参考区间内");
}

TEST(MixAnalysisFormatter, ChangesReachingTheirThresholds) {
    const MixAnalysisReport base = balancedReport();
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas in the table capture nothing.
        void (*apply)(MixAnalysisReport&);
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"loudness 0.5", [](MixAnalysisReport& r) { r.loudness.integratedLUFS += 0.5; }, {"整体响度 -14.0→-13.5"}},
        {"loudness 0.49", [](MixAnalysisReport& r) { r.loudness.integratedLUFS += 0.49; }, {}},
        {"true peak", [](MixAnalysisReport& r) { r.loudness.truePeakDb = -3; }, {"真峰值 -1.0→-3.0"}},
        {"shares",
         [](MixAnalysisReport& r) {
             // The low share moves by 1 and the high share by 2, and both are reported; the middle
             // share moves by 0.5 and is not.
             r.spectrum.lowSharePct = 31;
             r.spectrum.midSharePct = 44.5;
             r.spectrum.highSharePct = 22;
         },
         {"低频占比 30%→31%", "高频占比 20%→22%"}},
        {"crest and range",
         [](MixAnalysisReport& r) {
             // Half a dB of crest and one unit of loudness range are enough, and the crest is
             // listed first.
             r.dynamics.crestDb = 9.5;
             r.loudness.lra = 7;
         },
         {"峰均比 10.0→9.5", "响度动态 6.0→7.0"}},
        {"correlation", [](MixAnalysisReport& r) { r.stereo->correlation = 0.75; }, {"立体声相关 0.80→0.75"}},
        {"no stereo", [](MixAnalysisReport& r) { r.stereo.reset(); }, {}},
        {"not a number", [](MixAnalysisReport& r) { r.dynamics.crestDb = NAN; }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so changes do not pile up.
        MixAnalysisReport current = base;
        c.apply(current);
        // The current report goes first and the older one second, while the text reads old→new. A
        // metric missing on one side, or NaN, yields no entry.
        EXPECT_EQ(MixAnalysisFormatter::diffChanges(current, base), c.expected);
    }
    // With no change to list, a fixed sentence replaces the usual opening.
    EXPECT_EQ(MixAnalysisFormatter::diff(base, base), "与上次分析相比：各项指标无显著变化（已收敛）");
    MixAnalysisReport louder = base;
    louder.loudness.integratedLUFS = -12;
    louder.loudness.truePeakDb = 0;
    EXPECT_EQ(MixAnalysisFormatter::diff(louder, base), "这版比上版：整体响度 -14.0→-12.0、真峰值 -1.0→0.0");
}

}  // namespace
}  // namespace qarn
