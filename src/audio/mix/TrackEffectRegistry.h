#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/mix/SpectrumAnalyzer.h"
#include "audio/mix/ZFXProcessor.h"
#include "model/mixer/EffectSlot.h"

namespace qarn {

// The live playback engine's effect processors and spectrum analysers, by track key. Main thread
// only: the render thread reaches processors and analysers through the sound sources' holders,
// never through the registry.
class TrackEffectRegistry {
public:
    static constexpr std::int64_t kMaxBlockSize = 512;

    struct Replacement {
        zfx_chain* newChain = nullptr;
        std::shared_ptr<ZFXProcessor> newProcessor;
        // The processor taken out, which the render thread may still be using: the caller releases
        // it only after the render thread has left it.
        std::shared_ptr<ZFXProcessor> retired;
    };

    explicit TrackEffectRegistry(std::shared_ptr<ExternalHostUnitFactory> hosts = ExternalHostUnitFactory::shared());

    // A new processor for the track when at least one slot is enabled; otherwise nothing, and the
    // track's processor, if any, stays.
    std::shared_ptr<ZFXProcessor> createProcessor(const std::string& trackID, double sampleRate,
                                                  const std::vector<EffectSlot>& effects);
    // Hot swap: always takes the track's processor out; builds a new one when a slot is enabled.
    Replacement replaceProcessorChain(const std::string& trackID, double sampleRate,
                                      const std::vector<EffectSlot>& effects);
    std::shared_ptr<ZFXProcessor> processor(const std::string& trackID) const;
    // Forgets the track's processor, or every one (the sources that use them keep them alive).
    void removeProcessor(const std::string& trackID) { processors_.erase(trackID); }
    void clearProcessors() { processors_.clear(); }
    void setBypass(const std::string& trackID, std::int64_t moduleIndex, bool bypassed);
    void setMix(const std::string& trackID, std::int64_t moduleIndex, float mix);
    // The track's analyser's current spectrum, activating the analyser on first use; empty without
    // an analyser.
    std::vector<float> getSpectrum(const std::string& trackID, double sampleRate);

    // Written by the playback engine: the analyser it attached to each track's sound source, and
    // the slots of tracks whose sound source does not exist yet.
    std::map<std::string, std::shared_ptr<SpectrumAnalyzer>> analyzers;
    std::map<std::string, std::vector<EffectSlot>> pendingEffects;

private:
    std::shared_ptr<ZFXProcessor> build(double sampleRate, const std::vector<EffectSlot>& effects) const;

    std::shared_ptr<ExternalHostUnitFactory> hosts_;
    std::map<std::string, std::shared_ptr<ZFXProcessor>> processors_;
};

}  // namespace qarn
