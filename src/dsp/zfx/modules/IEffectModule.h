#pragma once
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "dsp/zfx/core/AudioBlock.h"
#include "dsp/zfx/modules/ModuleType.h"
#include "dsp/zfx/modules/ParamDescriptor.h"
#include "dsp/zfx/modules/ProcessContext.h"

namespace qarn::zfx::dsp {

// An effect the chain runs. The chain prepares it on the control side and then calls process,
// setParameter and setMix on the audio thread (setMix also from the control side); none of these
// may allocate, lock, log or throw. params, getParameter and outputLatencySamples are called on the
// control side, possibly while the audio thread processes, so stored values that both sides touch
// are relaxed atomics.
class IEffectModule {
public:
    virtual ~IEffectModule() = default;

    virtual ModuleType type() const = 0;
    virtual const char* typeName() const = 0;
    virtual const std::vector<ParamDescriptor>& params() const = 0;
    virtual void prepare(const ProcessContext& context) = 0;
    virtual void sampleRateChanged(double sampleRate);
    // Always in place when called by the chain: `in` and `out` are the same block.
    virtual void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock* sidechain) = 0;
    virtual int32_t outputLatencySamples() const;
    // The most latency the module can report at the prepared rate whatever its parameters; the
    // chain sizes the delay of a bypassed module's input by it. By default the present latency.
    virtual int32_t maxOutputLatencySamples() const { return outputLatencySamples(); }
    // An id the module does not list does nothing; values are clamped into the descriptor's range,
    // and a value that is not finite is ignored.
    virtual void setParameter(unsigned int id, float value) = 0;
    // 0 for an id the module does not list.
    virtual float getParameter(unsigned int id) const = 0;
    virtual void setMix(float mix);
    virtual float getMix() const;
    // Appends (key, getParameter(id)) for every descriptor in order.
    void dumpParams(std::vector<std::pair<std::string, float>>& out) const;

protected:
    const ProcessContext& context() const { return context_; }
    void storeContext(const ProcessContext& context) { context_ = context; }

private:
    std::atomic<float> mix_{1.0f};
    ProcessContext context_;
};

}  // namespace qarn::zfx::dsp
