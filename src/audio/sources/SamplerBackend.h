#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dsp/zfx/ZfxChain.h"

namespace qarn {

class SpectrumAnalyzer;
class ZFXProcessor;
struct Sound;
struct SoundAssetRef;

// One track's sound source: the SFZ sampler, the audio-clip player or a plug-in instrument. The
// engine thread (the main thread for live playback, a mixdown task offline) loads it and gives it
// its chain, analyser, pan and gain; events arrive from any thread, each with its delay in frames
// into the next rendered block, and apply at that block; `renderQuantum` runs on the render thread.
class SamplerBackend {
public:
    // Where a sound's instrument file lives, or nothing when it is missing.
    using URLResolver = std::function<std::optional<std::filesystem::path>(const SoundAssetRef&)>;

    struct LoadResult {
        // Sound layers that now have a loaded instrument.
        std::int64_t loadedLayers = 0;
        // Layers whose own assets were missing and were replaced by a fallback.
        std::int64_t missing = 0;
        bool operator==(const LoadResult&) const = default;
    };

    virtual ~SamplerBackend() = default;

    // Engine thread, before playback. Sources that load no SFZ sound answer (0, 0).
    virtual LoadResult loadSound(const Sound& sound, const URLResolver& urlResolver) = 0;
    virtual void noteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::uint32_t delay) = 0;
    virtual void noteOff(std::uint8_t channel, std::uint8_t note, std::uint32_t delay) = 0;
    virtual void cc(std::uint8_t channel, std::uint8_t controller, std::uint8_t value, std::uint32_t delay) = 0;
    // 0 … 16383, 8192 the centre.
    virtual void pitchBend(std::uint8_t channel, std::uint16_t value, std::uint32_t delay) = 0;
    // 0 hard left, 0.5 centre, 1 hard right.
    virtual void setPan(float pan) = 0;
    virtual void allNotesOff() = 0;
    // The caller keeps the chain alive while it may be rendered.
    virtual void setEffectChain(zfx_chain* chain) = 0;
    // The owner keeps the chain alive, and runs whole blocks itself once it hosts plug-ins.
    virtual void setEffectChain(zfx_chain* chain, std::shared_ptr<const ZFXProcessor> owner) = 0;
    virtual void setAnalyzer(std::shared_ptr<SpectrumAnalyzer> analyzer) = 0;
    // Linear.
    virtual void setGain(float gain) = 0;
    virtual std::string debugLabel() const = 0;
    virtual void setDebugLabel(std::string label) = 0;
    // Render thread: the next block into two channel buffers of `frames` frames.
    virtual void renderQuantum(float* left, float* right, std::int64_t frames) = 0;

    // The short forms send at the start of the next block (an implementation that overrides the full
    // forms brings these in with `using SamplerBackend::noteOff;` and so on).
    void noteOff(std::uint8_t channel, std::uint8_t note) { noteOff(channel, note, 0); }
    void cc(std::uint8_t channel, std::uint8_t controller, std::uint8_t value) { cc(channel, controller, value, 0); }
    void pitchBend(std::uint8_t channel, std::uint16_t value) { pitchBend(channel, value, 0); }
};

}  // namespace qarn
