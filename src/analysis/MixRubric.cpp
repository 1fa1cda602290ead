/*
 * Turns the figures of a mix report into verdicts against the target ranges of a genre, and moves
 * those verdicts to and from JSON. Two constant tables drive it: one gives each metric its name,
 * label and formats, the other gives each genre one range per metric. A verdict list comes from
 * walking the metric keys in order, reading each value from the report, formatting it and, when a
 * rubric is passed, comparing it with the rubric's range.
 */
#include "analysis/MixRubric.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

namespace {
struct MixMetricInfo {
    MixMetricKey key;
    std::string_view name;
    std::string_view label;
    const char* valueFormat;
    const char* boundFormat;
};

// Indexed by the enum value, so the rows must keep the order of MixMetricKey; a row out of place
// would give a metric another one's label and formats. JSON stores the name, while the label goes
// into the summary.
constexpr MixMetricInfo mixMetricInfos[] = {
    {MixMetricKey::integratedLUFS, "integratedLUFS", "整体响度", "%.1f LUFS", "%.0f"},
    {MixMetricKey::lra, "lra", "响度动态", "%.1f LU", "%.0f"},
    {MixMetricKey::crestDb, "crestDb", "峰均比", "%.1f dB", "%.0f"},
    {MixMetricKey::lowSharePct, "lowSharePct", "低频占比", "%.0f%%", "%.0f%%"},
    {MixMetricKey::midSharePct, "midSharePct", "中频占比", "%.0f%%", "%.0f%%"},
    {MixMetricKey::highSharePct, "highSharePct", "高频占比", "%.0f%%", "%.0f%%"},
    {MixMetricKey::correlation, "correlation", "立体声相关", "%.2f", "%.2f"},
};

const MixMetricInfo& mixMetricInfo(MixMetricKey key) { return mixMetricInfos[static_cast<int>(key)]; }

std::string mixFormat(const char* format, double value) {
    char buffer[64];
    // printf rounding (half to even on the binary value), as the texts are specified.
    const int n = std::snprintf(buffer, sizeof buffer, format, value);
    // snprintf returns the length the whole text would need, so it is capped at the 63 characters
    // that fit beside the terminator. A negative return signals an error and gives an empty
    // string.
    return n > 0 ? std::string(buffer, std::size_t(std::min(n, int(sizeof buffer) - 1))) : std::string();
}

// Indexed by State, so the order must match it. JSON stores these same texts, so rewording one
// makes stateFromString return nothing for values written before.
constexpr std::string_view mixStateNames[] = {"区间内", "偏高", "偏低"};
}  // namespace

std::string_view toString(MixMetricKey key) { return mixMetricInfo(key).name; }

std::optional<MixMetricKey> mixMetricKeyFromString(std::string_view text) {
    for (const auto& info : mixMetricInfos)
        if (info.name == text) return info.key;
    return std::nullopt;
}

std::string_view mixMetricLabel(MixMetricKey key) { return mixMetricInfo(key).label; }

std::string mixMetricValueText(MixMetricKey key, double value) {
    return mixFormat(mixMetricInfo(key).valueFormat, value);
}

std::string mixMetricReferenceText(MixMetricKey key, const MixRange& range) {
    const char* format = mixMetricInfo(key).boundFormat;
    // A loudness range of -16 to -12 reads "-16~-12", and a correlation range of 0.6 to 0.95 reads
    // "0.60~0.95".
    return mixFormat(format, range.lower) + "~" + mixFormat(format, range.upper);
}

std::optional<double> mixMetricValue(MixMetricKey key, const MixAnalysisReport& report) {
    switch (key) {
        case MixMetricKey::integratedLUFS: return report.loudness.integratedLUFS;
        case MixMetricKey::lra: return report.loudness.lra;
        case MixMetricKey::crestDb: return report.dynamics.crestDb;
        case MixMetricKey::lowSharePct: return report.spectrum.lowSharePct;
        case MixMetricKey::midSharePct: return report.spectrum.midSharePct;
        case MixMetricKey::highSharePct: return report.spectrum.highSharePct;
        case MixMetricKey::correlation:
            if (report.stereo) return report.stereo->correlation;
            return std::nullopt;
    }
    return std::nullopt;
}

const std::map<std::string, MixRubric>& MixRubric::table() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const std::map<std::string, MixRubric> rubrics = [] {
        struct Row {
            const char* genre;
            MixRange r[7];
        };
        // The ranges stand in the order of allMixMetricKeys, since the loop below pairs them by
        // position: {-16, -12} in the first row becomes the integratedLUFS range.
        const Row rows[] = {
            {"通用", {{-16, -12}, {4, 10}, {8, 14}, {25, 35}, {40, 50}, {15, 25}, {0.6, 0.95}}},
            {"流行", {{-16, -12}, {4, 8}, {8, 12}, {28, 35}, {40, 48}, {17, 25}, {0.7, 0.95}}},
            {"摇滚", {{-14, -10}, {5, 10}, {8, 12}, {25, 35}, {40, 50}, {15, 25}, {0.6, 0.9}}},
            {"电子", {{-12, -8}, {3, 6}, {6, 10}, {30, 40}, {35, 45}, {18, 28}, {0.5, 0.9}}},
            {"原声", {{-18, -14}, {8, 14}, {12, 18}, {20, 30}, {40, 52}, {15, 25}, {0.8, 0.98}}},
            {"古典", {{-20, -16}, {12, 20}, {14, 20}, {15, 25}, {45, 55}, {12, 22}, {0.85, 0.99}}},
        };
        std::map<std::string, MixRubric> out;
        for (const Row& row : rows) {
            MixRubric rubric{row.genre, {}};
            for (std::size_t k = 0; k < allMixMetricKeys.size(); ++k) rubric.ranges[allMixMetricKeys[k]] = row.r[k];
            out.emplace(row.genre, std::move(rubric));
        }
        return out;
    }();
    return rubrics;
}

std::optional<MixRubric> MixRubric::rubric(std::string_view genre) {
    const auto& t = table();
    const auto it = t.find(std::string(genre));
    if (it == t.end()) return std::nullopt;
    // Returns a copy, so a caller may alter its rubric without touching the shared table.
    return it->second;
}

namespace MixRubricJudgement {

std::string_view toString(State state) { return mixStateNames[static_cast<int>(state)]; }

std::optional<State> stateFromString(std::string_view text) {
    for (int i = 0; i < 3; ++i)
        if (mixStateNames[i] == text) return static_cast<State>(i);
    return std::nullopt;
}

std::string Verdict::summary() const {
    std::string line = std::string(mixMetricLabel(key)) + " " + valueText;
    // The bracketed part needs both fields. A verdict made without a rubric stops after the value.
    if (referenceText && state) line += "（参考 " + *referenceText + "，" + std::string(toString(*state)) + "）";
    return line;
}

Json Verdict::toJson() const {
    Json j{{"key", std::string(qarn::toString(key))}, {"valueText", valueText}};
    // Absent fields are left out rather than written as null, and fromJson reads both as optional.
    if (referenceText) j["referenceText"] = *referenceText;
    if (state) j["state"] = std::string(toString(*state));
    return j;
}

Verdict Verdict::fromJson(const Json& j) {
    JsonReader r(j);
    Verdict v;
    v.key = r.requireEnum<MixMetricKey>("key", [](const std::string& s) { return mixMetricKeyFromString(s); });
    v.valueText = r.require<std::string>("valueText");
    v.referenceText = r.optional<std::string>("referenceText");
    v.state = r.optionalEnum<State>("state", [](const std::string& s) { return stateFromString(s); });
    return v;
}

std::vector<Verdict> verdicts(const MixAnalysisReport& report, const MixRubric* rubric) {
    std::vector<Verdict> out;
    for (MixMetricKey key : allMixMetricKeys) {
        const auto value = mixMetricValue(key, report);
        if (!value) continue;
        Verdict v;
        v.key = key;
        v.valueText = mixMetricValueText(key, *value);
        if (rubric) {
            if (const auto it = rubric->ranges.find(key); it != rubric->ranges.end()) {
                v.referenceText = mixMetricReferenceText(key, it->second);
                // The bounds themselves count as in range. The unrounded value is compared, so a
                // low share of 35.4 against 25 to 35 is above although its text reads "35%".
                v.state = *value > it->second.upper   ? State::above
                          : *value < it->second.lower ? State::below
                                                      : State::inRange;
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace MixRubricJudgement

}  // namespace qarn
