/*
 * Splits a stereo pair into mid and side, scales the side and adds them back together.
 * setParameter moves the smoother's target, and process advances the smoother through
 * zfxApplySmoothed, so a new width fades in across samples. A second, atomic copy of the width
 * exists for getParameter, which therefore never touches the smoother.
 */
#include "dsp/zfx/modules/StereoWidenModule.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/zfx/modules/SmoothedApply.h"
#include "dsp/zfx/primitives/FloatLanes.h"

namespace qarn::zfx::dsp {

const std::vector<ParamDescriptor>& StereoWidenModule::params() const {
    static const std::vector<ParamDescriptor> descriptors{{1, "width", "Width", "", 0, 2, 1, {}, {}}};
    return descriptors;
}

void StereoWidenModule::prepare(const ProcessContext& context) {
    storeContext(context);
    width_.setup(static_cast<float>(context.sampleRate), 0.02f);
    // Preparing discards an earlier width: the smoother and the stored copy both return to 1,
    // which leaves the signal unchanged.
    width_.reset(1.0f);
    storedWidth_.store(1.0f, std::memory_order_relaxed);
}

void StereoWidenModule::sampleRateChanged(double sampleRate) {
    // Ends a running glide at its target, so unlike prepare this keeps the chosen width.
    width_.current = width_.target;
    width_.setup(static_cast<float>(sampleRate), 0.02f);
}

void StereoWidenModule::setParameter(unsigned int id, float value) {
    // The finite check has to come first, because std::clamp passes a NaN through.
    if (id != 1 || !std::isfinite(value)) return;
    width_.target = std::clamp(value, 0.0f, 2.0f);
    storedWidth_.store(width_.target, std::memory_order_relaxed);
}

float StereoWidenModule::getParameter(unsigned int id) const {
    return id == 1 ? storedWidth_.load(std::memory_order_relaxed) : 0.0f;
}

void StereoWidenModule::process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock*) {
    const int32_t count = std::min(in.numSamples, out.numSamples);
    if (in.numChannels < 2 || out.numChannels < 2) {
        // One channel has no side signal, so it is copied unless both blocks share the buffer. The
        // count test keeps a negative count from becoming a huge size_t.
        if (in.numChannels >= 1 && out.numChannels >= 1 && in.channels[0] != out.channels[0] && count > 0) {
            std::memmove(out.channels[0], in.channels[0], static_cast<std::size_t>(count) * sizeof(float));
        }
        return;
    }
    const float* left = in.channels[0];
    const float* right = in.channels[1];
    float* outLeft = out.channels[0];
    float* outRight = out.channels[1];
    const bool inPlace = left == outLeft && right == outRight;
    zfxApplySmoothed(width_, count, [&](int32_t from, int32_t to, float width) {
        if (inPlace) {
            int32_t i = from;
            // While the width moves, each call covers one sample and falls through to the scalar
            // loop.
            for (; i + 4 <= to; i += 4) {
                const FloatLanes l = loadLanes(outLeft + i), r = loadLanes(outRight + i);
                const FloatLanes mid = (l + r) * 0.5f;
                const FloatLanes side = (l - r) * 0.5f;
                // With left 1 and right 0, mid and side are both 0.5: width 0 gives 0.5 and 0.5,
                // width 2 gives 1.5 and -0.5.
                storeLanes(outLeft + i, mid + width * side);
                storeLanes(outRight + i, mid - width * side);
            }
            for (; i < to; ++i) {
                const float mid = (outLeft[i] + outRight[i]) * 0.5f;
                const float side = (outLeft[i] - outRight[i]) * 0.5f;
                outLeft[i] = mid + width * side;
                outRight[i] = mid - width * side;
            }
            return;
        }
        for (int32_t i = from; i < to; ++i) {
            const float mid = (left[i] + right[i]) * 0.5f;
            const float side = (left[i] - right[i]) * 0.5f;
            outLeft[i] = mid + width * side;
            outRight[i] = mid - width * side;
        }
    });
}

}  // namespace qarn::zfx::dsp
