/*
 * Turns one command into a single change of one section. The section is looked up by exact name,
 * the optional new name, colour and plan are read, and the commit callback runs once with whatever
 * was given. An unknown section or a plan that cannot be decoded is answered with an error before
 * that callback is reached. The second overload feeds in the arranger's own sections and sends the
 * commit to the arranger.
 */
#include "ai/tools/SectionPatchService.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ai/tools/SectionPlanAICodec.h"
#include "arranger/Arranger.h"

namespace qarn::SectionPatchService {

Result apply(const AICommand& command, const std::vector<SectionMarker>& sections, const Commit& commit) {
    std::optional<std::string> name = command.string("section");
    if (!name) return AICommandError("updateSection 需要 section（段名）");

    auto section = std::find_if(sections.begin(), sections.end(),
                                [&](const SectionMarker& s) { return s.name == *name; });
    if (section == sections.end()) {
        // The error lists the current names so that the caller can retry with one that exists.
        std::string names;
        for (const SectionMarker& s : sections) names += (names.empty() ? "" : "、") + s.name;
        return AICommandError("updateSection 找不到结构「" + *name + "」——当前段名：" +
                              (sections.empty() ? std::string("（当前无结构段）") : names));
    }

    std::optional<std::string> newName = command.string("newName");
    std::optional<std::string> planText = command.string("planText");
    std::optional<int64_t> colorIndex = command.integer("colorIndex");

    std::optional<SectionPlanNode> plan;
    const bool hasPlan = command.params().contains("plan");
    if (hasPlan) {
        std::optional<SectionPlanAICodec::DecodeResult> decoded = SectionPlanAICodec::decode(
            command.params().at("plan"));
        if (!decoded)
            return AICommandError("updateSection plan 无效——需树形 {text, children[]}，根空文本且无子树会被拒绝");
        plan = std::move(decoded->node);
    }
    // Text is applied after the decoded plan, so when a command carries both, it edits the new
    // tree; with text alone it edits the section's present tree.
    if (planText) plan = (plan ? *plan : section->plan).updatingText(*planText, {});

    if (!commit(section->id.string(), newName, colorIndex, plan))
        return AICommandError("updateSection 写入失败（段名冲突：" + newName.value_or("") + "）");

    std::vector<std::string> items;
    if (newName) items.push_back("改名");
    if (planText) items.push_back("构思（根文本，子树保留）");
    if (colorIndex) items.push_back("颜色");
    // Dereferencing is valid here: a plan that was present but failed to decode has already
    // returned.
    if (hasPlan) items.push_back("构思树：" + std::to_string(SectionPlanSummary::nodeCount(*plan)) + " 节点");
    if (items.empty()) items.push_back("无变化");
    std::string text = "结构「" + *name + "」已更新：";
    for (size_t i = 0; i < items.size(); ++i) text += (i ? "，" : "") + items[i];
    return text;
}

Result apply(const AICommand& command, Arranger& arranger) {
    return apply(command, arranger.arrangement().sections,
                 [&](const std::string& id, const std::optional<std::string>& name, std::optional<int64_t> colorIndex,
                     const std::optional<SectionPlanNode>& plan) {
                     return arranger.updateSectionMetadata(id, name, colorIndex, plan);
                 });
}

}  // namespace qarn::SectionPatchService
