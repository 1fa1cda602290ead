/*
 * Looks a model up in the vendor catalogue and turns the entry into values the engine can use. The
 * functions keep no state: each resolves the model and endpoint anew in the catalogue it is given.
 * The central one starts from the engine's own capability for the name and overlays the entry's
 * tools, reasoning mode, effort tiers and note. Effort tiers are used in catalogue order, and the
 * last one serves as the default.
 */
#include "ai/transport/AICatalogWiring.h"

#include <algorithm>

namespace qarn::AICatalogWiring {

using Param = AIEngineModelCapability::ReasoningParam;

std::optional<AIVendorCatalog::Resolved> catalogModel(std::string_view model,
                                                      const std::optional<std::string>& endpoint,
                                                      const AIVendorCatalog& catalog) {
    return catalog.resolve(model, endpoint);
}

std::optional<int64_t> contextWindow(std::string_view model, const std::optional<std::string>& endpoint,
                                     const AIVendorCatalog& catalog) {
    const auto resolved = catalog.resolve(model, endpoint);
    // A window of 0 or less is treated like a missing entry, so callers never receive a size they
    // can't use.
    if (!resolved || resolved->model->contextWindow <= 0) return std::nullopt;
    return resolved->model->contextWindow;
}

std::optional<int64_t> normalizedContextUsageCap(int64_t requestedCap, std::string_view model,
                                                 const std::optional<std::string>& endpoint,
                                                 const AIVendorCatalog& catalog) {
    if (requestedCap <= 0) return std::nullopt;
    const auto window = contextWindow(model, endpoint, catalog);
    if (!window) return std::nullopt;
    // With a window of 128000, a requested 200000 gives 128000 and a requested 50000 stays 50000.
    return std::min(*window, requestedCap);
}

// Texts that name no known effort are dropped and the rest keep their order, which matters because
// callers take the last element as the default. The result may be empty even if the entry lists
// tiers.
std::vector<AIEngineReasoningEffort> effortTiers(const AIVendorModel& model) {
    std::vector<AIEngineReasoningEffort> tiers;
    for (const auto& text : model.reasoningTiers)
        if (auto effort = reasoningEffortFromString(text)) tiers.push_back(*effort);
    return tiers;
}

std::optional<std::string> normalizedReasoningEffort(std::string_view stored, std::string_view model,
                                                     const std::optional<std::string>& endpoint,
                                                     const AIVendorCatalog& catalog) {
    const auto resolved = catalog.resolve(model, endpoint);
    if (!resolved || resolved->model->reasoningMode != AIReasoningModeKind::effort) return std::nullopt;
    const auto tiers = effortTiers(*resolved->model);
    if (tiers.empty()) return std::nullopt;
    // Nothing returned means the stored value can stay. With two tiers, a stored text equal to
    // either gives nothing, and any other text gives the second.
    for (AIEngineReasoningEffort tier : tiers)
        if (stored == toString(tier)) return std::nullopt;
    return std::string(toString(tiers.back()));
}

AIEngineModelCapability capability(std::string_view model, const std::optional<std::string>& endpoint,
                                   std::optional<bool> supportsImageOverride, const AIVendorCatalog& catalog) {
    const AIEngineModelCapability base = AIEngineModelCapability::forModel(model);
    const auto entry = catalog.resolve(model, endpoint);
    // The caller's override decides in both directions. Without it the catalogue can only add
    // vision: an entry that lacks image support does not take away what the base capability has.
    bool vision = base.supportsVision;
    if (supportsImageOverride) vision = *supportsImageOverride;
    else if (entry && entry->model->supportsImage) vision = true;

    // With a run-time override or without an entry, the base capability is returned with only its
    // vision flag replaced.
    if (AIEngineModelCapability::runtimeOverride(model) || !entry) return base.withSupportsVision(vision);

    const AIVendorModel& item = *entry->model;
    const auto mode = item.reasoningMode;
    AIEngineModelCapability out = base;
    out.supportsTools = item.toolSupport;
    switch (mode) {
        case AIReasoningModeKind::toggle:
            // A base that already uses reasoning_effort keeps it; both other values, none
            // included, become thinking.
            out.reasoningParam = base.reasoningParam == Param::reasoningEffort ? Param::reasoningEffort
                                                                               : Param::thinking;
            break;
        case AIReasoningModeKind::effort:
            // The base's parameter is kept if it has one, so thinking stays thinking; only none is
            // replaced.
            out.reasoningParam = base.reasoningParam == Param::none ? Param::reasoningEffort : base.reasoningParam;
            break;
        case AIReasoningModeKind::automatic:
        case AIReasoningModeKind::none:
        case AIReasoningModeKind::other: out.reasoningParam = Param::none; break;
    }
    out.automaticReasoning = mode == AIReasoningModeKind::automatic;
    if (mode == AIReasoningModeKind::effort) {
        out.reasoningEffortOptions = effortTiers(item);
        // When no listed tier is a known effort, the base's effort stays in place instead of being
        // cleared.
        out.reasoningEffort = out.reasoningEffortOptions.empty()
                                  ? base.reasoningEffort
                                  : std::optional<std::string>(toString(out.reasoningEffortOptions.back()));
    } else {
        // The result began as a copy of the base, so effort settings from the name rules must be
        // removed here or they would survive in a mode without tiers.
        out.reasoningEffortOptions.clear();
        out.reasoningEffort.reset();
        out.thinkingCannotBeDisabled = false;
    }
    out.supportsVision = vision;
    out.displayNote = item.note ? item.note : base.displayNote;
    return out;
}

}  // namespace qarn::AICatalogWiring
