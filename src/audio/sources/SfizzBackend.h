#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/mix/GlideRegionTable.h"
#include "audio/sources/SamplerBackend.h"
#include "audio/sources/SfizzInstanceCache.h"
#include "audio/sources/SfizzRenderPipeline.h"
#include "audio/sources/SoundLoadInjection.h"
#include "model/catalogue/Sound.h"

namespace qarn {

// The sound source of tracks that play an SFZ instrument, and of the live monitor. It loads the
// track's sound through its instance cache, falling back to the General MIDI substitute and then to
// built-in oscillators, publishes the loaded instance to its render pipeline and queues events on
// it. Dropped parts (the pipeline, the cache, replaced instances) go to the retire queue, so nothing
// the render thread may hold is freed under it.
class SfizzBackend final : public SamplerBackend {
public:
    struct Options {
        double sampleRate = 48000;
        float gain = 1.0f;
        zfx_chain* effectChain = nullptr;
        std::shared_ptr<SpectrumAnalyzer> analyzer;
        int numVoices = 64;
        std::size_t instanceCacheCapacity = 32;
        std::shared_ptr<const ZFXProcessor> chainOwner;
        std::optional<std::int64_t> bendRangeSemitones;
        SoundLoadInjection soundLoadInjection;
        RetireQueue* retireQueue = nullptr;  // nullptr: the shared one
        EventLoop* reportLoop = nullptr;     // where the diagnostics report runs; nullptr: none
    };

    explicit SfizzBackend(Options options);
    ~SfizzBackend() override;

    LoadResult loadSound(const Sound& sound, const URLResolver& urlResolver) override;
    using SamplerBackend::cc;
    using SamplerBackend::noteOff;
    using SamplerBackend::pitchBend;
    void noteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::uint32_t delay) override;
    void noteOff(std::uint8_t channel, std::uint8_t note, std::uint32_t delay) override;
    void cc(std::uint8_t channel, std::uint8_t controller, std::uint8_t value, std::uint32_t delay) override;
    void pitchBend(std::uint8_t channel, std::uint16_t value, std::uint32_t delay) override;
    void setPan(float pan) override;
    // Sustain up, controllers reset, then all notes off, at the start of the next block.
    void allNotesOff() override;
    void setEffectChain(zfx_chain* chain) override;
    void setEffectChain(zfx_chain* chain, std::shared_ptr<const ZFXProcessor> owner) override;
    void setAnalyzer(std::shared_ptr<SpectrumAnalyzer> analyzer) override;
    void setGain(float gain) override;
    std::string debugLabel() const override;
    void setDebugLabel(std::string label) override;
    void renderQuantum(float* left, float* right, std::int64_t frames) override;

    GlideRegionTable glideRegionTableForDiagnostics() const;
    bool hasLoadedSoundForDiagnostics() const;
    std::optional<Sound> currentSound() const;
    std::shared_ptr<SfizzSynth> publishedSynth() const { return pipeline_->published(); }

    double sampleRate() const { return sampleRate_; }
    int configuredVoiceLimit() const { return configuredVoiceLimit_; }
    std::int64_t realAssetLayerCount() const { return realAssetLayerCount_; }
    float gain() const { return gain_; }
    std::optional<std::int64_t> bendRangeSemitonesForLoad() const { return bendRangeSemitonesForLoad_; }
    const SoundLoadInjection& soundLoadInjectionForLoad() const { return soundLoadInjectionForLoad_; }
    // Created with a bend range, an envelope or reverse: such a back-end is never parked for reuse.
    bool hasLoadCustomisation() const;
    SfizzInstanceCache& cache() { return *cache_; }
    SfizzRenderPipeline& pipeline() { return *pipeline_; }

private:
    struct SoundState {
        std::optional<Sound> currentSound;
        std::shared_ptr<SfizzSynth> synth;
    };

    void publish(std::shared_ptr<SfizzSynth> synth);
    void enqueue(PendingEvent event, std::uint32_t delay);

    RetireQueue& retireQueue_;
    const double sampleRate_;
    const int configuredVoiceLimit_;
    const std::optional<std::int64_t> bendRangeSemitonesForLoad_;
    const SoundLoadInjection soundLoadInjectionForLoad_;
    std::shared_ptr<SfizzInstanceCache> cache_;
    std::shared_ptr<SfizzRenderPipeline> pipeline_;
    // Written on the engine thread; diagnostics read it from others.
    mutable std::mutex soundLock_;
    SoundState soundState_;
    float gain_ = 1.0f;
    std::int64_t realAssetLayerCount_ = 0;
};

}  // namespace qarn
