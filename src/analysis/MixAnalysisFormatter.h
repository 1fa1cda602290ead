#pragma once
// The Chinese texts the assistant reads about mix analyses: one analysis's receipt, its
// deviations from a genre's rubric, and the changes between two analyses. Pure; any thread.
#include <string>
#include <vector>

#include "analysis/MixAnalysisReport.h"

namespace qarn::MixAnalysisFormatter {

// The longest receipt, in characters, that the mix analysis tool hands on.
inline constexpr size_t receiptHardCap = 600;

std::string receipt(const MixAnalysisReport& report, const std::string& genre);
// "各项指标在参考区间内", or the first three deviations joined by "；".
std::string deviationSummary(const MixAnalysisReport& report, const std::string& genre);
// One text per metric whose change reaches its threshold, in a fixed order.
std::vector<std::string> diffChanges(const MixAnalysisReport& current, const MixAnalysisReport& base);
std::string diff(const MixAnalysisReport& current, const MixAnalysisReport& base);

}  // namespace qarn::MixAnalysisFormatter
