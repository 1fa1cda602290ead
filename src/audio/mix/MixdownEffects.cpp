/*
 * Turns a request's effect slots into ready processors and its effect automation into lanes
 * addressed by slot position. makeProcessors splits the track chains into a plug-in and a built-in
 * group, builds both, adds the master and bus chains, then has preprocessEffectAutomation resolve
 * the lanes. For a given tick, effectLaneValue samples such a lane and mappedParamValue puts the
 * result on the parameter's range. Positions in the lanes count disabled slots too, so processors
 * and lanes must both come from the same unfiltered slot lists.
 */
#include "audio/mix/MixdownEffects.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <variant>

#include "audio/mix/MixdownRequest.h"
#include "edit/EffectParamDefs.h"
#include "model/document/AppConstants.h"
#include "model/mixer/AutomationSampler.h"
#include "platform/ConcurrentBuild.h"

namespace qarn {

namespace mixdown_effects_detail {

// The slot list is borrowed from the request, so a candidate is valid only while the request is
// alive and unchanged.
struct Candidate {
    std::string key;
    const std::vector<EffectSlot>* slots = nullptr;
};

bool hasEnabledSlot(const std::vector<EffectSlot>& slots) {
    return std::any_of(slots.begin(), slots.end(), [](const EffectSlot& slot) { return slot.isEnabled; });
}

// A disabled plug-in slot counts too, because the processor is given the whole list and not just
// the enabled slots.
bool holdsPlugin(const std::vector<EffectSlot>& slots) {
    return std::any_of(slots.begin(), slots.end(), [](const EffectSlot& slot) { return slot.isExternal(); });
}

// Finds the first slot with the identifier. `index` is written only on a hit, so a caller must
// test the returned pointer before using it.
const EffectSlot* slotWithID(const std::vector<EffectSlot>& slots, const UUID& id, std::int64_t& index) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].id == id) {
            index = static_cast<std::int64_t>(i);
            return &slots[i];
        }
    }
    return nullptr;
}

}  // namespace mixdown_effects_detail

MixdownRenderer::PreparedEffects MixdownRenderer::makeProcessors(const MixdownRequest& request,
                                                                 std::shared_ptr<ExternalHostUnitFactory> hosts,
                                                                 const ZfxEngine& engine) {
    using namespace mixdown_effects_detail;
    // Called from several threads at once for the plug-in group, so it must only read what it
    // captures.
    const auto build = [&](const std::vector<EffectSlot>& slots) {
        return std::make_shared<ZFXProcessor>(request.sampleRate, effectMaxBlockSize, slots, hosts, engine);
    };

    std::vector<Candidate> plugins;
    std::vector<Candidate> builtins;
    const auto consider = [&](std::string key, const std::vector<EffectSlot>& slots) {
        // A chain without an enabled slot gets no processor, so a later lookup of its key finds
        // nothing.
        if (!hasEnabledSlot(slots)) return;
        (holdsPlugin(slots) ? plugins : builtins).push_back({std::move(key), &slots});
    };
    for (const auto& [key, slots] : request.trackEffects) consider(key, slots);
    for (const auto& item : request.audioTracks) consider(item.id.string(), item.effects);
    for (const auto& track : request.vocalSynthTracks) consider(track.id.string(), track.effects);

    PreparedEffects prepared;
    // A single plug-in chain has nothing to be built beside, so it is built right here.
    if (plugins.size() == 1) {
        prepared.trackProcessors.insert_or_assign(plugins[0].key, build(*plugins[0].slots));
    } else if (plugins.size() > 1) {
        // The plug-in group is built by the shared pool's threads and this one together; the map
        // is filled afterwards in candidate order, so a repeated key ends the same way whichever
        // build finished first.
        auto built = buildConcurrently<std::shared_ptr<ZFXProcessor>>(
            plugins.size(), [&](std::size_t index) { return build(*plugins[index].slots); });
        for (std::size_t i = 0; i < plugins.size(); ++i)
            prepared.trackProcessors.insert_or_assign(plugins[i].key, std::move(built[i]));
    }
    // Inserted after the plug-in group, so a key present in both groups ends with its built-in
    // chain.
    for (const auto& candidate : builtins)
        prepared.trackProcessors.insert_or_assign(candidate.key, build(*candidate.slots));

    if (hasEnabledSlot(request.masterEffects)) prepared.master = build(request.masterEffects);
    for (const auto& bus : request.buses) {
        if (hasEnabledSlot(bus.effects)) prepared.busProcessors.insert_or_assign(bus.id.string(), build(bus.effects));
    }

    // Keyed by the identifier's string, the form in which the automation map names its owners.
    std::map<std::string, std::vector<EffectSlot>> busEffects;
    for (const auto& bus : request.buses) busEffects.insert_or_assign(bus.id.string(), bus.effects);
    EffectLanes lanes = preprocessEffectAutomation(request.automation, request.trackEffects, request.masterEffects,
                                                   busEffects);
    prepared.effectParamLanes = std::move(lanes.paramLanes);
    prepared.effectMixLanes = std::move(lanes.mixLanes);
    return prepared;
}

MixdownRenderer::EffectLanes MixdownRenderer::preprocessEffectAutomation(
    const std::map<std::string, std::vector<AutomationLane>>& automation,
    const std::map<std::string, std::vector<EffectSlot>>& trackEffects, const std::vector<EffectSlot>& masterEffects,
    const std::map<std::string, std::vector<EffectSlot>>& busEffects) {
    using namespace mixdown_effects_detail;
    EffectLanes out;
    for (const auto& [owner, lanes] : automation) {
        const std::vector<EffectSlot>* slots = nullptr;
        if (owner == AppConstants::masterTrackID) {
            slots = &masterEffects;
        } else if (const auto found = trackEffects.find(owner); found != trackEffects.end() && !found->second.empty()) {
            slots = &found->second;
        } else if (const auto bus = busEffects.find(owner); bus != busEffects.end()) {
            slots = &bus->second;
        }
        if (!slots || slots->empty()) continue;
        for (const auto& lane : lanes) {
            if (lane.isMuted) continue;
            std::int64_t index = 0;
            // Volume and pan targets match neither branch below and so drop out.
            if (const auto* param = std::get_if<AutomationTarget::EffectParam>(&lane.target.value)) {
                const EffectSlot* slot = slotWithID(*slots, param->slotID, index);
                if (!slot) continue;
                std::optional<EffectParamDef> def = EffectParamDefs::def(*slot, param->key);
                if (!def) continue;
                out.paramLanes[owner].push_back({index, param->key, lane.points, std::move(*def)});
            } else if (const auto* mix = std::get_if<AutomationTarget::EffectMix>(&lane.target.value)) {
                // The search in the condition sets `index` before the lane is stored with it.
                if (slotWithID(*slots, mix->slotID, index)) out.mixLanes[owner].push_back({index, lane.points});
            }
        }
    }
    return out;
}

std::optional<float> MixdownRenderer::effectLaneValue(std::span<const AutomationPoint> points, std::uint32_t tick) {
    const std::optional<float> value = AutomationSampler::sample(points, tick, true);
    // Tested before the clamp, which would let a NaN through and turn an infinity into an ordinary
    // 0 or 1.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return std::clamp(*value, 0.0f, 1.0f);
}

float MixdownRenderer::mappedParamValue(const EffectParamDef& def, float laneValue) {
    const float v = std::clamp(laneValue, 0.0f, 1.0f);
    // On a range of 20 to 220, a lane value of 0.25 gives 20 + 0.25 * 200 = 70, and 1.5 is first
    // clamped to 1 and gives 220.
    return def.minValue + v * (def.maxValue - def.minValue);
}

}  // namespace qarn
