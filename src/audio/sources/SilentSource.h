#pragma once
// A source that loads nothing, ignores every event and renders silence: the stand-in of a track
// that can never sound in a render, and the quiet base of the mixer's test sources.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/sources/SamplerBackend.h"

namespace qarn {

class SilentSource : public SamplerBackend {
public:
    LoadResult loadSound(const Sound&, const URLResolver&) override { return {}; }
    using SamplerBackend::cc;
    using SamplerBackend::noteOff;
    using SamplerBackend::pitchBend;
    void noteOn(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void noteOff(std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void cc(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void pitchBend(std::uint8_t, std::uint16_t, std::uint32_t) override {}
    void setPan(float) override {}
    void allNotesOff() override {}
    void setEffectChain(zfx_chain*) override {}
    void setEffectChain(zfx_chain*, std::shared_ptr<const ZFXProcessor>) override {}
    void setAnalyzer(std::shared_ptr<SpectrumAnalyzer>) override {}
    void setGain(float) override {}
    std::string debugLabel() const override { return {}; }
    void setDebugLabel(std::string) override {}
    void renderQuantum(float* left, float* right, std::int64_t frames) override {
        if (frames <= 0) return;
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
    }
};

}  // namespace qarn
