/*
 * Builds the Chinese texts for mix analyses from finished reports. Two of them, the receipt and
 * the deviation summary, start from the same rubric verdicts, the first listing them all and the
 * second only those out of range. The comparison of two reports uses no rubric: it walks a fixed
 * table of metrics, each with its own threshold and number format, and joins the rows that moved
 * far enough.
 */
#include "analysis/MixAnalysisFormatter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "analysis/MixRubric.h"

namespace qarn::MixAnalysisFormatter {

namespace {

// The format must take exactly one double. Output beyond 63 characters is cut, still terminated.
std::string printed(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// A genre without a rubric is passed on as a null pointer, not treated as an error here.
std::vector<MixRubricJudgement::Verdict> judged(const MixAnalysisReport& report, const std::string& genre) {
    const std::optional<MixRubric> rubric = MixRubric::rubric(genre);
    return MixRubricJudgement::verdicts(report, rubric ? &*rubric : nullptr);
}

// The threshold is in the metric's own unit, and the function returns no value when a report lacks
// the metric. Lambdas in the table must stay free of captures to convert to this plain function
// pointer.
struct ChangeRow {
    const char* label;
    double threshold;
    const char* format;
    std::optional<double> (*value)(const MixAnalysisReport&);
};

// Row order is the order of the changes in the text.
const ChangeRow changeRows[] = {
    {"整体响度", 0.5, "%.1f",
     [](const MixAnalysisReport& r) -> std::optional<double> { return r.loudness.integratedLUFS; }},
    {"真峰值", 0.5, "%.1f", [](const MixAnalysisReport& r) -> std::optional<double> { return r.loudness.truePeakDb; }},
    {"低频占比", 1, "%.0f%%",
     [](const MixAnalysisReport& r) -> std::optional<double> { return r.spectrum.lowSharePct; }},
    {"中频占比", 1, "%.0f%%",
     [](const MixAnalysisReport& r) -> std::optional<double> { return r.spectrum.midSharePct; }},
    {"高频占比", 1, "%.0f%%",
     [](const MixAnalysisReport& r) -> std::optional<double> { return r.spectrum.highSharePct; }},
    {"峰均比", 0.5, "%.1f", [](const MixAnalysisReport& r) -> std::optional<double> { return r.dynamics.crestDb; }},
    {"响度动态", 0.5, "%.1f", [](const MixAnalysisReport& r) -> std::optional<double> { return r.loudness.lra; }},
    {"立体声相关", 0.05, "%.2f",
     [](const MixAnalysisReport& r) -> std::optional<double> {
         if (!r.stereo) return std::nullopt;
         return r.stereo->correlation;
     }},
};

}  // namespace

std::string receipt(const MixAnalysisReport& report, const std::string& genre) {
    std::string text = "混音分析（" + genre + "参考，时长 " + printed("%.0f", report.durationSec) + "s，" +
                       (report.stereo ? "立体声" : "单声道") + "）：";
    for (const auto& verdict : judged(report, genre)) text += "\n· " + verdict.summary();
    // The check for an empty list also protects the dereferences below, since minmax_element would
    // return the end iterator.
    if (report.sectionLoudness && !report.sectionLoudness->empty()) {
        const auto& sections = *report.sectionLoudness;
        std::string items;
        for (size_t i = 0; i < sections.size() && i < 4; ++i) {
            if (i > 0) items += "、";
            items += sections[i].name + " " + printed("%.1f", sections[i].lufs);
        }
        // The spread covers all sections, not just the four listed. Loudness values of -20, -14,
        // -12, -16 and -9 list the first four, add the ellipsis and report 11.0dB.
        const auto [lowest, highest] = std::minmax_element(
            sections.begin(), sections.end(),
            [](const SectionLoudness& a, const SectionLoudness& b) { return a.lufs < b.lufs; });
        text += "\n· 结构响度：" + items + (sections.size() >= 5 ? "…" : "") + "（段间差 " +
                printed("%.1f", highest->lufs - lowest->lufs) + "dB）";
    }
    return text;
}

std::string deviationSummary(const MixAnalysisReport& report, const std::string& genre) {
    std::vector<std::string> deviations;
    for (const auto& verdict : judged(report, genre))
        if (verdict.state != MixRubricJudgement::State::inRange) deviations.push_back(verdict.summary());
    if (deviations.empty()) return "各项指标在参考区间内";
    std::string text;
    // Keeps the first three in verdict order, with no ranking by size.
    for (size_t i = 0; i < deviations.size() && i < 3; ++i) text += (i > 0 ? "；" : "") + deviations[i];
    return text;
}

std::vector<std::string> diffChanges(const MixAnalysisReport& current, const MixAnalysisReport& base) {
    std::vector<std::string> changes;
    for (const ChangeRow& row : changeRows) {
        const std::optional<double> now = row.value(current);
        const std::optional<double> before = row.value(base);
        if (!now || !before) continue;
        // A difference that is not a number fails the comparison and lists nothing.
        if (!(std::fabs(*now - *before) >= row.threshold)) continue;
        changes.push_back(std::string(row.label) + " " + printed(row.format, *before) + "→" +
                          printed(row.format, *now));
    }
    return changes;
}

std::string diff(const MixAnalysisReport& current, const MixAnalysisReport& base) {
    const std::vector<std::string> changes = diffChanges(current, base);
    if (changes.empty()) return "与上次分析相比：各项指标无显著变化（已收敛）";
    std::string text = "这版比上版：";
    for (size_t i = 0; i < changes.size(); ++i) text += (i > 0 ? "、" : "") + changes[i];
    return text;
}

}  // namespace qarn::MixAnalysisFormatter
