#pragma once
// Default names, menu titles and notices about layer-stack tracks, a parent's live layers, and
// the order of rows in the track panel with parents expanded.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qarn {

struct Arrangement;
struct Track;

struct AggregatePresentation {
    static std::string defaultParentName();
    // The name of the layer after `existingLayerCount` layers (the first when negative).
    static std::string nextLayerName(std::int64_t existingLayerCount);
    static std::string presetMenuTitle(const std::string& name, std::int64_t layerCount);
    // Absent when no layer's sound was missing.
    static std::optional<std::string> presetFallbackNotice(const std::vector<std::string>& layerNames);
    static std::string recordingRedirectNotice(const std::string& parentName);
    static std::string effectChainDisabledNotice(const std::string& parentName);
    // Absent when the parent stores no effects.
    static std::optional<std::string> legacyEffectsNotice(std::int64_t count);

    // The parent's layers in its order: each listed identifier whose track points back to the
    // parent (a layer listed twice is taken twice). The pointers are into `arrangement`.
    static std::vector<const Track*> liveLayers(const Track& parent, const Arrangement& arrangement);
    // The user-visible rows with the live layers of each expanded parent right under it.
    static std::vector<std::string> panelRowOrder(const Arrangement& arrangement,
                                                  const std::set<std::string>& expanded);
};

}  // namespace qarn
