// Live effect, master and bus control: structural changes build a new processor and swap it into
// the holder the render thread reads; value changes go to the processor or gain state in place.
#include <algorithm>
#include <cmath>

#include "audio/mix/SpectrumAnalyzer.h"
#include "audio/mix/ZFXProcessor.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackEngineParts.h"
#include "audio/sources/AudioClipBackend.h"
#include "audio/sources/ExternalInstrumentBackend.h"
#include "audio/sources/PluginInstrumentRegistry.h"
#include "foundation/Logger.h"

namespace qarn {

namespace {

constexpr std::size_t analyzerFFTSize = 8192;

// An empty list counts as nothing enabled.
bool anyEffectEnabled(const std::vector<EffectSlot>& effects) {
    return std::any_of(effects.begin(), effects.end(), [](const EffectSlot& slot) { return slot.isEnabled; });
}

// A mix outside 0...1 is clamped; one that is not a number is dry.
float usableMix(float mix) { return std::isnan(mix) ? 0.0f : std::clamp(mix, 0.0f, 1.0f); }

// Volumes above +6 dB are taken as +6; −120 dB and below, and levels that are not finite, are silence.
float busGain(float volumeDb) {
    return std::isfinite(volumeDb) ? PlaybackGain::amplitude(std::min(volumeDb, 6.0f)) : 0.0f;
}

// The equal-power law over a quarter turn, with π taken as 3.1415925.
MixCore::BusPan busPan(float pan) {
    // A value that is not a number is caught first, because clamping would let it through. Centre
    // gives an angle of about 0.785 and both gains about 0.707; -100 gives 1 and 0, and +100
    // nearly 0 and 1.
    const float clamped = std::isnan(pan) ? 0.0f : std::clamp(pan, -100.0f, 100.0f);
    const double angle = (static_cast<double>(clamped) + 100.0) / 200.0 * 3.1415925 * 0.5;
    return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

// Returns null when no slot is enabled, and callers take that as "no chain". A list with a single
// enabled slot is passed on whole, so slot positions stay the same as module indexes.
std::shared_ptr<ZFXProcessor> buildProcessor(double rate, const std::vector<EffectSlot>& effects) {
    if (!anyEffectEnabled(effects)) return nullptr;
    return std::make_shared<ZFXProcessor>(rate, TrackEffectRegistry::kMaxBlockSize, effects);
}

// The processor goes in together with its chain, since the chain belongs to it; a null processor
// empties the holder.
void installInHolder(EffectChainHolder& holder, const std::shared_ptr<ZFXProcessor>& processor) {
    if (processor) holder.setEffectChain(processor->chain(), processor);
    else holder.setEffectChain(nullptr);
}

}  // namespace

// --- Track effects -------------------------------------------------------------------------------

// The same value change on the monitor's processors of the track and on the monitor's copies of its
// slots, so that a later rebuild of a monitor chain keeps the live value.
template <class Apply, class EditSlot> void PlaybackEngine::forMonitorEffects(const std::string& trackID,
                                                                              std::int64_t moduleIndex, Apply apply,
                                                                              EditSlot editSlot) {
    // A track can be heard through the single monitor, through a channel of the monitor group, or
    // both; the two are looked up independently and each gets the change.
    const bool monitored = monitorTrackID_ && *monitorTrackID_ == trackID;
    if (monitored && monitorEffectProcessor_) apply(*monitorEffectProcessor_);
    auto member = monitorGroupChannels_.find(trackID);
    if (member != monitorGroupChannels_.end() && member->second.effectProcessor) apply(*member->second.effectProcessor);
    // A negative index would turn into a huge one when converted. The processors above have
    // already received the call; only the edits of the slot copies end here.
    if (moduleIndex < 0) return;
    const auto index = static_cast<std::size_t>(moduleIndex);
    // An index past the end of the copied list is ignored.
    if (monitored && monitorEffects_ && monitorEffects_->size() > index) editSlot((*monitorEffects_)[index]);
    if (member != monitorGroupChannels_.end() && member->second.effects.size() > index)
        editSlot(member->second.effects[index]);
}

// The change goes to the playback processor, if there is one, and then to the monitor's processors
// and slot copies.
void PlaybackEngine::pushEffectParam(const std::string& trackID, std::int64_t moduleIndex, const std::string& key,
                                     float value) {
    if (auto processor = trackEffects_.processor(trackID)) processor->pushParam(moduleIndex, key, value);
    forMonitorEffects(
        trackID, moduleIndex, [&](ZFXProcessor& p) { p.pushParam(moduleIndex, key, value); },
        [&](EffectSlot& slot) { slot = slot.withParam(key, value); });
}

void PlaybackEngine::setEffectMix(const std::string& trackID, std::int64_t moduleIndex, float mix) {
    // Made usable once, so the playback processor, the monitor's processors and the slot copies
    // hold the same value.
    const float usable = usableMix(mix);
    trackEffects_.setMix(trackID, moduleIndex, usable);
    forMonitorEffects(
        trackID, moduleIndex, [&](ZFXProcessor& p) { p.setMix(moduleIndex, usable); },
        [&](EffectSlot& slot) { slot.mix = usable; });
}

// Processors take a bypass flag while slots store the opposite, so the copy's isEnabled is the
// negated value.
void PlaybackEngine::setEffectBypass(const std::string& trackID, std::int64_t moduleIndex, bool bypassed) {
    trackEffects_.setBypass(trackID, moduleIndex, bypassed);
    forMonitorEffects(
        trackID, moduleIndex, [&](ZFXProcessor& p) { p.setBypass(moduleIndex, bypassed); },
        [&](EffectSlot& slot) { slot.isEnabled = !bypassed; });
}

// Swaps a new processor into the track's running source. An audio source is looked for before a
// sampler; with neither, only the pending effects are stored and the next source has to pick them
// up.
void PlaybackEngine::rebuildEffectChain(const std::string& trackID, const std::vector<EffectSlot>& effects) {
    // Kept in every case: a source rebuilt later (rate change, deferred rebuild) starts from it.
    trackEffects_.pendingEffects[trackID] = effects;
    std::shared_ptr<SamplerBackend> source;
    const bool audio = audioBackends_.count(trackID) > 0;
    if (audio) {
        source = audioBackends_.at(trackID);
    } else if (auto sampler = backends_.find(trackID); sampler != backends_.end()) {
        source = sampler->second;
    } else {
        Logger::debug("[rebuildEffectChain] trackID=" + trackID + " backend 不存在，已写入 pendingEffects");
        return;
    }
    auto replacement = trackEffects_.replaceProcessorChain(trackID, currentRenderSampleRate(), effects);
    // The source is switched before the old processor is retired below. Without a new processor
    // the chain is cleared, so the old one does not go on sounding.
    if (replacement.newProcessor) source->setEffectChain(replacement.newChain, replacement.newProcessor);
    else source->setEffectChain(nullptr);
    // The lookup creates an empty entry for a new track; the analyzer is then made once, attached,
    // and kept through later rebuilds.
    auto& analyzer = trackEffects_.analyzers[trackID];
    if (!analyzer) {
        analyzer = std::make_shared<SpectrumAnalyzer>(analyzerFFTSize);
        source->setAnalyzer(analyzer);
        if (!audio) Logger::debug("[rebuildEffectChain] trackID=" + trackID + " 补创建 analyzer（原池化路径未带）");
    }
    // The source's holder keeps the old processor until the render thread has left it.
    if (replacement.retired) services_.retireQueue->retire(std::move(replacement.retired));
    Logger::info(std::string("[rebuildEffectChain] ") + (audio ? "音频轨 " : "") + "trackID=" + trackID +
                 " 效果链已热替换（" + std::to_string(effects.size()) + " 个效果）");
}

// Makes sure that a processor exists without replacing one: if the track has one already, the
// effects passed in are not applied. Changing a chain is the task of rebuildEffectChain.
void PlaybackEngine::ensureTrackEffectChain(const std::string& trackID, const std::vector<EffectSlot>& effects) {
    if (trackEffects_.processor(trackID)) return;
    auto processor = trackEffects_.createProcessor(trackID, currentRenderSampleRate(), effects);
    // No processor was made for these effects, so there is nothing to attach.
    if (!processor) return;
    // A plug-in instrument lives in the registry before any playback attaches it (an editor
    // window opened while stopped), so it comes first.
    if (auto plugin = PluginInstrumentRegistry::shared()->existing(trackID)) {
        plugin->setEffectChain(processor->chain(), processor);
    } else if (auto sampler = backends_.find(trackID); sampler != backends_.end()) {
        // Reached only when the registry has no instrument for the track. Exactly one source gets
        // the chain: plug-in, then sampler, then audio; with none of them nothing is attached
        // here.
        sampler->second->setEffectChain(processor->chain(), processor);
    } else if (auto audio = audioBackends_.find(trackID); audio != audioBackends_.end()) {
        audio->second->setEffectChain(processor->chain(), processor);
    }
    Logger::info("[ensureTrackEffectChain] trackID=" + trackID + " 处理器已确保在场（" +
                 std::to_string(effects.size()) + " 个效果·开窗自驱动）");
}

std::vector<float> PlaybackEngine::getSpectrum(const std::string& trackID) {
    return trackEffects_.getSpectrum(trackID, currentRenderSampleRate());
}

// --- Master chain --------------------------------------------------------------------------------

void PlaybackEngine::startMasterChainSetup() {
    // Later calls return here, so the holder that others may already share is not exchanged for a
    // new one.
    if (masterChainSetupStarted_) return;
    masterChainSetupStarted_ = true;
    masterChainHolder_ = std::make_shared<EffectChainHolder>(*services_.retireQueue);
}

// Builds from the pending list at the current sample rate, so it can run again after a rate change
// without a new list.
void PlaybackEngine::applyMasterChain() {
    auto processor = buildProcessor(currentRenderSampleRate(), pendingMasterEffects_);
    // Before startMasterChainSetup there is no holder; the processor is then only kept in the
    // member below.
    if (masterChainHolder_) installInHolder(*masterChainHolder_, processor);
    // Retired only after the holder has been switched, and through the queue, because the render
    // thread may still be inside the old processor.
    if (masterChainProcessor_) services_.retireQueue->retire(std::move(masterChainProcessor_));
    masterChainProcessor_ = std::move(processor);
    Logger::info("[MasterChain] 主链已应用：" + std::to_string(pendingMasterEffects_.size()) +
                 " 槽（有效=" + (masterChainProcessor_ ? "true" : "false") + "）");
}

void PlaybackEngine::rebuildMasterChain(const std::vector<EffectSlot>& effects) {
    // Stored first, because applyMasterChain takes its effects from this member and not from an
    // argument.
    pendingMasterEffects_ = effects;
    applyMasterChain();
}

void PlaybackEngine::pushMasterEffectParam(std::int64_t moduleIndex, const std::string& key, float value) {
    // Value changes act on the running processor without a rebuild; with no processor there is
    // nothing to change.
    if (masterChainProcessor_) masterChainProcessor_->pushParam(moduleIndex, key, value);
}

void PlaybackEngine::setMasterEffectBypass(std::int64_t moduleIndex, bool bypassed) {
    if (masterChainProcessor_) masterChainProcessor_->setBypass(moduleIndex, bypassed);
}

void PlaybackEngine::setMasterEffectMix(std::int64_t moduleIndex, float mix) {
    if (masterChainProcessor_) masterChainProcessor_->setMix(moduleIndex, usableMix(mix));
}

std::vector<float> PlaybackEngine::getMasterSpectrum() {
    // The analyzer is switched on by the first request and left on by this method, so a spectrum
    // nobody asks for need not be computed.
    if (!masterChainAnalyzer_->isActive()) masterChainAnalyzer_->setActive(true);
    // Bands are mapped for 44.1 kHz whatever the device runs at.
    masterChainAnalyzer_->computeSpectrum(44100);
    return masterChainAnalyzer_->spectrum();
}

// --- Buses ---------------------------------------------------------------------------------------

void PlaybackEngine::applyMixRouting(const std::vector<MixBus>& buses,
                                     const std::map<std::string, TrackRouting>& trackRoutes) {
    // Buses are brought in line with the list in steps: each listed bus gets a chain, buses no
    // longer listed are taken down, gains are updated, and then the new entries are published to
    // the mixer.
    trackRoutes_ = trackRoutes;
    const double rate = currentRenderSampleRate();
    std::set<std::string> live;
    std::vector<MixCore::BusEntry> entries;
    for (const auto& bus : buses) {
        const std::string id = bus.id.string();
        live.insert(id);
        // A bus keeps its holder from call to call, so entries published earlier reach the new
        // chain through the same object.
        auto& holder = busChainHolders_[id];
        if (!holder) holder = std::make_shared<EffectChainHolder>(*services_.retireQueue);
        auto processor = buildProcessor(rate, bus.effects);
        installInHolder(*holder, processor);
        // Comes after the holder was given the new processor, so the old one is no longer the
        // current chain when it is retired.
        if (auto old = busProcessors_.find(id); old != busProcessors_.end()) {
            services_.retireQueue->retire(std::move(old->second));
            busProcessors_.erase(old);
        }
        // A bus without an enabled effect has no entry here, and the live setters below then skip
        // it.
        if (processor) busProcessors_[id] = std::move(processor);
        entries.push_back({id, holder});
    }
    for (auto it = busChainHolders_.begin(); it != busChainHolders_.end();) {
        if (live.count(it->first)) {
            ++it;
            continue;
        }
        // The mixer's published entries may share this holder until the new list is set, so
        // erasing it from the map alone would not end its effects.
        it->second->setEffectChain(nullptr);
        if (auto old = busProcessors_.find(it->first); old != busProcessors_.end()) {
            services_.retireQueue->retire(std::move(old->second));
            busProcessors_.erase(old);
        }
        // erase returns the next position, so this path must not advance the iterator itself.
        it = busChainHolders_.erase(it);
    }
    // Done before the entries are published, so that a new bus already has its volume and pan when
    // it appears in the list.
    applyBusMixValues(buses);
    // Taken before the list is moved away in the next statement, after which its size could not be
    // relied on.
    busCount_ = entries.size();
    // The capacity is raised to at least 1, so a mixer that still reports 0 gets a usable size.
    mixCore_->entriesBox.set(buildMixEntries(), std::move(entries), std::max<std::int64_t>(1, mixCore_->capacity()));
    publishRenderValues();
    // Makes room for one level per mix entry and bus now, so that filling the list later does not
    // have to grow it.
    levelScratch_.reserve(mixCore_->entriesBox.load()->entries().size() + busCount_);
}

// Collects volumes, pans, solos and mutes in new containers and then replaces the old ones whole.
// Buses missing from the list vanish with their solo and mute state, and the gain snapshot is
// rebuilt once instead of once per bus.
void PlaybackEngine::applyBusMixValues(const std::vector<MixBus>& buses) {
    std::map<std::string, float> volumes;
    std::map<std::string, MixCore::BusPan, std::less<>> pans;
    std::set<std::string, std::less<>> solos;
    std::set<std::string> mutes;
    for (const auto& bus : buses) {
        const std::string id = bus.id.string();
        volumes[id] = busGain(bus.volumeDb);
        pans[id] = busPan(bus.panPos);
        if (bus.isSolo) solos.insert(id);
        if (bus.isMuted) mutes.insert(id);
    }
    busMixVolumes_ = std::move(volumes);
    busMixPans_ = std::move(pans);
    busSolos_ = std::move(solos);
    busMutes_ = std::move(mutes);
    rebuildMixGainSnapshot();
}

// Takes decibels and stores the gain. An unknown bus is ignored rather than added, and solo and
// mute stay as they are.
void PlaybackEngine::setBusVolumeLive(const std::string& busID, float volume) {
    auto it = busMixVolumes_.find(busID);
    if (it == busMixVolumes_.end()) return;
    it->second = busGain(volume);
    rebuildMixGainSnapshot();
}

void PlaybackEngine::setBusPanLive(const std::string& busID, float pan) {
    auto it = busMixPans_.find(busID);
    if (it == busMixPans_.end()) return;
    // Stored as the pair of gains, not as a position, so the rebuild below needs no trigonometry.
    it->second = busPan(pan);
    rebuildMixGainSnapshot();
}

// Finds a processor only for a bus whose last routing had an enabled effect; for others the call
// does nothing.
void PlaybackEngine::pushBusEffectParam(const std::string& busID, std::int64_t moduleIndex, const std::string& key,
                                        float value) {
    if (auto it = busProcessors_.find(busID); it != busProcessors_.end())
        it->second->pushParam(moduleIndex, key, value);
}

void PlaybackEngine::setBusEffectBypass(const std::string& busID, std::int64_t moduleIndex, bool bypassed) {
    if (auto it = busProcessors_.find(busID); it != busProcessors_.end()) it->second->setBypass(moduleIndex, bypassed);
}

// The mix goes through the same clamping as for tracks and the master: 1.5 becomes 1, and a value
// that is not a number becomes 0.
void PlaybackEngine::setBusEffectMix(const std::string& busID, std::int64_t moduleIndex, float mix) {
    if (auto it = busProcessors_.find(busID); it != busProcessors_.end())
        it->second->setMix(moduleIndex, usableMix(mix));
}

}  // namespace qarn
