#include "audio/playback/AggregateAutomationResolver.h"

#include "model/layers/AggregatePresentation.h"

namespace qarn {

namespace aggregate_resolver_detail {

template <class Read> std::map<std::string, float> manualMap(const Arrangement& arrangement, Read read) {
    std::map<std::string, float> values;
    for (const auto& track : arrangement.tracks) values.insert_or_assign(track.id.string(), read(track));
    for (const auto& track : arrangement.audioTracks) values.insert_or_assign(track.id.string(), read(track));
    return values;
}

}  // namespace aggregate_resolver_detail

std::map<std::string, std::vector<std::string>> AggregateAutomationResolver::aggregateLayerMap(
    const Arrangement& arrangement) {
    std::map<std::string, std::vector<std::string>> layers;
    for (const auto& track : arrangement.tracks) {
        if (!track.isAggregate) continue;
        std::vector<std::string> ids;
        for (const Track* layer : AggregatePresentation::liveLayers(track, arrangement))
            ids.push_back(layer->id.string());
        layers.insert_or_assign(track.id.string(), std::move(ids));
    }
    return layers;
}

std::map<std::string, float> AggregateAutomationResolver::manualVolumeMap(const Arrangement& arrangement) {
    return aggregate_resolver_detail::manualMap(arrangement, [](const auto& track) { return track.volumeDb; });
}

std::map<std::string, float> AggregateAutomationResolver::manualPanMap(const Arrangement& arrangement) {
    return aggregate_resolver_detail::manualMap(arrangement, [](const auto& track) { return track.panPos; });
}

}  // namespace qarn
