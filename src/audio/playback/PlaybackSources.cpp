// The sound source of each MIDI track: which kind it gets, its MIDI channel and pan, rebuilds, and
// rate reconciliation with the sample-rate authority.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "audio/mix/SoloTrackGlide.h"
#include "audio/mix/SpectrumAnalyzer.h"
#include "audio/mix/ZFXProcessor.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackEngineParts.h"
#include "audio/sources/AudioClipBackend.h"
#include "audio/sources/ExternalInstrumentBackend.h"
#include "audio/sources/PluginInstrumentRegistry.h"
#include "audio/sources/SfizzBackend.h"
#include "foundation/AIDebug.h"
#include "foundation/L10n.h"
#include "foundation/Logger.h"
#include "library/SFZAssetStore.h"
#include "library/SFZTreeReview.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/catalogue/Sound.h"
#include "platform/Thread.h"

namespace qarn {

namespace {

// Maps -100..100 onto 0..1: -100 gives 0, 0 gives 0.5 and 50 gives 0.75. Values past either end
// are clamped. NaN is caught first because std::clamp would hand it back unchanged; it counts as
// -100 and so gives 0.
float normalisedPan(float pan) {
    const float q = std::isnan(pan) ? -100.0f : std::clamp(pan, -100.0f, 100.0f);
    return (q + 100.0f) / 200.0f;
}

Sound resolveSound(const std::string& soundID) {
    return TrackSoundResolver::sound(soundID, false, SoundLibraryStore::shared());
}

// The returned function keeps only the pointer to the asset store, so the store has to live for as
// long as the function may be called. Called without an argument, it passes a null store on to
// TrackSoundResolver.
SamplerBackend::URLResolver assetResolver(const SFZAssetStore* assetStore = nullptr) {
    return [assetStore](const SoundAssetRef& asset) {
        return TrackSoundResolver::url(asset, SoundLibraryStore::shared(), assetStore);
    };
}

}  // namespace

// The glide range as a whole number of semitones, or nothing when the track has no glide config or
// its range is not finite. The value is rounded before the limits are tested: 0.5 becomes 1 and
// 24.4 becomes 24, both accepted, while 0.4 becomes 0 and is refused. A track with a range never
// takes a pooled source in makePlaybackBackend.
std::optional<int> PlaybackEngine::bendRangeSemitones(const std::string& trackID) const {
    auto it = trackGlideConfigs.find(trackID);
    if (it == trackGlideConfigs.end() || !std::isfinite(it->second.rangeSemitones)) return std::nullopt;
    const double rounded = std::round(it->second.rangeSemitones);
    if (rounded < 1 || rounded > 24) return std::nullopt;
    return static_cast<int>(rounded);
}

// Gathers everything the source needs into its options and builds it once from them. No sound is
// loaded here: at a play start loadPrograms does that after the tracks are attached, and on a
// rebuild replaceBackend does it.
std::shared_ptr<SfizzBackend> PlaybackEngine::makeSfizzBackend(const std::string& trackID) {
    const double rate = currentRenderSampleRate();
    const std::vector<EffectSlot> effects = trackEffects_.pendingEffects.count(trackID)
                                                ? trackEffects_.pendingEffects.at(trackID)
                                                : std::vector<EffectSlot>{};
    std::shared_ptr<ZFXProcessor> processor = trackEffects_.createProcessor(trackID, rate, effects);
    // The subscript creates an empty entry for a new track, which the next line fills. While the
    // entry stays, a rebuilt source gets the same analyzer as the one before it, so whoever reads
    // the analyzer need not look it up again.
    auto& analyzer = trackEffects_.analyzers[trackID];
    if (!analyzer) analyzer = std::make_shared<SpectrumAnalyzer>(8192);
    SfizzBackend::Options options;
    options.sampleRate = rate;
    options.gain = sfizzGain_;
    options.numVoices = static_cast<int>(playbackVoiceLimit_);
    options.instanceCacheCapacity = 32;
    options.analyzer = analyzer;
    // The chain is passed together with the processor it comes from, as its owner. Without a
    // processor both options keep their defaults.
    if (processor) {
        options.effectChain = processor->chain();
        options.chainOwner = processor;
    }
    // Set only for a usable range. teardownPlaybackGraph asks the source for this value and keeps
    // a source that has one out of the pool.
    if (auto bend = bendRangeSemitones(trackID)) options.bendRangeSemitones = *bend;
    if (auto it = trackSoundInjections.find(trackID); it != trackSoundInjections.end())
        options.soundLoadInjection = it->second;
    options.retireQueue = services_.retireQueue;
    auto backend = std::make_shared<SfizzBackend>(std::move(options));
    backend->setDebugLabel("play:" + trackID);
    return backend;
}

// Null means either that the track's sound is not a plugin sound or that the plugin could not be
// had. makePlaybackBackend treats both alike and goes on to an sfizz source, so only the second
// case is logged.
std::shared_ptr<ExternalInstrumentBackend> PlaybackEngine::makePluginBackend(const std::string& trackID) {
    const auto sound = trackSoundIDMap.find(trackID);
    if (sound == trackSoundIDMap.end() || !SoloTrackGlide::isPluginSoundID(sound->second)) return nullptr;
    const double rate = currentRenderSampleRate();
    static const std::vector<std::uint8_t> noState;
    const auto state = trackInstrumentStatesMap.find(trackID);
    PluginInstrumentRegistry& registry = *PluginInstrumentRegistry::shared();
    // The shared instance outlives playbacks; one made for another device rate is made again in
    // the state it plays now.
    std::optional<std::vector<std::uint8_t>> carried;
    // State is carried over only from an instance that holds the same sound at another rate, say
    // 48000 when the engine now renders at 44100. The state of a different sound would mean
    // nothing to the new instrument. It has to be captured before the registry lets the instance
    // go.
    if (auto held = registry.existing(trackID);
        held && registry.soundID(trackID) == sound->second && held->sampleRate() != rate) {
        carried = held->captureInstrumentState();
        registry.remove(trackID);
    }
    // The state is chosen in this order: what was just captured, then what play() was given for
    // the track, then none. The captured state comes first because the instrument may have been
    // changed since the pass began.
    auto plugin = registry.backend(trackID, sound->second, rate,
                                   carried                                   ? *carried
                                   : state == trackInstrumentStatesMap.end() ? noState
                                                                             : state->second);
    if (!plugin) {
        Logger::warn("[PlaybackEngine] 插件乐器不可用，改用 SFZ: track=" + trackID + " sound=" + sound->second);
        return nullptr;
    }
    const std::vector<EffectSlot> effects = trackEffects_.pendingEffects.count(trackID)
                                                ? trackEffects_.pendingEffects.at(trackID)
                                                : std::vector<EffectSlot>{};
    std::shared_ptr<ZFXProcessor> processor = trackEffects_.createProcessor(trackID, rate, effects);
    // Set even when there is no processor: the instance is shared between playbacks, and a null
    // chain clears whatever an earlier one left on it.
    plugin->setEffectChain(processor ? processor->chain() : nullptr, processor);
    auto& analyzer = trackEffects_.analyzers[trackID];
    if (!analyzer) analyzer = std::make_shared<SpectrumAnalyzer>(8192);
    plugin->setAnalyzer(analyzer);
    plugin->setDebugLabel("play:" + trackID);
    return plugin;
}

// Chooses the track's source in a fixed order: the installed factory, a plugin instrument, a
// parked sfizz source, a newly built sfizz source. The caller still has to register the result in
// backends_ and set its pan.
std::shared_ptr<SamplerBackend> PlaybackEngine::makePlaybackBackend(const std::string& trackID) {
    bool anyEnabled = false;
    if (auto it = trackEffects_.pendingEffects.find(trackID); it != trackEffects_.pendingEffects.end())
        anyEnabled = std::any_of(it->second.begin(), it->second.end(), [](const EffectSlot& s) { return s.isEnabled; });
    const std::optional<int> bend = bendRangeSemitones(trackID);
    SoundLoadInjection injection;
    if (auto it = trackSoundInjections.find(trackID); it != trackSoundInjections.end()) injection = it->second;
    if (playbackBackendFactory) {
        // A made source takes the track's pending chain as a built one would.
        auto made = playbackBackendFactory(trackID, currentRenderSampleRate());
        // anyEnabled is true only if the track has an entry in pendingEffects, so the at() below
        // cannot throw. Slots that are all switched off get no processor.
        if (made && anyEnabled)
            if (auto processor = trackEffects_.createProcessor(trackID, currentRenderSampleRate(),
                                                               trackEffects_.pendingEffects.at(trackID)))
                made->setEffectChain(processor->chain(), processor);
        return made;
    }
    if (auto plugin = makePluginBackend(trackID)) return plugin;
    // Only a plain track may use the pool. teardownPlaybackGraph parks no source that was built
    // with a bend range or a sound injection, so a track that needs either, or has an enabled
    // effect, gets a source built for it.
    if (!bend && injection.isNeutral() && !anyEnabled) {
        // The rate and the voice limit go into the request because both are fixed when a source is
        // built. When nothing is returned, a new source is built below.
        if (auto pooled = sfizzPool_.take(trackID, currentRenderSampleRate(), static_cast<int>(playbackVoiceLimit_))) {
            pooled->setEffectChain(nullptr);
            return pooled;
        }
    }
    return makeSfizzBackend(trackID);
}

// Makes the track's source, enters it in backends_ and gives it a channel and a pan. play() calls
// this for each timeline track after its inputs are stored, since the kind, the channel and the
// effects are all read from those maps. The source may still be without its sound; loadPrograms
// follows.
void PlaybackEngine::attachMIDITrackNode(const std::string& trackID, std::optional<float> initialPan) {
    std::shared_ptr<SamplerBackend> backend = makePlaybackBackend(trackID);
    backends_[trackID] = backend;
    rebuildMixSnapshot();
    auto instrument = trackInstruments.find(trackID);
    const std::string& name = instrument == trackInstruments.end() ? trackID : instrument->second;
    std::uint8_t channel = drumChannel;
    if (!isDrumTrackFlag(trackID, name)) {
        // Melodic channels count up in attach order past the drum channel, whenever drums came.
        int next = 0;
        // Finds one past the highest melodic channel in use. Gaps are not filled: with 0 and 2
        // taken, the next is 3. The track's own entry is left out, so that attaching it again does
        // not push it up.
        for (const auto& [id, c] : channels_)
            if (id != trackID && c != drumChannel) next = std::max(next, c + 1);
        // Steps over the drum channel, which the drum tracks share.
        if (next == drumChannel) next = drumChannel + 1;
        // Kept within what the channel type holds; melodic tracks past that point share 255.
        channel = static_cast<std::uint8_t>(std::min(next, 255));
    }
    channels_[trackID] = channel;
    // A pan stored for the track wins over the one passed in. With neither, 0 is used, which
    // normalisedPan turns into the centre, 0.5.
    auto stored = storedPans_.find(trackID);
    const float pan = stored != storedPans_.end() ? stored->second : initialPan.value_or(0.0f);
    backend->setPan(normalisedPan(pan));
}

// Takes over the clip source and replaces one the track already had. The mix snapshot is rebuilt
// after the map has changed, as with the MIDI sources.
void PlaybackEngine::attachAudioTrackNode(const std::string& trackID, std::shared_ptr<AudioClipBackend> backend) {
    audioBackends_[trackID] = std::move(backend);
    rebuildMixSnapshot();
}

// Loads the sound the track is mapped to, or the fallback sound when it has no entry. It reads
// trackSoundIDMap, so a change of sound has to be entered there first.
void PlaybackEngine::loadPlaybackSound(SamplerBackend& backend, const std::string& trackID) {
    auto it = trackSoundIDMap.find(trackID);
    backend.loadSound(resolveSound(it == trackSoundIDMap.end() ? fallbackSoundID : it->second), assetResolver());
}

// Silences the source and takes off its effects before dropping it, because others may still hold
// it, such as the mix snapshot. The snapshot is not rebuilt here; that is left to the caller. A
// track without a source is ignored.
void PlaybackEngine::removeBackend(const std::string& trackID) {
    auto it = backends_.find(trackID);
    if (it == backends_.end()) return;
    it->second->allNotesOff();
    it->second->setEffectChain(nullptr);
    backends_.erase(it);
}

void PlaybackEngine::rebuildPlaybackBackend(const std::string& trackID) {
    // replaceBackend looks the track up with at(), which throws for an unknown track, so the check
    // comes first.
    if (!backends_.count(trackID)) return;
    replaceBackend(trackID);
    rebuildMixSnapshot();
}

// Swaps the source of a track that must already have one. The track keeps its channel. The mix
// snapshot is left to the caller, so that reconcilePlaybackBackendsSampleRate can replace several
// sources and rebuild it once.
void PlaybackEngine::replaceBackend(const std::string& trackID) {
    // This reference keeps the old source alive past removeBackend, so that it can be handed to
    // the retire queue at the end instead of being destroyed in the middle of the swap.
    std::shared_ptr<SamplerBackend> old = backends_.at(trackID);
    removeBackend(trackID);
    std::shared_ptr<SamplerBackend> fresh = makePlaybackBackend(trackID);
    backends_[trackID] = fresh;
    // The sound is loaded again only when an sfizz source that had one is followed by another
    // sfizz source. A plugin was given its sound by the registry when it was made, and a source
    // that was still empty stays empty.
    auto oldSfizz = std::dynamic_pointer_cast<SfizzBackend>(old);
    if (oldSfizz && oldSfizz->hasLoadedSoundForDiagnostics() && std::dynamic_pointer_cast<SfizzBackend>(fresh))
        loadPlaybackSound(*fresh, trackID);
    // Pan belongs to the source object, so the new one has to be given it again; a track without a
    // stored pan goes to the centre.
    auto stored = storedPans_.find(trackID);
    fresh->setPan(normalisedPan(stored == storedPans_.end() ? 0.0f : stored->second));
    // The published mix snapshot may still render the old source.
    oldSfizz.reset();
    // The second pointer, oldSfizz, is released first, so that this function keeps no reference of
    // its own once the queue has the source.
    services_.retireQueue->retire(std::move(old));
}

// Compares the rate a source was built for with the current one, exactly and without tolerance. A
// source of none of these three kinds, which a factory may return, never counts as stale.
bool PlaybackEngine::isRateStale(const SamplerBackend& backend) const {
    const double rate = currentRenderSampleRate();
    if (auto sfizz = dynamic_cast<const SfizzBackend*>(&backend)) return sfizz->sampleRate() != rate;
    if (auto clip = dynamic_cast<const AudioClipBackend*>(&backend)) return clip->sampleRate() != rate;
    if (auto plugin = dynamic_cast<const ExternalInstrumentBackend*>(&backend)) return plugin->sampleRate() != rate;
    return false;
}

// Brings the sources in line with the current render rate. When stopped, stale MIDI sources are
// replaced at once. When playing, the work is only marked, and the next play() makes its sources
// at the new rate. Stale audio clips are never rebuilt here; they leave the mark set.
void PlaybackEngine::reconcilePlaybackBackendsSampleRate() {
    const double rate = currentRenderSampleRate();
    // The IDs are collected first because replaceBackend erases and inserts entries in backends_,
    // which must not happen while the map is being walked.
    std::vector<std::string> stale;
    for (const auto& [id, backend] : backends_)
        if (isRateStale(*backend)) stale.push_back(id);
    const bool staleAudio = std::any_of(audioBackends_.begin(), audioBackends_.end(),
                                        [&](const auto& pair) { return isRateStale(*pair.second); });
    if (stale.empty() && !staleAudio) return;
    const std::string rateText = std::to_string(std::llround(rate));
    // Replacing a source would cut off its sounding notes, since removeBackend sends all notes
    // off.
    if (isPlaying()) {
        playbackRateRebuildPending = true;
        AIDebug::log("[TD-1683] 真值矫正 " + rateText + "：播放中不拆装，标记待重建（MIDI=" +
                     std::to_string(stale.size()) + " 音频=" + (staleAudio ? "1" : "0") + "）——下一轮 play 生效");
        return;
    }
    for (const auto& id : stale) {
        replaceBackend(id);
        ++playbackRateRebuildCount;
    }
    // A stale audition source is dropped; the next audition note builds it at the new rate.
    if (auditionBackend_ && isRateStale(*auditionBackend_)) {
        auditionBackend_->allNotesOff();
        services_.retireQueue->retire(std::move(auditionBackend_));
        // The two IDs describe the source just dropped and go with it; left in place they would
        // name a sound that nothing holds any more.
        auditionSoundID_.reset();
        auditionTrackID_.reset();
    }
    rebuildMixSnapshot();
    playbackRateRebuildPending = staleAudio;
    AIDebug::log("[TD-1683] 真值矫正 " + rateText + "：停播态重建 MIDI 后端 " + std::to_string(stale.size()) + " 轨" +
                 (staleAudio ? "；音频轨挂账待下轮装配" : ""));
}

// Changes a track's sound wherever it is held: the monitor, the monitor group and the playback
// source. The monitor parts come before the lookup in backends_, so they also take effect when the
// track has no playback source.
void PlaybackEngine::setInstrument(const std::string& soundID, const std::string& trackID) {
    if (monitorTrackID_ && *monitorTrackID_ == trackID) {
        monitorSoundID_ = soundID;
        loadMonitorInstrument();
    }
    reloadMonitorMemberInstrument(trackID, soundID);
    auto it = backends_.find(trackID);
    if (it == backends_.end()) return;
    // What the source now holds, so that a live swap does not load the same sound again.
    trackSoundIDMap[trackID] = soundID;
    const SamplerBackend::LoadResult result = it->second->loadSound(resolveSound(soundID),
                                                                    assetResolver(sfzAssetStore));
    // A load that finds no layer is only logged. The track stays mapped to the new sound, and
    // later loads try that one again.
    if (result.loadedLayers == 0)
        Logger::warn("[Sfizz] setInstrument 音色无可用资产: " + soundID + " missing=" + std::to_string(result.missing));
}

// Stores the gain for sources that makeSfizzBackend builds later and passes it to those that exist
// already. A new kind of long-lived source has to be added here as well, or it would keep the old
// gain.
void PlaybackEngine::setSfizzGain(float gain) {
    sfizzGain_ = gain;
    for (auto& [id, backend] : backends_) backend->setGain(gain);
    // Parked sources are included because makePlaybackBackend hands them out again without setting
    // their gain.
    for (const std::string& key : sfizzPool_.order().keys)
        if (auto pooled = sfizzPool_.parked(key)) pooled->setGain(gain);
    if (monitorBackend_) monitorBackend_->setGain(gain);
    if (auditionBackend_) auditionBackend_->setGain(gain);
    // The order list may name a track whose channel is gone or has no source yet, so both are
    // checked.
    for (const std::string& id : monitorGroupOrder_)
        if (auto channel = monitorGroupChannels_.find(id);
            channel != monitorGroupChannels_.end() && channel->second.backend)
            channel->second.backend->setGain(gain);
    for (auto& [id, channel] : auditionLayerChannels_)
        if (channel.backend) channel.backend->setGain(gain);
}

namespace {

// What a library load passes over, a line per file so that each can be found; a tree broken
// throughout names its first files. Main thread: the sentences are in the current language.
void logSFZLibraryFindings(const std::vector<std::string>& issues, const std::vector<SFZTreeFinding>& found) {
    // The scan's own issues go first, so when the list is cut, the tree findings at its end are
    // the ones left out.
    std::vector<std::string> findings = issues;
    for (const SFZTreeFinding& finding : found) findings.push_back(finding.sentence());
    const std::size_t logged = std::min(findings.size(), SFZTreeReview::maxLogged);
    for (std::size_t i = 0; i < logged; ++i) Logger::warn("[Sfizz] SFZ 库扫描 issues: " + findings[i]);
    // Only the number left out is given: with five findings more than the limit, the last line
    // says 5.
    if (findings.size() > logged)
        Logger::warn("[Sfizz] SFZ 库扫描 issues: " +
                     L10n::shared().t("sfzLibrary.moreFindings",
                                      L10n::Values{{"count", std::to_string(findings.size() - logged)}}));
}

// How long the engine's end waits for a review still reading a file (a stalled network share):
// past it the review is left to end by itself, and logs nothing.
constexpr auto sfzReviewEndWait = std::chrono::seconds(1);

}  // namespace

// What the engine, the review thread and the closure posted to the loop share about one review.
// Each holds it through a shared pointer, so it stays valid whichever of them ends last.
struct PlaybackEngine::SFZLibraryReview {
    // Atomic because the review polls it without the mutex while it reads files. It is set under
    // the mutex all the same, so that it cannot change between the thread's last check and its
    // post.
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool threadEnded = false;  // under `mutex`
    bool logged = false;       // main thread
};

// Scans the library on the calling thread and updates the label and the loaded flag at once. The
// slower reading of the SFZ trees goes to a thread of its own, whose findings come back to be
// logged through the main loop.
void PlaybackEngine::loadSFZLibrary() {
    SFZAssetStore& store = sfzAssetStore ? *sfzAssetStore : SFZAssetStore::shared();
    SFZAssetStore::ScanResult scanned = store.scan();
    // Counted before the assets are moved into the thread's work below.
    const std::size_t count = scanned.assets.size();
    sfzLibraryLabel_ = count > 0 ? "SFZ 库（" + std::to_string(count) + " 资产）" : "未安装 SFZ 资产";
    isSFZLibraryLoaded = count > 0;
    // The monitor instrument picks up the new library.
    rebuildMonitorBackend();

    // Drops the reviews that are done. Those still running stay in the list, so that
    // stopSFZLibraryReviews can reach them.
    std::erase_if(sfzLibraryReviews_, [](const auto& review) { return review->logged; });
    auto review = std::make_shared<SFZLibraryReview>();
    sfzLibraryReviews_.push_back(review);
    // Everything the thread needs is copied or moved in and the engine itself is not captured, so
    // a review that outlasts the engine touches none of its members.
    auto work = [review, loop = services_.loop, assets = std::move(scanned.assets), issues = std::move(scanned.issues),
                 root = store.baseDirectory(), starts = sfzLibraryReviewStartsForTesting]() mutable {
        if (starts) starts();
        std::vector<SFZTreeFinding> found;
        // If the review throws, `found` stays empty and the issues of the scan are still logged.
        try {
            found = SFZTreeReview::review(assets, root, &review->stopped);
        } catch (const std::exception&) {
            // Out of memory: the warnings it could not gather are not worth stopping the program for.
        }
        // Under the lock: once the engine has stopped its reviews, none reaches its loop.
        std::lock_guard lock(review->mutex);
        if (!review->stopped.load())
            loop->post([review, issues = std::move(issues), found = std::move(found)] {
                // Checked a second time because the engine may have stopped its reviews after this
                // was posted and before the loop ran it.
                if (review->stopped.load()) return;
                logSFZLibraryFindings(issues, found);
                review->logged = true;
            });
        // Set whether or not the review was stopped, since stopSFZLibraryReviews waits for it.
        review->threadEnded = true;
        review->ended.notify_all();
    };
    try {
        Thread("sfz-review", std::move(work)).detach();
    } catch (const ThreadError& error) {
        Logger::warn(std::string("[Sfizz] SFZ 库检查未运行: ") + error.what());
        // No thread will log for this review, so it is marked done here; otherwise it would count
        // as pending for good.
        review->logged = true;
    }
}

// A review is pending until its findings are logged on the main loop, not just until its thread
// ends. Whoever waits for this to turn false has to let the loop run.
bool PlaybackEngine::isSFZLibraryReviewPending() const {
    return std::any_of(sfzLibraryReviews_.begin(), sfzLibraryReviews_.end(),
                       [](const auto& review) { return !review->logged && !review->stopped.load(); });
}

void PlaybackEngine::stopSFZLibraryReviews() {
    // All reviews are told to stop before any is waited for, so that they wind down side by side.
    for (const auto& review : sfzLibraryReviews_) {
        std::lock_guard lock(review->mutex);
        review->stopped.store(true);
    }
    // A review ends within the file it reads; the wait keeps it from reading on while the process
    // exits.
    const auto deadline = std::chrono::steady_clock::now() + sfzReviewEndWait;
    for (const auto& review : sfzLibraryReviews_) {
        std::unique_lock lock(review->mutex);
        // The condition covers a thread that ended before the wait began and a wake-up without
        // cause. Running into the deadline is accepted.
        review->ended.wait_until(lock, deadline, [&] { return review->threadEnded; });
    }
    // A thread that is still reading holds its own reference to its review, so clearing the list
    // does not pull the state from under it.
    sfzLibraryReviews_.clear();
}

}  // namespace qarn
