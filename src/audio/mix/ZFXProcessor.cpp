/*
 * Turns a list of effect slots into an ordered plan and runs audio through it in place. The
 * constructor gathers neighbouring built-in slots into one engine chain, gives a hosted plug-in a
 * step of its own, and records how to reach each loaded slot by its list position. Control calls
 * look the position up among the hosted units first, then among the chain routes, and do nothing
 * when neither has it. Rendering reads only the plan, which stays fixed after construction; the
 * maps serve the control side.
 */
#include "audio/mix/ZFXProcessor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "foundation/Logger.h"
#include "model/mixer/EffectParamDef.h"
#include "platform/Numeric.h"
#include "plugins/ExternalHostUnit.h"

namespace qarn {

namespace {

constexpr const char* kTag = "[ZFXProcessor] ";

// A decimal parameter identifier: digits with an optional leading "+", within 32 bits.
std::optional<std::uint32_t> hostedParameterID(std::string_view key) {
    // std::from_chars takes no plus sign, so one is removed here: "+12" gives 12, while "+", "-1"
    // and "4294967296" give nothing.
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id, 10);
    // from_chars stops at the first non-digit without an error, so "12x" is caught only by
    // comparing the end.
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return id;
}

std::string slotDescription(const EffectSlot& slot) {
    if (const auto type = slot.builtinType()) return std::string(toString(*type));
    if (const ExternalEffectRef* ref = slot.externalRef()) return "ext:" + ref->fingerprint;
    return "retiredCustom";
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647.
std::int32_t int32Clamped(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

ZFXProcessor::ZFXProcessor(double sampleRate, std::int64_t maxBlockSize, const std::vector<EffectSlot>& effects,
                           std::shared_ptr<ExternalHostUnitFactory> hosts, const ZfxEngine& engine)
    : engine_(engine), hosts_(std::move(hosts)) {
    // An empty list leaves the plan empty, so process returns the audio untouched.
    if (effects.empty()) return;
    std::string description;
    for (const EffectSlot& slot : effects) {
        if (!description.empty()) description += " → ";
        description += slotDescription(slot);
    }
    Logger::debug(kTag + std::string("创建效果链: ") + description);

    const std::int32_t blockSize = int32Clamped(maxBlockSize);
    // The chain still collecting built-in modules. The destructor frees only chains stored in the
    // plan, so closeOpenChain must also run after the loop, for a list that ends in built-in
    // slots.
    zfx_chain* open = nullptr;
    std::int64_t builtinSegments = 0;
    const auto closeOpenChain = [&] {
        if (!open) return;
        plan_.push_back(PlanStep{open, -1, nullptr});
        ++builtinSegments;
        open = nullptr;
    };

    for (std::size_t position = 0; position < effects.size(); ++position) {
        const auto ui = static_cast<std::int64_t>(position);
        const EffectSlot& slot = effects[position];
        if (const auto type = slot.builtinType()) {
            // Created on demand, so a list of hosted slots alone makes no engine chain. When
            // creation fails the slot is skipped and the next built-in slot tries again.
            if (!open) open = engine_.create(sampleRate, blockSize, 2);
            if (!open) continue;
            const std::string name(toString(*type));
            const std::int32_t index = engine_.addModule(open, name.c_str());
            if (index < 0) {
                Logger::warn(kTag + std::string("zfx_chain_add_module 失败: type=") + name +
                             " idx=" + std::to_string(index));
                // With no route stored, later control calls for this position return early; the
                // chain stays open for the slots that follow.
                continue;
            }
            // Position and engine index are separate numbers: in a list of built-in, hosted,
            // built-in, position 2 lives in a second chain under the index that chain returned.
            chainRoutesByUI_[ui] = ChainRoute{open, index};
            routeTypeByUI_[ui] = *type;
            // A disabled slot is still added and routed, so setBypass can switch it on without a
            // new processor.
            if (!slot.isEnabled) engine_.setBypass(open, index, 1);
            const auto& uiOnly = EffectParamDef::uiOnlyKeys();
            for (const auto& [key, value] : slot.params) {
                // The mix has its own call below, fed from slot.mix, so a "mix" entry among the
                // parameters is passed over.
                if (key == "mix" || uiOnly.count(key)) continue;
                engine_.pushParam(open, index, key.c_str(), value);
            }
            engine_.setMix(open, index, slot.mix);
        } else if (const ExternalEffectRef* ref = slot.externalRef()) {
            // A hosted slot ends the run of built-in modules before it, whether or not it loads.
            closeOpenChain();
            addHostedSlot(ui, slot, *ref, sampleRate);
        } else {
            // A retired slot does not close the open chain, so built-in slots on both sides of it
            // share one.
            Logger::info(kTag + std::string("已退役效果槽位旁通: ui=") + std::to_string(ui));
        }
    }
    closeOpenChain();
    // Borrowed from the first step; a plan that opens with a hosted unit leaves chain_ null.
    if (!plan_.empty() && plan_.front().chain) chain_ = plan_.front().chain;
    if (hasExternalSegments_) {
        Logger::info(kTag + std::string("混合链段数=") + std::to_string(plan_.size()) + "（zfx 段 " +
                     std::to_string(builtinSegments) + "+外部段 " + std::to_string(auUnitsByUI_.size()) + "）");
    }
}

// Makes the unit and applies the slot's stored state before adding it to the plan. A failed load
// returns earlier, so the plan, the unit map and the latency sum stay as they were.
void ZFXProcessor::addHostedSlot(std::int64_t ui, const EffectSlot& slot, const ExternalEffectRef& ref,
                                 double sampleRate) {
    std::shared_ptr<ExternalHostUnit> unit;
    try {
        // A missing factory and a thrown std::exception end like a null unit: the slot is left
        // out.
        unit = hosts_ ? hosts_->makeUnit(ref, sampleRate, kHostedMaxFrames) : nullptr;
    } catch (const std::exception&) {
        unit = nullptr;
    }
    if (!unit) {
        Logger::warn(kTag + std::string("第三方效果槽位加载失败（旁通降级）: ui=") + std::to_string(ui) + " " +
                     ref.fingerprint);
        if (hosts_) {
            if (const auto entry = hosts_->blacklistEntry(ref.fingerprint))
                Logger::info(kTag + std::string("已隔离插件加载受阻: ") + entry->name + "（" + entry->reason + "）");
        }
        return;
    }
    // A value that is not a number would reach the plug-in as is: such values stay unsent.
    if (std::isfinite(slot.mix)) unit->setMix(slot.mix);
    if (!slot.isEnabled) unit->setBypassed(true);
    for (const auto& [key, value] : ref.params) {
        const auto id = hostedParameterID(key);
        if (id && std::isfinite(value)) unit->setParameter(*id, value);
    }
    // Read after mix, bypass and parameters are applied, and summed once, so a latency that
    // changes later is not picked up.
    const std::int64_t latency = unit->latencySamples();
    // Plan and map share the unit: process renders it through the plan, control calls find it
    // through the map.
    plan_.push_back(PlanStep{nullptr, ui, unit});
    auUnitsByUI_[ui] = unit;
    hasExternalSegments_ = true;
    externalLatencySamples_ += latency;
    Logger::info(kTag + std::string("外部段挂载[") + (ref.format == PluginFormat::vst3 ? "vst3" : "au") +
                 "]: ui=" + std::to_string(ui) + " " + ref.fingerprint + " latency=" + std::to_string(latency));
}

// Chains go back through the call table that made them, so that table must outlive the processor.
// Hosted units are released by their shared pointers.
ZFXProcessor::~ZFXProcessor() {
    chain_ = nullptr;
    for (PlanStep& step : plan_) {
        if (step.chain) engine_.destroy(step.chain);
    }
}

void ZFXProcessor::pushParam(std::int64_t moduleIndex, const std::string& key, float value) {
    if (const auto unit = auUnitsByUI_.find(moduleIndex); unit != auUnitsByUI_.end()) {
        const auto id = hostedParameterID(key);
        if (!id) {
            Logger::warn(kTag + std::string("AU 段参数键非数值 ID: ui=") + std::to_string(moduleIndex) + " " + key);
            return;
        }
        if (std::isfinite(value)) unit->second->setParameter(*id, value);
        return;
    }
    const auto route = chainRoutesByUI_.find(moduleIndex);
    // Retired, failed and out-of-range positions all end here.
    if (route == chainRoutesByUI_.end()) return;
    float v = value;
    std::optional<EffectParamDef> definition;
    if (const auto type = routeTypeByUI_.find(moduleIndex); type != routeTypeByUI_.end()) {
        for (EffectParamDef& candidate : EffectParamDef::defaults(type->second)) {
            if (candidate.key == key) {
                definition = std::move(candidate);
                break;
            }
        }
    }
    if (definition) {
        // These comparisons, unlike std::clamp, take a value that is not a number to the minimum.
        v = definition->minValue <= value ? value : definition->minValue;
        v = v < definition->maxValue ? v : definition->maxValue;
        // After the clamp a value is infinite only where the bound itself is: with a maximum of
        // 10, positive infinity has already become 10.
        if (std::isinf(v)) v = definition->defaultValue;
    } else {
        Logger::warn(kTag + std::string("pushParam 无参数定义（未 clamp）: ui=") + std::to_string(moduleIndex) + " " +
                     key);
    }
    Logger::debug(kTag + std::string("pushParam ui=") + std::to_string(moduleIndex) +
                  " chain=" + std::to_string(route->second.index) + " " + key + "=" + floatText(v));
    engine_.pushParam(route->second.chain, route->second.index, key.c_str(), v);
}

void ZFXProcessor::setMix(std::int64_t moduleIndex, float mix) {
    if (const auto unit = auUnitsByUI_.find(moduleIndex); unit != auUnitsByUI_.end()) {
        // A non-finite mix is dropped, and the unit keeps its previous setting.
        if (std::isfinite(mix)) unit->second->setMix(mix);
        return;
    }
    const auto route = chainRoutesByUI_.find(moduleIndex);
    if (route == chainRoutesByUI_.end()) return;
    Logger::debug(kTag + std::string("setMix ui=") + std::to_string(moduleIndex) +
                  " chain=" + std::to_string(route->second.index) + " mix=" + floatText(mix));
    engine_.setMix(route->second.chain, route->second.index, mix);
}

void ZFXProcessor::setBypass(std::int64_t moduleIndex, bool bypassed) {
    if (const auto unit = auUnitsByUI_.find(moduleIndex); unit != auUnitsByUI_.end()) {
        unit->second->setBypassed(bypassed);
        return;
    }
    const auto route = chainRoutesByUI_.find(moduleIndex);
    if (route == chainRoutesByUI_.end()) return;
    Logger::debug(kTag + std::string("setBypass ui=") + std::to_string(moduleIndex) +
                  " chain=" + std::to_string(route->second.index) + " " + (bypassed ? "true" : "false"));
    engine_.setBypass(route->second.chain, route->second.index, bypassed ? 1 : 0);
}

// Each step works on the output of the one before, in slot order. A hosted unit gets the whole
// block in one call, so count must stay within kHostedMaxFrames; chains are fed in slices.
void ZFXProcessor::process(float* left, float* right, std::int64_t count) const noexcept {
    for (const PlanStep& step : plan_) {
        if (step.unit) {
            step.unit->render(left, right, count);
        } else {
            engine_.processInSlices(step.chain, left, right, count);
        }
    }
}

}  // namespace qarn
