/*
 * Multiplies every channel the two blocks share by one smoothed gain. setParameter converts
 * decibels to a linear factor and keeps it twice, as the smoother's target for process and as an
 * atomic that getParameter can read from the control side.
 */
#include "dsp/zfx/modules/GainModule.h"

#include <algorithm>
#include <cmath>

#include "dsp/zfx/modules/SmoothedApply.h"
#include "dsp/zfx/primitives/Decibels.h"
#include "dsp/zfx/primitives/FloatLanes.h"

namespace qarn::zfx::dsp {

const std::vector<ParamDescriptor>& GainModule::params() const {
    static const std::vector<ParamDescriptor> descriptors{{1, "gain_db", "Gain", "dB", -60, 24, 0, {}, {}}};
    return descriptors;
}

void GainModule::prepare(const ProcessContext& context) {
    storeContext(context);
    gain_.setup(static_cast<float>(context.sampleRate), 0.02f);
    // Each prepare starts again at a factor of 1, so getParameter reads 0 dB until the next
    // setParameter.
    gain_.reset(1.0f);
    targetGain_.store(1.0f, std::memory_order_relaxed);
}

void GainModule::setParameter(unsigned int id, float value) {
    if (id != 1 || !std::isfinite(value)) return;
    gain_.target = dbToGain(std::clamp(value, -60.0f, 24.0f));
    targetGain_.store(gain_.target, std::memory_order_relaxed);
}

float GainModule::getParameter(unsigned int id) const {
    // Gives the clamped target, not the gain the smoother has reached: after setting 30 it reads
    // about 24.
    return id == 1 ? gainToDb(targetGain_.load(std::memory_order_relaxed)) : 0.0f;
}

void GainModule::process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock*) {
    const int32_t channels = std::min(in.numChannels, out.numChannels);
    const int32_t count = std::min(in.numSamples, out.numSamples);
    zfxApplySmoothed(gain_, count, [&](int32_t from, int32_t to, float gain) {
        for (int32_t c = 0; c < channels; ++c) {
            const float* source = in.channels[c];
            float* target = out.channels[c];
            // In place, as in a chain.
            if (source == target) {
                // Four samples at a time, then the rest: from 0 to 10, lanes take 0 to 7 and the
                // scalar loop 8 and 9.
                int32_t i = from;
                for (; i + 4 <= to; i += 4) storeLanes(target + i, loadLanes(target + i) * gain);
                for (; i < to; ++i) target[i] *= gain;
            } else {
                for (int32_t i = from; i < to; ++i) target[i] = source[i] * gain;
            }
        }
    });
}

}  // namespace qarn::zfx::dsp
