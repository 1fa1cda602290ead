#pragma once
// The per-track maps that automation of layered tracks is resolved against: which layers each
// layered parent has, and every track's own stored level.
#include <map>
#include <string>
#include <vector>

#include "model/document/Arrangement.h"

namespace qarn::AggregateAutomationResolver {

// Every layered parent to the identifiers of its live layers, in its order (empty when none).
std::map<std::string, std::vector<std::string>> aggregateLayerMap(const Arrangement& arrangement);
// Every MIDI track's own volume (dB), then every audio track's; no parent-layer sums.
std::map<std::string, float> manualVolumeMap(const Arrangement& arrangement);
// The same with pans.
std::map<std::string, float> manualPanMap(const Arrangement& arrangement);

}  // namespace qarn::AggregateAutomationResolver
