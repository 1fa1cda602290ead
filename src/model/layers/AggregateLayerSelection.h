#pragma once
// Which layer-stack parent, and which of its layers, the aggregate panel is focused on.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qarn {

struct Track;
template <class T> class CowVector;
using TrackList = CowVector<Track>;

struct AggregateLayerSelection {
    std::optional<std::string> parentID;
    std::optional<std::string> layerID;

    AggregateLayerSelection() = default;
    AggregateLayerSelection(std::optional<std::string> parentID, std::optional<std::string> layerID)
        : parentID(std::move(parentID)), layerID(std::move(layerID)) {}

    // Focuses the parent with no layer.
    void selectParent(const Track& parent);
    // Focuses (parent, layer) only when the parent lists the layer; otherwise changes nothing.
    void selectLayer(const std::string& layerID, const Track& parent);
    void clear();
    // After a document change: drops a layer the parent no longer lists, or everything when the
    // parent is gone or no longer a parent. A lone layer without a parent is left as it is.
    void prune(const TrackList& tracks);

    bool operator==(const AggregateLayerSelection&) const = default;
};

}  // namespace qarn
