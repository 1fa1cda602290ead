#pragma once
// Volume and pan automation at one tick, as each sounding track must receive it. A layered parent
// makes no sound of its own: its lane or fader value is folded onto each of its layers, on top of
// the layer's own value (added in dB for volume, in pan units for pan). Pure functions without
// state, callable from any thread; they allocate, so never from the render thread.
//
// Also the per-track maps that automation of layered tracks is resolved against: which layers each
// layered parent has, and every track's own stored level.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/document/Arrangement.h"
#include "model/mixer/AutomationLane.h"

namespace qarn::AggregateAutomationResolver {

struct Output {
    // Parent folded in; dB clamped to -120...6, pans to -100...100.
    std::map<std::string, float> volumes;
    std::map<std::string, float> pans;
    // The lane value of every track (parents included) whose lane gave one; no layer arithmetic.
    std::map<std::string, float> laneVolumes;
    std::map<std::string, float> lanePans;
    // Every key of `volumes` and of `pans`.
    std::set<std::string> affectedTrackIDs;

    bool operator==(const Output&) const = default;
};

// Evaluates every unmuted volume and pan lane at `tick` (lanes of `activeWriteTrackIDs` are not
// evaluated, and lane values that are not finite count as none), folds each parent's value onto
// its layers and never gives a parent a value of its own. The master's lanes and effect lanes
// are ignored. A layer listed under several parents belongs to the first.
Output resolve(const std::map<std::string, std::vector<AutomationLane>>& automation,
               const std::map<std::string, std::vector<std::string>>& aggregateLayers,
               const std::map<std::string, float>& manualVolumes, const std::map<std::string, float>& manualPans,
               std::uint32_t tick, bool holdsEndpointsOutside, const std::set<std::string>& activeWriteTrackIDs);

// Every layered parent to the identifiers of its live layers, in its order (empty when none).
std::map<std::string, std::vector<std::string>> aggregateLayerMap(const Arrangement& arrangement);
// Every MIDI track's own volume (dB), then every audio track's; no parent-layer sums.
std::map<std::string, float> manualVolumeMap(const Arrangement& arrangement);
// The same with pans.
std::map<std::string, float> manualPanMap(const Arrangement& arrangement);

}  // namespace qarn::AggregateAutomationResolver
