#pragma once
// The effect processors of one offline render, separate from live playback's, and the request's
// effect automation resolved once to slot positions and parameter definitions, so the control
// thread never searches by identifier or key while it renders.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/mix/ZFXProcessor.h"
#include "audio/mix/ZfxEngine.h"
#include "model/mixer/AutomationLane.h"
#include "model/mixer/AutomationPoint.h"
#include "model/mixer/EffectParamDef.h"
#include "model/mixer/EffectSlot.h"
#include "plugins/ExternalHostUnitFactory.h"

namespace qarn {

struct MixdownRequest;

namespace MixdownRenderer {

// Every processor is built for slices of at most this many frames.
inline constexpr std::int64_t effectMaxBlockSize = 512;

struct EffectParamLane {
    std::int64_t slotIdx = 0;  // position in the owner's whole slot list, also the module index
    std::string key;
    std::vector<AutomationPoint> points;  // as stored in the lane
    EffectParamDef def;
    bool operator==(const EffectParamLane&) const = default;
};

struct EffectMixLane {
    std::int64_t slotIdx = 0;
    std::vector<AutomationPoint> points;
    bool operator==(const EffectMixLane&) const = default;
};

// By owner key: a track key, or "__master__" for the master chain.
using EffectParamLanes = std::map<std::string, std::vector<EffectParamLane>>;
using EffectMixLanes = std::map<std::string, std::vector<EffectMixLane>>;

struct EffectLanes {
    EffectParamLanes paramLanes;
    EffectMixLanes mixLanes;
    bool operator==(const EffectLanes&) const = default;
};

// Lives for one render and is never shared with live playback. The processors are built and
// controlled on threads that never process a chain; the render thread must not drop the last
// reference to one.
struct PreparedEffects {
    // Keys of `trackEffects`, and the identifiers of audio and vocal-synthesis tracks; only chains
    // with an enabled slot.
    std::map<std::string, std::shared_ptr<ZFXProcessor>> trackProcessors;
    std::shared_ptr<ZFXProcessor> master;
    std::map<std::string, std::shared_ptr<ZFXProcessor>> busProcessors;
    EffectParamLanes effectParamLanes;
    EffectMixLanes effectMixLanes;
};

// Builds one processor per track, bus and master chain that has an enabled slot, from its whole
// slot list, at the request's rate. Chains of built-in effects are built one after another on the
// calling thread; with two or more chains holding a plug-in slot (enabled or not) those are built
// concurrently on the shared worker pool, which never processes a chain, with the calling thread
// helping. Returns once every processor exists. Never called on a thread that has processed a
// chain: the effect engine refuses such a thread's control calls.
PreparedEffects makeProcessors(const MixdownRequest& request,
                               std::shared_ptr<ExternalHostUnitFactory> hosts = ExternalHostUnitFactory::shared(),
                               const ZfxEngine& engine = ZfxEngine::real());

// The effect lanes of `automation` against the slot lists they address: "__master__" against
// `masterEffects`, any other owner against its `trackEffects` entry when that holds slots, else
// its `busEffects` entry (keyed by the bus identifier's string), so a bus effect's lanes reach the
// bus chain. Muted lanes, volume and pan lanes, lanes of owners without slots and lanes naming a
// missing slot or an unknown parameter are left out.
EffectLanes preprocessEffectAutomation(const std::map<std::string, std::vector<AutomationLane>>& automation,
                                       const std::map<std::string, std::vector<EffectSlot>>& trackEffects,
                                       const std::vector<EffectSlot>& masterEffects,
                                       const std::map<std::string, std::vector<EffectSlot>>& busEffects = {});

// A lane's value at a tick: the end points' values outside them, a `step` point's value up to the
// next point, the line from a `linear` one. Clamped to 0…1; nothing for an empty lane or a value
// that is not a number.
std::optional<float> effectLaneValue(std::span<const AutomationPoint> points, std::uint32_t tick);

// A lane value on a parameter's range, linearly whatever the definition's scale.
float mappedParamValue(const EffectParamDef& def, float laneValue);

}  // namespace MixdownRenderer

}  // namespace qarn
