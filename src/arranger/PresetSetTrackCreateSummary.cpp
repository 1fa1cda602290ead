/*
 * Builds the one-line report on tracks created from a preset set, adding the skipped and fallback
 * counts only when there are any.
 */
#include "arranger/PresetSetTrackCreateSummary.h"

#include <vector>

#include "arranger/PresetReportText.h"

namespace qarn::PresetSetTrackCreateSummary {

std::string text(const Arranger::PresetSetTrackCreateOutcome& outcome) {
    // Without a created track this sentence is the whole report, even if presets were skipped.
    if (outcome.created.empty()) return "「" + outcome.setName + "」没有可用的预设，未创建轨道";
    std::vector<std::string> parts;
    parts.push_back("已按「" + outcome.setName + "」创建 " + std::to_string(outcome.created.size()) + " 条空轨");
    if (!outcome.skipped.empty())
        parts.push_back("跳过 " + std::to_string(outcome.skipped.size()) + " 条（缺件/损坏）");
    if (!outcome.fallbackLayerNames.empty()) {
        parts.push_back(std::to_string(outcome.fallbackLayerNames.size()) + " 层音色缺失回落 gm-0");
    }
    return preset_report_text::joined(parts, "，");
}

}  // namespace qarn::PresetSetTrackCreateSummary
