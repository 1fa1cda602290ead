#pragma once
// Joins the vendor catalogue to the engine's model capability: run-time override first, then the
// catalogue entry, then the engine's name rules; plus the catalogue's context window, a capped
// context size and a stored effort checked against the model's tiers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/AIEngineModelCapability.h"
#include "ai/transport/AIVendorCatalog.h"

namespace qarn::AICatalogWiring {

std::optional<AIVendorCatalog::Resolved> catalogModel(std::string_view model,
                                                      const std::optional<std::string>& endpoint,
                                                      const AIVendorCatalog& catalog);
// The entry's window when above 0.
std::optional<int64_t> contextWindow(std::string_view model, const std::optional<std::string>& endpoint,
                                     const AIVendorCatalog& catalog);
// The smaller of cap and window; none for a cap below 1 or a model without a window.
std::optional<int64_t> normalizedContextUsageCap(int64_t requestedCap, std::string_view model,
                                                 const std::optional<std::string>& endpoint,
                                                 const AIVendorCatalog& catalog);
// A replacement (the last tier) for a stored effort the model does not offer; none when the value
// is fine or the model has no effort tiers.
std::optional<std::string> normalizedReasoningEffort(std::string_view stored, std::string_view model,
                                                     const std::optional<std::string>& endpoint,
                                                     const AIVendorCatalog& catalog);
// The model's tiers that are known effort levels, in order.
std::vector<AIEngineReasoningEffort> effortTiers(const AIVendorModel& model);
AIEngineModelCapability capability(std::string_view model, const std::optional<std::string>& endpoint,
                                   std::optional<bool> supportsImageOverride, const AIVendorCatalog& catalog);

}  // namespace qarn::AICatalogWiring
