#pragma once
#include <cstdint>

#include "dsp/zfx/ZfxChain.h"

namespace qarn {

// The effect-chain engine's flat calls as the mix code makes them. `real()` calls the engine; a
// test may pass a table that watches the calls on their way to it.
struct ZfxEngine {
    // Every chain is prepared for slices of this many frames.
    static constexpr std::int64_t kSliceFrames = 512;

    zfx_chain* (*create)(double sampleRate, std::int32_t maxBlockSize, std::int32_t channels);
    void (*destroy)(zfx_chain* chain);
    std::int32_t (*addModule)(zfx_chain* chain, const char* typeName);
    void (*setBypass)(zfx_chain* chain, std::int32_t slot, std::int32_t bypassed);
    void (*setMix)(zfx_chain* chain, std::int32_t slot, float mix);
    void (*pushParam)(zfx_chain* chain, std::int32_t slot, const char* key, float value);
    void (*process)(zfx_chain* chain, float* left, float* right, std::int32_t frames);

    static const ZfxEngine& real();

    // Runs `chain` over `count` frames in consecutive slices of at most kSliceFrames; nothing for
    // a null chain or fewer than 1 frame. Real-time safe.
    void processInSlices(zfx_chain* chain, float* left, float* right, std::int64_t count) const noexcept {
        if (!chain) return;
        for (std::int64_t offset = 0; offset < count; offset += kSliceFrames) {
            const std::int64_t n = count - offset < kSliceFrames ? count - offset : kSliceFrames;
            process(chain, left + offset, right + offset, static_cast<std::int32_t>(n));
        }
    }
};

}  // namespace qarn
