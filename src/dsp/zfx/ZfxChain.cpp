/*
 * Forwards a flat C interface to EffectChain: a handle is an EffectChain pointer under an opaque
 * type, so a call casts it back, screens out null and negative arguments and passes the rest on.
 * The type conversions happen here, so a slot becomes unsigned only after its sign is checked.
 * Creating, adding, bypassing and queuing can allocate, so those wrappers catch everything before
 * an exception could reach a C caller.
 */
#include "dsp/zfx/ZfxChain.h"

#include <new>

#include "dsp/zfx/EffectChain.h"
#include "dsp/zfx/core/AudioThreadGuard.h"
#include "dsp/zfx/modules/ModuleFactory.h"

namespace {

using qarn::zfx::dsp::EffectChain;

EffectChain* zfxChainOf(zfx_chain* chain) { return reinterpret_cast<EffectChain*>(chain); }

}  // namespace

extern "C" {

zfx_chain* zfx_chain_create(double sampleRate, int32_t maxBlockSize, int32_t numChannels) {
    try {
        auto chain = std::make_unique<EffectChain>();
        chain->prepare(sampleRate, maxBlockSize, numChannels);
        // The caller owns the chain from here and gives it back through zfx_chain_destroy. If
        // prepare throws instead, the unique_ptr has already freed the chain when the handler
        // returns null.
        return reinterpret_cast<zfx_chain*>(chain.release());
    } catch (...) {
        return nullptr;
    }
}

void zfx_chain_destroy(zfx_chain* chain) { delete zfxChainOf(chain); }

int32_t zfx_chain_add_module(zfx_chain* chain, const char* typeName) {
    if (!chain || !typeName) return -1;
    // On an audio thread the chain refuses and reports before any module is built.
    if (qarn::zfx::core::AudioThreadGuard::audioThreadRegistered()) return zfxChainOf(chain)->addModule(nullptr);
    try {
        auto module = qarn::zfx::dsp::createModule(typeName);
        if (!module) return -1;
        return zfxChainOf(chain)->addModule(std::move(module));
    } catch (...) {
        return -1;
    }
}

void zfx_chain_set_bypass(zfx_chain* chain, int32_t slot, int32_t bypassed) {
    if (!chain || slot < 0) return;
    try {
        // A slot of -1 would wrap to a huge index in this cast, hence the sign check above it.
        zfxChainOf(chain)->setBypass(static_cast<unsigned long>(slot), bypassed != 0);
    } catch (...) {
        // Publishing could not allocate its snapshot; the flag takes effect with the next publish.
    }
}

void zfx_chain_set_mix(zfx_chain* chain, int32_t slot, float mix) {
    if (!chain || slot < 0) return;
    zfxChainOf(chain)->setMix(static_cast<unsigned long>(slot), mix);
}

int32_t zfx_chain_latency(zfx_chain* chain) { return chain ? zfxChainOf(chain)->outputLatencySamples() : 0; }

void zfx_chain_push_param(zfx_chain* chain, int32_t slot, const char* key, float value) {
    if (!chain || slot < 0 || !key) return;
    try {
        zfxChainOf(chain)->pushParam(static_cast<unsigned long>(slot), key, value);
    } catch (...) {
        // Only the first look at a module's parameter list allocates; without memory the change is dropped.
    }
}

void zfx_chain_process(zfx_chain* chain, float* left, float* right, int32_t frames) {
    if (!chain || !left || !right || frames < 1) return;
    float* channels[2] = {left, right};
    // Both views hold the same two channel pointers, which is what makes the processing in place.
    // The pointer array lives on this stack frame, so the views are valid only during the call.
    const qarn::zfx::core::AudioBlock block{channels, 2, frames};
    qarn::zfx::core::AudioBlock out = block;
    zfxChainOf(chain)->process(block, out, nullptr);
}
}
