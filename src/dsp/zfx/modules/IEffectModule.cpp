/*
 * Supplies what a module inherits unless it overrides it: no reaction to a rate change, no
 * latency, and a mix held in a relaxed atomic without clamping.
 */
#include "dsp/zfx/modules/IEffectModule.h"

namespace qarn::zfx::dsp {

void IEffectModule::sampleRateChanged(double) {}

int32_t IEffectModule::outputLatencySamples() const { return 0; }

void IEffectModule::setMix(float mix) { mix_.store(mix, std::memory_order_relaxed); }

float IEffectModule::getMix() const { return mix_.load(std::memory_order_relaxed); }

void IEffectModule::dumpParams(std::vector<std::pair<std::string, float>>& out) const {
    for (const ParamDescriptor& descriptor : params()) out.emplace_back(descriptor.key, getParameter(descriptor.id));
}

}  // namespace qarn::zfx::dsp
