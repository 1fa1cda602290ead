#pragma once
#include <array>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/MixAnalysisReport.h"

namespace qarn {

// The metrics the rubric judges, in the order of every verdict list.
enum class MixMetricKey { integratedLUFS, lra, crestDb, lowSharePct, midSharePct, highSharePct, correlation };

inline constexpr std::array<MixMetricKey, 7> allMixMetricKeys = {
    MixMetricKey::integratedLUFS, MixMetricKey::lra,          MixMetricKey::crestDb,    MixMetricKey::lowSharePct,
    MixMetricKey::midSharePct,    MixMetricKey::highSharePct, MixMetricKey::correlation};

struct MixRange {
    double lower = 0.0;
    double upper = 0.0;
    bool operator==(const MixRange&) const = default;
};

std::string_view toString(MixMetricKey key);
std::optional<MixMetricKey> mixMetricKeyFromString(std::string_view text);
std::string_view mixMetricLabel(MixMetricKey key);
// The value in the key's printf-style format ("%.0f%%" for shares: 37.6 → "38%").
std::string mixMetricValueText(MixMetricKey key, double value);
// Lower bound, "~", upper bound, each in the key's bound format.
std::string mixMetricReferenceText(MixMetricKey key, const MixRange& range);
// None for the correlation of a report without stereo figures.
std::optional<double> mixMetricValue(MixMetricKey key, const MixAnalysisReport& report);

struct MixRubric {
    std::string genre;
    std::map<MixMetricKey, MixRange> ranges;
    bool operator==(const MixRubric&) const = default;

    static constexpr std::string_view defaultGenre = "通用";
    // Genre name → rubric, built once; never changes.
    static const std::map<std::string, MixRubric>& table();
    // Exact match only; no fallback to the default genre.
    static std::optional<MixRubric> rubric(std::string_view genre);
};

namespace MixRubricJudgement {

enum class State { inRange, above, below };
std::string_view toString(State state);
std::optional<State> stateFromString(std::string_view text);

struct Verdict {
    MixMetricKey key = MixMetricKey::integratedLUFS;
    std::string valueText;
    std::optional<std::string> referenceText;
    std::optional<State> state;
    bool operator==(const Verdict&) const = default;

    // "label value", then "（参考 reference，state）" when judged against a range.
    std::string summary() const;
    nlohmann::json toJson() const;
    static Verdict fromJson(const nlohmann::json& j);
};

// One verdict per metric in key order; none for correlation without stereo figures.
std::vector<Verdict> verdicts(const MixAnalysisReport& report, const MixRubric* rubric);

}  // namespace MixRubricJudgement

}  // namespace qarn
