/*
 * Builds and tears down the playback engine and keeps its mix values, levels and rate. Mix setters
 * run on the main thread: they clamp and store a value, derive gains from volume, mute, solo and
 * bus routing, and hand the mix core one complete gain state. Render results come back through a
 * hop onto the main loop, which applies a measured sample rate, publishes levels or reports a
 * recording overflow. Positions are sample counts from the dispatch hub divided by the current
 * rate. Construction fills in default services before anything uses them, and destruction stops
 * callbacks and threads before the members they touch go away.
 */
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/AudioPrewarmTask.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio/devices/AudioSession.h"
#include "audio/devices/MonitorInputBox.h"
#include "audio/devices/SampleRateAuthority.h"
#include "audio/mix/RealtimeLoudnessMeter.h"
#include "audio/mix/SpectrumAnalyzer.h"
#include "audio/mix/TrackLevelStore.h"
#include "audio/playback/PlaybackCrashDiagnostics.h"
#include "audio/playback/PlaybackEngineParts.h"
#include "audio/sources/AudioClipBackend.h"
#include "audio/sources/SfizzBackend.h"
#include "foundation/Logger.h"
#include "model/mixer/MixGate.h"
#include "model/mixer/PanScale.h"
#include "platform/MainLoop.h"
#include "platform/MonotonicClock.h"
#include "platform/RetireQueue.h"

namespace qarn {

namespace {

// Keeps a volume within -120 to +6 dB, so +10 becomes 6 and minus infinity becomes -120. NaN needs
// its own test because std::clamp compares false on it and would return it unchanged.
float clampVolumeDb(float db) {
    if (std::isnan(db)) return -120.0f;
    return std::clamp(db, -120.0f, 6.0f);
}

// NaN maps to hard left (-100) here, not to centre.
float clampPan(float pan) {
    if (std::isnan(pan)) return -100.0f;
    return std::clamp(pan, -100.0f, 100.0f);
}

}  // namespace

// Converts dB to a linear factor: 0 dB gives 1.0, +6 dB about 1.995, -6 dB about 0.501. At or
// below -120 dB, and for NaN or either infinity, the result is exactly 0, so the bottom of the
// volume range is true silence.
float PlaybackGain::amplitude(float db) noexcept {
    if (!std::isfinite(db) || db <= -120.0f) return 0.0f;
    return static_cast<float>(std::pow(10.0, static_cast<double>(db) / 20.0));
}

// Counts one block. An overrun needs strictly more time than the budget: 10.0 ms against a 10.0 ms
// budget is not one. The three fields change under one lock, so read() returns a consistent set.
void PlaybackEngine::RTBlockStats::note(double elapsedMs, double budgetMs) noexcept {
    box_.withLock([&](RTBlockStatsState& s) {
        s.blocks += 1;
        s.maxMs = std::max(s.maxMs, elapsedMs);
        if (elapsedMs > budgetMs) s.overruns += 1;
    });
}

PlaybackEngine::RTBlockStatsState PlaybackEngine::RTBlockStats::read() {
    return box_.withLock([](RTBlockStatsState& s) { return s; });
}

void PlaybackEngine::RTBlockStats::reset() {
    box_.withLock([](RTBlockStatsState& s) { s = RTBlockStatsState{}; });
}

PlaybackEngine::PlaybackEngine() : PlaybackEngine(Services{}) {}

PlaybackEngine::PlaybackEngine(Services services) : services_(std::move(services)) {
    // These defaults come first because the mix core, the hub and the render slot below
    // dereference the retire queue, and the level store and loudness meter take the clock. The
    // session is not resolved here; session() does that on first use.
    if (!services_.retireQueue) services_.retireQueue = &RetireQueue::shared();
    if (!services_.loop) services_.loop = &MainLoop::shared();
    if (!services_.now) services_.now = [] { return MonotonicClock::seconds(); };
    if (!services_.midiHub) services_.midiHub = MIDIRealtimeHub::shared();
    monitorBackendFactory = services_.monitorBackendFactory;
    mixCore_ = std::make_shared<MixCore>(mixCapacity, *services_.retireQueue);
    hub_ = std::make_unique<SampleDispatchHub>(*services_.retireQueue);
    renderValues_ = std::make_unique<RenderSlot<const RenderValues>>(std::make_shared<const RenderValues>(),
                                                                     *services_.retireQueue);
    // Starts the render thread's block copy on the same initial values the slot holds.
    blockValues_ = renderValues_->load();
    levelStore_ = TrackLevelStore::create(services_.now);
    loudnessMeter_ = std::make_unique<RealtimeLoudnessMeter>(services_.now);
    masterChainAnalyzer_ = std::make_shared<SpectrumAnalyzer>(8192);
    monitorInputBox_ = std::make_unique<MonitorInputBox>(static_cast<int>(mixCapacity));
    startMasterChainSetup();
    buildGate_ = std::make_shared<BuildGate>();
    monitorL_.assign(static_cast<std::size_t>(mixCapacity), 0.0f);
    monitorR_.assign(static_cast<std::size_t>(mixCapacity), 0.0f);
    // The bits say which work is due, and one call may carry several. The callback captures the
    // raw engine pointer, so the destructor resets the hop explicitly.
    hop_ = std::make_unique<MainHop>(*services_.loop, [this](std::uint32_t bits) {
        if (bits & MainHop::rate) {
            // The exchange takes the pending rate and leaves 0 in one step, so a measurement is
            // applied once. A value of 0 means nothing is pending.
            const double rate = pendingRate_.exchange(0.0, std::memory_order_acq_rel);
            if (rate > 0 && authority_) authority_->applyMeasured(rate);
        }
        if (bits & MainHop::levels) runLevelHop();
        if (bits & MainHop::recordingOverflow) noteRecordingOverflow();
    });
    PlaybackCrashDiagnostics::install();
    setupMonitorChain();
    installMixCoreHooks();
}

PlaybackEngine::~PlaybackEngine() {
    // A take still running is finished as a stop finishes it (host stop, project switch): its file
    // is written and handed over while everything it needs still exists.
    try {
        // An exception leaving a destructor would end the program, so a std::exception is logged
        // and the teardown continues.
        finalizeActiveRecordings();
    } catch (const std::exception& error) {
        Logger::error(std::string("[TD-131] 录音收尾失败: ") + error.what());
    }
    stopSFZLibraryReviews();
    healWatchdogTimer_.cancel();
    refreshWorkItem_.cancel();
    monitorReloadDebounceWorkItem_.cancel();
    // Only this engine's route: a handler it removed or never installed is left alone.
    if (monitorReady_) services_.midiHub->setHandler(nullptr);
    if (monitorGlideRamp_) monitorGlideRamp_->stop();
    for (auto& [id, channel] : monitorGroupChannels_) channel.glideRamp->stop();
    for (auto& [id, channel] : auditionLayerChannels_) channel.glideRamp->stop();
    // A prewarm thread posts its end to the loop; none may outlive the engine's loop.
    cancelAudioPrewarm();
    // The list holds weak pointers, so a prewarm that is already gone is skipped and only the
    // remaining ones are waited for.
    for (auto& weak : prewarmThreads_)
        if (auto task = weak.lock()) task->detachAndWait();
    {
        std::lock_guard<std::mutex> held(buildGate_->lock);
        buildGate_->open = false;
    }
    // The render callback holds the box weakly; wait out a block that still runs with it.
    std::weak_ptr<PlaybackEngine*> box = box_;
    // Drops the engine's own reference; the box then expires once no block holds a locked copy. If
    // no box was ever made, the weak pointer is already expired and the loop ends at once.
    box_.reset();
    while (!box.expired()) {}
    // Tests the stored pointer instead of calling session(), which would bind the shared session
    // during teardown.
    if (mixLoopInstalled_ && services_.session) services_.session->setRenderSource({});
    if (monitorInputHandle_ && services_.session) services_.session->removeInputConsumer(*monitorInputHandle_);
    releaseRecording();
    hop_.reset();
}

// Binds the process-wide session on first use, so an engine that never needs a device leaves the
// pointer null.
AudioSession& PlaybackEngine::session() {
    if (!services_.session) services_.session = &AudioSession::shared();
    return *services_.session;
}

double PlaybackEngine::now() const { return services_.now(); }

// --- Sample rate and position --------------------------------------------------------------------

double PlaybackEngine::playbackRenderSampleRate() const {
    return authority_ ? authority_->effective() : fallbackSampleRate;
}

// This value is a divisor for the position methods, so it never falls below 1; a rate of 0 or NaN
// also yields 1.
double PlaybackEngine::currentRenderSampleRate() const {
    const double rate = playbackRenderSampleRate();
    return rate > 1 ? rate : 1;
}

std::uint64_t PlaybackEngine::currentPlaybackSample() const { return hub_->clock.position(); }

double PlaybackEngine::currentPlaybackSec() const {
    // For example, 88200 samples at 44100 Hz is 2.0 seconds.
    return static_cast<double>(currentPlaybackSample()) / currentRenderSampleRate();
}

double PlaybackEngine::currentPlayheadSec() const {
    return static_cast<double>(hub_->musicalPosition()) / currentRenderSampleRate();
}

std::optional<double> PlaybackEngine::currentPlayheadBar() const {
    const auto playing = hub_->timeline();
    if (!playing) return std::nullopt;
    return barAtSeconds(currentPlayheadSec(), playing->tempoSlots, playing->timeSignatures);
}

void PlaybackEngine::applyReportedRate(double rate, bool authoritative) {
    const AudioSessionState& state = session().state.get();
    // The authority is created by the first reported rate; until then the fallback rate is in
    // force.
    if (!authority_) {
        authority_ = std::make_unique<SampleRateAuthority>(rate, SampleRateAuthority::combinationKey(state));
        // The correction callback holds only a weak token, so a call after the engine's members
        // are destroyed returns before touching them.
        std::weak_ptr<int> alive = alive_;
        authority_->onCorrection = [this, alive](double) {
            if (alive.expired()) return;
            reconcileMonitorBackendSampleRate();
            reconcilePlaybackBackendsSampleRate();
        };
    }
    // The device combination is updated before the rate, so the rate is taken in for the devices
    // now in use. Either the caller's flag or the session's own is enough to adopt it as
    // authoritative.
    authority_->setDeviceCombination(SampleRateAuthority::combinationKey(state));
    if (authoritative || state.sampleRateIsAuthoritative) authority_->adoptAuthoritative(rate);
    else authority_->applyReported(rate);
}

// --- Mix values ----------------------------------------------------------------------------------

void PlaybackEngine::setPlayingState(bool playing) { isPlaying_->store(playing, std::memory_order_relaxed); }

// Stores, rebuilds, then notifies, so a subscriber to the change already finds the new gain in
// place.
void PlaybackEngine::setVolume(float volumeDb, const std::string& trackID) {
    storedVolumes_[trackID] = clampVolumeDb(volumeDb);
    rebuildMixGainSnapshot();
    volumePanDidChange_.send();
}

void PlaybackEngine::setPan(float pan, const std::string& trackID) {
    const float q = clampPan(pan);
    storedPans_[trackID] = q;
    // Maps -100...100 to 0...1: -100 gives 0, 0 gives 0.5, 50 gives 0.75.
    const float n = q >= 100.0f ? 1.0f : (q + 100.0f) / 200.0f;
    if (auto it = backends_.find(trackID); it != backends_.end()) it->second->setPan(n);
    if (auto it = audioBackends_.find(trackID); it != audioBackends_.end()) it->second->setPan(n);
    if (monitorTrackID_ && *monitorTrackID_ == trackID && monitorBackend_) monitorBackend_->setPan(n);
    if (auto it = monitorGroupChannels_.find(trackID); it != monitorGroupChannels_.end()) it->second.backend->setPan(n);
    // Controller 10 is MIDI pan. It is sent in addition to the direct pan, and only when the track
    // has both a source and an assigned channel.
    if (auto it = backends_.find(trackID); it != backends_.end()) {
        if (auto channel = channels_.find(trackID); channel != channels_.end())
            it->second->cc(channel->second, 10, PanScale::midi(q));
    }
    volumePanDidChange_.send();
}

void PlaybackEngine::setMute(bool muted, const std::string& trackID) {
    if (muted) isMuted_.insert(trackID);
    else isMuted_.erase(trackID);
    publishRenderValues();
    rebuildMixGainSnapshot();
}

void PlaybackEngine::setSolo(bool solo, const std::string& trackID) {
    if (solo) soloInsts_.insert(trackID);
    else soloInsts_.erase(trackID);
    publishRenderValues();
    rebuildMixGainSnapshot();
}

// Replaces both sets whole: a track absent from the map ends up neither muted nor soloed.
// Everything is published once at the end instead of once per track.
void PlaybackEngine::applySoloMuteStates(const SoloMuteStateMap& states) {
    std::set<std::string> muted, soloed;
    for (const auto& [id, state] : states) {
        if (!state.isEnabled) muted.insert(id);
        if (state.solo) soloed.insert(id);
    }
    isMuted_ = std::move(muted);
    soloInsts_ = std::move(soloed);
    publishRenderValues();
    rebuildMixGainSnapshot();
}

std::vector<std::string> PlaybackEngine::storedMixTrackIDs() const {
    std::set<std::string> ids;
    for (const auto& [id, v] : storedVolumes_) ids.insert(id);
    for (const auto& [id, v] : storedPans_) ids.insert(id);
    return {ids.begin(), ids.end()};
}

// Erases the stored values only; gains already handed to the mix core stay until the next
// rebuildMixGainSnapshot().
void PlaybackEngine::clearStoredMix(const std::string& trackID) {
    storedVolumes_.erase(trackID);
    storedPans_.erase(trackID);
}

// Linear gain of a track after mute and solo. Without a stored volume the base is 1.0 (0 dB). Once
// any bus is soloed, the track must also reach a soloed bus through its output or a send,
// otherwise it gets 0.
float PlaybackEngine::volumeForTrack(const std::string& trackID) const {
    float base = 1.0f;
    if (auto it = storedVolumes_.find(trackID); it != storedVolumes_.end()) base = PlaybackGain::amplitude(it->second);
    const bool audible = MixGate::isAudible(!soloInsts_.empty(), soloInsts_.count(trackID) > 0,
                                            isMuted_.count(trackID) > 0);
    if (busSolos_.empty()) return audible ? base : 0.0f;
    static const TrackRouting none;
    auto route = trackRoutes_.find(trackID);
    const TrackRouting& r = route == trackRoutes_.end() ? none : route->second;
    return audible && MixGate::routesToSoloBus(r.outputBusID, r.sends, busSolos_) ? base : 0.0f;
}

// Collects each track that has a stored volume, a solo or a mute, so a muted track without a
// stored volume still gets its explicit 0.
void PlaybackEngine::rebuildMixGainSnapshot() {
    std::set<std::string> keys;
    for (const auto& [id, v] : storedVolumes_) keys.insert(id);
    keys.insert(soloInsts_.begin(), soloInsts_.end());
    keys.insert(isMuted_.begin(), isMuted_.end());
    MixCore::GainState state;
    for (const auto& key : keys) state.gains[key] = volumeForTrack(key);
    for (const auto& [bus, gain] : busMixVolumes_) {
        float g = gain;
        // Mute wins over solo: a bus that is both stays at 0. With only bus A soloed, A keeps its
        // gain and an unmuted bus B drops to 0.
        if (busMutes_.count(bus) || (!busSolos_.empty() && !busSolos_.count(bus))) g = 0.0f;
        state.gains[bus] = g;
    }
    // The default turns to 0 as soon as any track or bus is soloed.
    state.defaultGain = soloInsts_.empty() && busSolos_.empty() ? 1.0f : 0.0f;
    state.busPans = busMixPans_;
    mixCore_->setGains(std::move(state));
}

void PlaybackEngine::setMasterVolumeDb(float volumeDb) {
    masterVolumeDb_.store(std::isnan(volumeDb) ? -120.0f : volumeDb, std::memory_order_relaxed);
}

void PlaybackEngine::setMasterMuted(bool muted) { masterMuted_.store(muted, std::memory_order_relaxed); }

// --- Level publishing ----------------------------------------------------------------------------

void PlaybackEngine::publishLevelScratch(const std::string& masterKey) {
    // Null when there is no block to publish. The previous keys are then kept as they are, so the
    // loop further down zeroes nothing and the meters hold their values.
    const LevelPublishScratch::State* block = levelScratch_.latest();
    std::set<std::string> keys;
    if (block) {
        for (std::size_t i = 0; i < block->count; ++i) {
            const std::string& id = block->id(i);
            levelStore_->update(id, {block->left[i], block->right[i]});
            keys.insert(id);
            // Only ever raises the peak, so a loud block is still seen by a soft stop check that
            // runs several publishes later.
            softStopPeak_ = std::max({softStopPeak_, block->left[i], block->right[i]});
        }
        levelStore_->update(masterKey, {block->masterL, block->masterR});
        softStopPeak_ = std::max({softStopPeak_, block->masterL, block->masterR});
        keys.insert(masterKey);
    } else {
        keys = publishedLevelKeys_;
    }
    // Zeroes meters that had a level last time but not now. After {a, b} and then {a}, b is
    // written 0 once and leaves the set.
    for (const auto& key : publishedLevelKeys_)
        if (!keys.count(key)) levelStore_->update(key, {0.0f, 0.0f});
    publishedLevelKeys_ = std::move(keys);
}

// Both times are seconds of the engine's clock; the lag is kept in milliseconds. In debug mode it
// logs at most once every 2 seconds. Block and overrun figures are differences since the last
// report, while maxMs is the maximum since the counters were last reset.
void PlaybackEngine::noteRTStatsFrame(double budgetMs, double hopEnqueuedAt) {
    if (!Logger::isDebugMode()) return;
    const double t = now();
    hopLagMaxMs_ = std::max(hopLagMaxMs_, (t - hopEnqueuedAt) * 1000.0);
    if (t - rtStatsLastAt_ < 2.0) return;
    rtStatsLastAt_ = t;
    const RTBlockStatsState s = rtBlockStats_.read();
    const std::int64_t dBlocks = s.blocks - rtStatsLastBlocks_;
    const std::int64_t dOverruns = s.overruns - rtStatsLastOverruns_;
    rtStatsLastBlocks_ = s.blocks;
    rtStatsLastOverruns_ = s.overruns;
    char fields[160];
    std::snprintf(fields, sizeof fields, " maxMs=%.2f hopLagMaxMs=%.1f budget=%.2f sr=%lld", s.maxMs, hopLagMaxMs_,
                  budgetMs, static_cast<long long>(std::llround(currentRenderSampleRate())));
    Logger::warn("[RTSTATS] blocks=" + std::to_string(dBlocks) + " overruns=" + std::to_string(dOverruns) + fields);
    hopLagMaxMs_ = 0;
}

// --- Voice limit and instruments -----------------------------------------------------------------

void PlaybackEngine::setPlaybackVoiceLimit(std::int64_t n) {
    // Clamping comes before the comparison, so asking for 300 while the limit is 256 changes
    // nothing and keeps the pool. A real change replaces the pool, so samplers pooled under the
    // old limit are not reused.
    const std::int64_t limit = std::clamp<std::int64_t>(n, 64, 256);
    if (limit == playbackVoiceLimit_) return;
    playbackVoiceLimit_ = limit;
    sfizzPool_ = SfizzBackendPool();
    Logger::info("[TD-1350] 播放复音上限=" + std::to_string(limit) + "（池已清空，下次播放生效）");
}

// An explicit flag wins even when it is false; the exact name "drum" decides only for tracks
// without one.
bool PlaybackEngine::isDrumTrackFlag(const std::string& trackID, const std::string& instName) const {
    if (auto it = trackDrumFlags.find(trackID); it != trackDrumFlags.end()) return it->second;
    return instName == "drum";
}

}  // namespace qarn
