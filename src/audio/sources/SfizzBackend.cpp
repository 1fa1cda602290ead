/*
 * Turns a track's sound into a playing SFZ instance and passes events and mix settings on to it. A
 * load goes through the instance cache, tries up to three sources in turn, and ends in one
 * publication to the render pipeline, even when nothing loaded. Events go to whichever instance is
 * published at that moment, while gain, pan, chain and analyser belong to the pipeline and so
 * outlast a change of sound. The lock covers only the record of the current sound; rendering does
 * not take it.
 */
#include "audio/sources/SfizzBackend.h"

#include <charconv>

#include "audio/playback/PlaybackCrashDiagnostics.h"
#include "audio/sources/SfzTextInjection.h"
#include "library/TrackSoundResolver.h"
#include "platform/RetireQueue.h"

namespace qarn {
namespace {

// Without a precision, `to_chars` writes the shortest digits that read back as the same float:
// 0.1f gives "0.1", where `std::to_string` gives "0.100000". No float needs 32 characters in this
// form, so the error code is not checked.
std::string shortestDecimal(float value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace

// The members initialise in the order the class declares them, so `retireQueue_` is bound before
// the pipeline that takes it is built. Cache and pipeline get the same sample rate.
SfizzBackend::SfizzBackend(Options options)
    : retireQueue_(options.retireQueue ? *options.retireQueue : RetireQueue::shared()), sampleRate_(options.sampleRate),
      configuredVoiceLimit_(options.numVoices), bendRangeSemitonesForLoad_(options.bendRangeSemitones),
      soundLoadInjectionForLoad_(options.soundLoadInjection),
      cache_(
          std::make_shared<SfizzInstanceCache>(options.instanceCacheCapacity, options.sampleRate, options.numVoices)),
      pipeline_(std::make_shared<SfizzRenderPipeline>(options.sampleRate, retireQueue_, options.reportLoop)),
      gain_(options.gain) {
    // The owner travels with the raw chain pointer, so the holder can keep the chain's memory
    // alive; without one, the caller has to see to its lifetime.
    if (options.chainOwner) pipeline_->chainHolder.setEffectChain(options.effectChain, std::move(options.chainOwner));
    else pipeline_->chainHolder.setEffectChain(options.effectChain);
    pipeline_->analyzerHolder.setAnalyzer(std::move(options.analyzer));
    // The render thread reads this control; `gain_` is only the copy that `gain()` answers.
    pipeline_->masterGain.set(options.gain);
}

SfizzBackend::~SfizzBackend() {
    // The render thread may be inside the pipeline's last block: the pipeline goes through the
    // retire queue, which drops it once nothing else holds it. The instances need no entry of their
    // own: the render thread reaches them only through the pipeline's slot, which retires them.
    retireQueue_.retire(std::move(pipeline_));
}

// A bend range counts as soon as it is set, even to 0 or to a value the cache would not inject.
bool SfizzBackend::hasLoadCustomisation() const {
    return bendRangeSemitonesForLoad_.has_value() || !soundLoadInjectionForLoad_.isNeutral();
}

SamplerBackend::LoadResult SfizzBackend::loadSound(const Sound& sound, const URLResolver& urlResolver) {
    const std::string label = debugLabel();
    PlaybackCrashDiagnostics::record("loadSound " + label + " " + sound.name +
                                     " cache=" + std::to_string(cache_->count()));
    std::shared_ptr<SfizzSynth> synth;
    std::optional<Sound> loaded;
    std::int64_t missing = 0;
    const auto loadAsset = [&](const Sound& candidate) -> std::shared_ptr<SfizzSynth> {
        // An empty resolver counts as an unresolved asset and leads to the fallbacks.
        const auto location = urlResolver ? urlResolver(candidate.asset) : std::nullopt;
        if (!location) return nullptr;
        return cache_->load(*location, bendRangeSemitonesForLoad_, soundLoadInjectionForLoad_);
    };

    synth = loadAsset(sound);
    // Counts instances read from a file: 1 for the own asset or the substitute, still 0 when only
    // the oscillators play.
    realAssetLayerCount_ = synth ? 1 : 0;
    if (synth) {
        loaded = sound;
    } else {
        const Sound substitute = TrackSoundResolver::gmFallbackSound(sound);
        PlaybackCrashDiagnostics::record("gmFallback " + label + " " + sound.name + "→" + substitute.name +
                                         "（资产缺失）");
        missing = 1;
        synth = loadAsset(substitute);
        if (synth) {
            loaded = substitute;
            realAssetLayerCount_ = 1;
        } else {
            const std::string virtualPath = std::string("gm-osc://") + (sound.isDrum ? "kit" : "gm") + "-" +
                                            std::to_string(static_cast<int>(sound.gmFallback));
            synth = cache_->loadSynthesized(virtualPath, GMFallbackOscillator::sfzText(sound.gmFallback, sound.isDrum),
                                            soundLoadInjectionForLoad_.envelope);
            if (synth) {
                PlaybackCrashDiagnostics::record("gmFallback.osc " + label + " " + virtualPath +
                                                 "（零资产振荡器兜底）");
                // The oscillators stand in for the substitute, so that is the sound reported as
                // current.
                loaded = substitute;
            }
        }
    }
    {
        // Sound and instance change under one lock, so a reader on another thread sees the state
        // before or after the load and no mixture. If everything failed, both are emptied.
        std::lock_guard guard(soundLock_);
        soundState_.currentSound = synth ? loaded : std::nullopt;
        soundState_.synth = synth;
    }
    if (synth && bendRangeSemitonesForLoad_ && *bendRangeSemitonesForLoad_ > 0) {
        SfizzBendRangeApplicator::shared().noteApplied(bendRangeSemitonesForLoad_);
    }
    // A null instance is published as well: the old sound stops and the pipeline renders silence.
    publish(synth);
    return LoadResult{synth ? 1 : 0, missing};
}

// The order matters: the path is protected from eviction first, then the queue is reset, and only
// then can the render thread reach the instance. Resetting after publication could wipe out events
// already sent to the new sound.
void SfizzBackend::publish(std::shared_ptr<SfizzSynth> synth) {
    PlaybackCrashDiagnostics::record("publish " + debugLabel() + " insts=" +
                                     (synth ? "[" + PlaybackCrashDiagnostics::address(synth.get()) + "]" : "[]"));
    cache_->markActive(synth ? std::vector<std::filesystem::path>{synth->fileURL()}
                             : std::vector<std::filesystem::path>{});
    // A cached instance keeps the voices and events it had when it was last published.
    if (synth) synth->resetForPublish();
    pipeline_->publish(std::move(synth));
}

void SfizzBackend::enqueue(PendingEvent event, std::uint32_t delay) {
    // The render thread may call this: it holds the publication, never the last reference.
    if (const auto current = pipeline_->activeSynth.load()) current->synth->enqueue(event, delay);
}

// The channel is ignored here and in the other event methods, since a back-end plays one
// instrument. With nothing published, the event is dropped.
void SfizzBackend::noteOn(std::uint8_t, std::uint8_t note, std::uint8_t velocity, std::uint32_t delay) {
    enqueue(PendingEvent::noteOn(note, velocity), delay);
}

void SfizzBackend::noteOff(std::uint8_t, std::uint8_t note, std::uint32_t delay) {
    enqueue(PendingEvent::noteOff(note), delay);
}

void SfizzBackend::cc(std::uint8_t, std::uint8_t controller, std::uint8_t value, std::uint32_t delay) {
    enqueue(PendingEvent::cc(controller, value), delay);
}

void SfizzBackend::pitchBend(std::uint8_t, std::uint16_t value, std::uint32_t delay) {
    enqueue(PendingEvent::pitchBend(value), delay);
}

// The publication is read once, so all three events reach the same instance even if another is
// published meanwhile. The pedal comes up first, as a held pedal could otherwise keep released
// notes sounding. Events already queued with a later delay stay and follow these.
void SfizzBackend::allNotesOff() {
    const auto current = pipeline_->activeSynth.load();
    if (!current) return;
    const auto& synth = current->synth;
    synth->enqueue(PendingEvent::cc(64, 0), 0);
    synth->enqueue(PendingEvent::cc(121, 0), 0);
    synth->enqueue(PendingEvent::allNotesOff(), 0);
}

void SfizzBackend::setPan(float pan) { pipeline_->panControl.set(pan); }

void SfizzBackend::setGain(float gain) {
    gain_ = gain;
    PlaybackCrashDiagnostics::record("setGain " + shortestDecimal(gain));
    pipeline_->masterGain.set(gain);
}

void SfizzBackend::setEffectChain(zfx_chain* chain) { pipeline_->chainHolder.setEffectChain(chain); }

void SfizzBackend::setEffectChain(zfx_chain* chain, std::shared_ptr<const ZFXProcessor> owner) {
    pipeline_->chainHolder.setEffectChain(chain, std::move(owner));
}

void SfizzBackend::setAnalyzer(std::shared_ptr<SpectrumAnalyzer> analyzer) {
    pipeline_->analyzerHolder.setAnalyzer(std::move(analyzer));
}

std::string SfizzBackend::debugLabel() const { return pipeline_->debugLabelBox.labelText(); }

void SfizzBackend::setDebugLabel(std::string label) { pipeline_->debugLabelBox.setLabel(std::move(label)); }

void SfizzBackend::renderQuantum(float* left, float* right, std::int64_t frames) {
    pipeline_->render(left, right, frames);
}

// The table describes the instance published at the time of the call; with none it is empty.
GlideRegionTable SfizzBackend::glideRegionTableForDiagnostics() const {
    const auto synth = pipeline_->published();
    if (!synth) return GlideRegionTable::empty();
    return GlideRegionTable::composite({synth->regionKeyRanges()});
}

bool SfizzBackend::hasLoadedSoundForDiagnostics() const {
    std::lock_guard guard(soundLock_);
    return soundState_.currentSound.has_value();
}

std::optional<Sound> SfizzBackend::currentSound() const {
    std::lock_guard guard(soundLock_);
    return soundState_.currentSound;
}

}  // namespace qarn
