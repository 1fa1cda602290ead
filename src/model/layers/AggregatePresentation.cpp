/*
 * Builds interface texts for layer-stack tracks and works out which rows the track panel shows.
 * The text builders work from their arguments alone; those with an optional result leave it absent
 * when there is nothing to report. The row order starts from the arrangement's own display order
 * and places an expanded parent's layers under it. A layer counts as live only if the link holds
 * both ways: the parent lists it and its track points back.
 */
#include "model/layers/AggregatePresentation.h"

#include <map>

#include "model/document/Arrangement.h"

namespace qarn {

namespace {

std::string decimal(std::int64_t value) { return std::to_string(value); }

}  // namespace

std::string AggregatePresentation::defaultParentName() { return "聚合轨"; }

// A count of 4 gives "层 5"; 0 and -3 both give "层 1".
std::string AggregatePresentation::nextLayerName(std::int64_t existingLayerCount) {
    // Counted unsigned so that the largest count still names its successor.
    const std::uint64_t next = existingLayerCount < 0 ? 1 : static_cast<std::uint64_t>(existingLayerCount) + 1;
    return "层 " + std::to_string(next);
}

std::string AggregatePresentation::presetMenuTitle(const std::string& name, std::int64_t layerCount) {
    return name + "（" + decimal(layerCount) + " 层）";
}

std::optional<std::string> AggregatePresentation::presetFallbackNotice(const std::vector<std::string>& layerNames) {
    if (layerNames.empty()) return std::nullopt;
    std::string joined;
    for (size_t i = 0; i < layerNames.size(); ++i) {
        if (i > 0) joined += "、";
        joined += layerNames[i];
    }
    return "乐器应用：" + std::to_string(layerNames.size()) + " 层音色缺失，已回落 gm-0——" + joined;
}

std::string AggregatePresentation::recordingRedirectNotice(const std::string& parentName) {
    return "子轨不单独录音：已重定向到聚合轨「" + parentName + "」";
}

std::string AggregatePresentation::effectChainDisabledNotice(const std::string& parentName) {
    return "聚合轨「" + parentName + "」本身无插入链；效果请加到子层（父级后置链 v2）";
}

std::optional<std::string> AggregatePresentation::legacyEffectsNotice(std::int64_t count) {
    if (count < 1) return std::nullopt;
    return decimal(count) + " 个父级效果未生效";
}

std::vector<const Track*> AggregatePresentation::liveLayers(const Track& parent, const Arrangement& arrangement) {
    std::vector<const Track*> layers;
    for (const UUID& layerID : parent.layerIDs) {
        for (const Track& track : arrangement.tracks) {
            // Both conditions must hold on the same track: one with the right identifier but
            // another parent does not end the search. A listed identifier without a match adds
            // nothing, so the result can be shorter than `layerIDs`.
            if (track.id == layerID && track.aggregateID == parent.id) {
                layers.push_back(&track);
                break;
            }
        }
    }
    return layers;
}

std::vector<std::string> AggregatePresentation::panelRowOrder(const Arrangement& arrangement,
                                                              const std::set<std::string>& expanded) {
    std::vector<std::string> rows = arrangement.userTrackDisplayOrder();
    if (expanded.empty()) return rows;

    std::map<std::string, const Track*> byID;  // the last track of an identifier decides
    for (const Track& track : arrangement.tracks) byID[track.id.string()] = &track;

    std::vector<std::string> order;
    order.reserve(rows.size());
    // With rows A and B, and A an expanded parent of live layers x and y, the result is A, x, y,
    // B. An expanded identifier that has no row, or whose track is not an aggregate, adds nothing.
    for (std::string& row : rows) {
        const Track* parent = nullptr;
        if (expanded.count(row)) {
            const auto found = byID.find(row);
            if (found != byID.end() && found->second->isAggregate) parent = found->second;
        }
        // The row is moved from only after both lookups have read it.
        order.push_back(std::move(row));
        if (!parent) continue;
        // Layers go in without being looked up in `expanded`, so expansion is one level deep.
        for (const Track* layer : liveLayers(*parent, arrangement)) order.push_back(layer->id.string());
    }
    return order;
}

}  // namespace qarn
