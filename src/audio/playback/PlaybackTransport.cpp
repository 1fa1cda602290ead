// Starting, pausing, stopping and looping the transport: the MIDI side of a play start, the ring-out
// after a pause, the teardown of the playback graph, and the loop region in samples.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/devices/AudioSession.h"
#include "audio/devices/SampleRateAuthority.h"
#include "audio/mix/PlaybackTimeline.h"
#include "audio/mix/RealtimeLoudnessMeter.h"
#include "audio/mix/SampleTimelineBuilder.h"
#include "audio/mix/TrackLevelStore.h"
#include "audio/playback/PlaybackActionMarks.h"
#include "audio/playback/PlaybackCrashDiagnostics.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackEngineParts.h"
#include "audio/sources/AudioClipBackend.h"
#include "audio/sources/SfizzBackend.h"
#include "foundation/AIDebug.h"
#include "foundation/Logger.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/document/AppConstants.h"
#include "platform/ConcurrentBuild.h"

namespace qarn {

namespace {

// Ticks per quarter note for the conversions below. Bars, ticks and seconds pass through several
// calls, and each has to be given this same value or the results would be out of scale.
constexpr double transportTPQ = 480;

// Seconds that are not finite or negative count as the song's start.
double usableSeconds(double seconds) { return std::isfinite(seconds) && seconds > 0 ? seconds : 0; }

// round(seconds × rate), half away from zero, within what a sample count holds.
std::uint64_t secondsToSample(double seconds, double rate) {
    // 1.5 seconds at 44100 give 66150 samples.
    const double samples = std::round(usableSeconds(seconds) * rate);
    // Tested again after the multiplication, because finite seconds times a rate can still
    // overflow to infinity, and the rate itself may not be finite.
    if (!std::isfinite(samples) || samples <= 0) return 0;
    // The limit lies just below the largest signed 64-bit number, about 9.22e18, so the result
    // also fits where sample counts are signed.
    if (samples >= 9.2e18) return static_cast<std::uint64_t>(9.2e18);
    return static_cast<std::uint64_t>(samples);
}

// Converting a double that is out of range to an integer is undefined in C++, hence the clamp.
// Infinity and NaN give 0.
std::int64_t clampedSignedSamples(double samples) {
    if (!std::isfinite(samples)) return 0;
    return static_cast<std::int64_t>(std::clamp(samples, -9.2e18, 9.2e18));
}

}  // namespace

// --- Time functions ------------------------------------------------------------------------------

std::int64_t PlaybackEngine::passStartSample() const {
    // Uses the same rounding as the clock position set in play(), so the two agree to the sample.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(
        secondsToSample(playbackStartTime, currentRenderSampleRate()), std::numeric_limits<std::int64_t>::max()));
}

// Returns a function from a bar, counted from 0, to seconds. A tempo map of two or more slots
// wins; otherwise the single tempo applies, with the time signatures if there are some and with
// one fixed bar length if not. The function holds copies of the lists, so it may outlive the
// arguments.
PlaybackEngine::BarToSec PlaybackEngine::makeBarToSecCore(double tempo, int64_t beatsPerBar, int64_t beatUnit,
                                                          const std::vector<TimeSignatureSlot>& timeSignatures,
                                                          const std::vector<TempoSlot>& tempoSlots) {
    // An unusable tempo counts as 120, which is 2 quarter notes per second.
    const double bps = (std::isfinite(tempo) && tempo > 0 ? tempo : 120.0) / 60.0;
    if (tempoSlots.size() >= 2)
        return [timeSignatures, tempoSlots](double bar) {
            return AppConstants::tickToSec(AppConstants::barToTick(bar, timeSignatures, transportTPQ), tempoSlots,
                                           transportTPQ);
        };
    if (!timeSignatures.empty())
        return [timeSignatures, bps](double bar) {
            // Ticks become quarter notes and then seconds: at 120, tick 960 is 2 quarters, or 1
            // second.
            return AppConstants::barToTick(bar, timeSignatures, transportTPQ) / transportTPQ / bps;
        };
    // The bar length in quarter notes: 6/8 gives 6 × 4 / 8 = 3, so at a tempo of 120 bar 2 begins
    // at 2 × 3 / 2 = 3 seconds. A beat unit of zero or less counts as 4.
    const double quarters = static_cast<double>(beatsPerBar) * 4.0 / static_cast<double>(beatUnit > 0 ? beatUnit : 4);
    return [quarters, bps](double bar) { return bar * quarters / bps; };
}

// Goes from bar to tick to seconds. A bar that is negative or not finite counts as 0, and the
// result is held to the same rule, so callers get a usable position whatever the lists contain.
double PlaybackEngine::secondsAtBar(double bar, const std::vector<TempoSlot>& tempoSlots,
                                    const std::vector<TimeSignatureSlot>& timeSignatures) {
    const double usableBar = std::isfinite(bar) && bar > 0 ? bar : 0;
    return usableSeconds(AppConstants::tickToSec(AppConstants::barToTick(usableBar, timeSignatures, transportTPQ),
                                                 tempoSlots, transportTPQ));
}

// The way back from secondsAtBar, through the same ticks and with the same limits at both ends.
double PlaybackEngine::barAtSeconds(double seconds, const std::vector<TempoSlot>& tempoSlots,
                                    const std::vector<TimeSignatureSlot>& timeSignatures) {
    const double bar = AppConstants::tickToBar(
        AppConstants::secToTick(usableSeconds(seconds), tempoSlots, transportTPQ), timeSignatures, transportTPQ);
    return std::isfinite(bar) && bar > 0 ? bar : 0;
}

// Returns a function from a tick to seconds counted from the start of the pass. At 120, tick 1920
// is at 2 seconds; with a start at 0.5 it gives 1.5. Ticks before the start come out negative and
// are not cut off here.
std::function<double(double)> PlaybackEngine::makeTickToRelSec(const std::vector<TempoSlot>& tempoSlots,
                                                               double fallbackTempo, double startTime) {
    if (tempoSlots.size() >= 2)
        return [tempoSlots, startTime](double tick) {
            return AppConstants::tickToSec(tick, tempoSlots, transportTPQ) - startTime;
        };
    // A single slot is a constant tempo and needs no map. It takes precedence over the fallback
    // tempo.
    double tempo = tempoSlots.size() == 1 ? tempoSlots.front().tempo : fallbackTempo;
    if (!(std::isfinite(tempo) && tempo > 0)) tempo = 120;
    return [tempo, startTime](double tick) { return tick / transportTPQ / (tempo / 60.0) - startTime; };
}

// --- Play start ----------------------------------------------------------------------------------

std::shared_ptr<const PlaybackTimeline> PlaybackEngine::heldTimeline() {
    // The pointer is copied under the lock, so the caller can go on reading its timeline after
    // clearTimelines or a new pass has replaced the held one. It is null when nothing is held.
    return timelineHolder_.withLock([](HeldTimeline& held) { return held.timeline; });
}

// Matches the held timeline, but a separate call may already see the next one. clearTimelines
// leaves it empty, so test it before calling it.
std::function<double(double)> PlaybackEngine::heldTimelineRel() {
    return timelineHolder_.withLock([](HeldTimeline& held) { return held.rel; });
}

// Goes up each time a timeline is set or cleared. Work that noted the number when it began can
// compare it later to see whether its timeline is still the held one.
std::uint64_t PlaybackEngine::heldTimelineGeneration() {
    return timelineHolder_.withLock([](HeldTimeline& held) { return held.generation; });
}

// Makes the timeline the held one and returns the sound of each of its tracks, ready for
// loadPrograms.
std::vector<std::pair<std::string, Sound>> PlaybackEngine::prepareTimeline(const PlaybackTimeline& timeline,
                                                                           double startTime,
                                                                           const std::vector<TempoSlot>& tempoSlots,
                                                                           double tempo) {
    auto rel = makeTickToRelSec(tempoSlots, tempo, startTime);
    auto held = std::make_shared<const PlaybackTimeline>(timeline);
    // The copy and the conversion function are made beforehand, so the lock covers only the
    // assignments. All three change under one lock, so no reader sees a new timeline with an old
    // conversion or number.
    timelineHolder_.withLock([&](HeldTimeline& state) {
        state.timeline = held;
        state.rel = rel;
        state.generation += 1;
    });
    std::vector<std::pair<std::string, Sound>> sounds;
    const SoundLibraryStore& library = SoundLibraryStore::shared();
    for (const auto& [id, events] : timeline.tracks) {
        auto it = trackSoundIDMap.find(id);
        // An empty sound ID is treated like a missing one.
        const std::string soundID = it == trackSoundIDMap.end() || it->second.empty() ? fallbackSoundID : it->second;
        sounds.emplace_back(id, TrackSoundResolver::sound(soundID, false, library));
    }
    return sounds;
}

// Loads the given sounds into the sfizz sources, several at a time. Tracks without a source or
// with another kind of source are passed over, so attachMIDITrackNode has to run first.
void PlaybackEngine::loadPrograms(const std::vector<std::pair<std::string, Sound>>& items) {
    struct Work {
        std::shared_ptr<SfizzBackend> backend;
        Sound sound;
        // Resolved here on the main thread: the library stores are the main thread's, so the
        // workers only load from these locations.
        std::vector<std::pair<SoundAssetRef, std::optional<std::filesystem::path>>> locations;
    };
    std::vector<Work> work;
    const SoundLibraryStore& library = SoundLibraryStore::shared();
    for (const auto& [id, sound] : items) {
        auto soundID = trackSoundIDMap.find(id);
        // rfind with position 0 matches only at the start of the ID, so this tests for a prefix.
        if (soundID != trackSoundIDMap.end() && soundID->second.rfind("ext:", 0) == 0) continue;
        auto backend = backends_.find(id);
        if (backend == backends_.end()) continue;
        auto sfizz = std::dynamic_pointer_cast<SfizzBackend>(backend->second);
        if (!sfizz) continue;
        Work item{sfizz, sound, {}};
        // The location of the fallback sound is looked up too, in case the source asks for it
        // during the load. The workers get no location for an asset outside these two.
        for (const Sound& candidate : {sound, TrackSoundResolver::gmFallbackSound(sound)})
            item.locations.emplace_back(candidate.asset, TrackSoundResolver::url(candidate.asset, library));
        work.push_back(std::move(item));
    }
    // With nothing to load the flag is cleared and no worker is started.
    if (work.empty()) {
        isSFZLibraryLoaded = false;
        return;
    }
    // Each index works on its own entry, and the vector no longer changes, so the references into
    // it stay valid. The returned 0 is not used.
    buildConcurrently<int>(work.size(), [&work](std::size_t index) {
        const Work& item = work[index];
        item.backend->loadSound(item.sound,
                                [&item](const SoundAssetRef& asset) -> std::optional<std::filesystem::path> {
                                    for (const auto& [ref, url] : item.locations)
                                        if (ref == asset) return url;
                                    return std::nullopt;
                                });
        return 0;
    });
    // One track with a real layer is enough. This replaces the value loadSFZLibrary set from the
    // number of assets found.
    isSFZLibraryLoaded = std::any_of(work.begin(), work.end(),
                                     [](const Work& item) { return item.backend->realAssetLayerCount() > 0; });
}

// Starts a pass from nothing: ends the previous one, stores the inputs, settles the sample rate,
// builds and loads the sources, starts the device loop, and hands the timeline to the hub last.
// The order matters because each step reads what the earlier ones left. The two unnamed maps are
// not used. False means that the device loop could not be started.
bool PlaybackEngine::play(const PlaybackTimeline& timeline, double tempo, double startBar, int64_t beatsPerBar,
                          int64_t beatUnit, const std::map<std::string, std::string>& instruments,
                          const std::map<std::string, bool>& drumFlags,
                          const std::vector<TimeSignatureSlot>& timeSignatures,
                          const std::vector<TempoSlot>& tempoSlots, const std::map<std::string, float>&,
                          const std::map<std::string, float>&, const std::map<std::string, std::string>& soundIDs,
                          const std::map<std::string, std::vector<uint8_t>>& instrumentStates,
                          const std::map<std::string, SoloTrackGlide::Config>& glideConfigs,
                          const std::map<std::string, SoundLoadInjection>& injections) {
    // 1. A record request made before the start survives the internal stop.
    const bool requested = recordRequested;
    if (auto marks = PlaybackActionMarks::installed()) marks->markPlay();
    // A prewarm still running would decode beside the start; what it finished stays cached.
    cancelAudioPrewarm();
    // Also drops the sources and channels of the previous pass, so that the tracks below are
    // attached to an empty graph.
    stop();
    recordRequested = requested;

    // 2, 3.
    trackInstruments = instruments;
    // These maps are filled before any track is attached, because attachMIDITrackNode and the
    // functions it calls read the sound, plugin state, glide range and injection from them.
    trackDrumFlags = drumFlags;
    trackSoundIDMap = soundIDs;
    trackInstrumentStatesMap = instrumentStates;
    trackGlideConfigs = glideConfigs;
    trackSoundInjections = injections;
    const double bar = std::isfinite(startBar) && startBar > 0 ? startBar : 0;
    const double startTime = usableSeconds(
        makeBarToSecCore(tempo, beatsPerBar, beatUnit, timeSignatures, tempoSlots)(bar));
    // Kept for the whole pass: passStartSample and loopParams count from here, and
    // seekToBarWhilePlaying moves it.
    playbackStartTime = startTime;
    playbackTempo = tempo;
    playbackStartBar = bar;

    // 4, 5.
    installMixLoop();
    // The rate has to be settled before the sources are made, since each is built for the rate
    // current at that moment. If the session reports none and no usable rate is known, 44100 is
    // used.
    const double reported = session().state.get().sampleRate;
    if (reported > 0) applyReportedRate(reported, false);
    if (!(playbackRenderSampleRate() > 0)) applyReportedRate(44100, false);
    if (!authority_) applyReportedRate(44100, false);

    // 6, 7.
    if (playbackRateRebuildPending) {
        AIDebug::log("[TD-1683] 播放链按真值 " + std::to_string(std::llround(currentRenderSampleRate())) +
                     " 重建（上轮播放中矫正挂账）");
        // Clearing the mark is enough here: the old sources are gone, and those attached below are
        // made at the current rate.
        playbackRateRebuildPending = false;
    }
    consumeSoundInjectionRebuildPending();
    consumeGlideRangeRebuildPending();

    // 8, 9.
    for (const auto& [id, events] : timeline.tracks) {
        std::optional<float> pan;
        if (auto stored = storedPans_.find(id); stored != storedPans_.end()) pan = stored->second;
        attachMIDITrackNode(id, pan);
    }
    // The inner call runs first: it sets the held timeline and names the sounds, which
    // loadPrograms then loads into the sources attached above.
    loadPrograms(prepareTimeline(timeline, startTime, tempoSlots, tempo));
    refreshGlideRegionTables();

    // 10.
    applyMasterChain();

    // 11.
    if (!suppressDeviceLoop && !installMixLoop()) {
        Logger::error("引擎启动失败，请检查音频设备");
        // Returns before the playing state is set and before the hub gets a timeline, so no note
        // is dispatched.
        return false;
    }

    // 12 - 14.
    installMetering();
    loudnessMeter_->beginSession(currentRenderSampleRate());
    publishRenderValues();
    rebuildMixGainSnapshot();
    setPlayingState(true);

    // 15, 16: the clock first, so that no block dispatches the new timeline at the old position.
    const double rate = currentRenderSampleRate();
    hub_->clock.seek(secondsToSample(startTime, rate));
    // Built at the same `rate` as the clock position. Two different rates would not line up:
    // second 2 is sample 96000 at 48000 but 88200 at 44100.
    hub_->swap(SampleTimelineBuilder::build(timeline, rate, trackGlideConfigs));

    // 17.
    startRecordingIfArmed(bar);
    startMIDIRecordingIfArmed(bar, tempo);

    // 18.
    PlaybackCrashDiagnostics::record(
        "play tracks=" + std::to_string(timeline.tracks.size()) + " audio=" + std::to_string(audioBackends_.size()) +
        " startBar=" + std::to_string(bar) + " tempoSlots=" + std::to_string(tempoSlots.size()));
    return true;
}

// Starts from a bar alone by way of the installed transportStarter, which has to supply the
// timeline and the rest. Without one nothing starts and the result is false.
bool PlaybackEngine::play(double fromBar) {
    if (!transportStarter) return false;
    return transportStarter(std::isfinite(fromBar) && fromBar > 0 ? fromBar : 0);
}

// --- Pause, stop and teardown --------------------------------------------------------------------

void PlaybackEngine::clearTimelines() {
    // With no timeline in the hub there are no further events to dispatch.
    hub_->swap(std::shared_ptr<const SampleTimeline>{});
    lastLiveBuild_.reset();
    timelineHolder_.withLock([](HeldTimeline& held) {
        held.timeline = nullptr;
        held.rel = nullptr;
        // Counted up on clearing as well, so that a build begun for the old timeline can be told
        // from a current one.
        held.generation += 1;
    });
}

// Ends the pass but leaves the sources and their effects in place, so that releases and reverb can
// ring out. The soft stop started at the end takes the graph down once the sound has died away.
// Mutes and solos are kept, unlike in stop().
void PlaybackEngine::pause() {
    // A build still in flight belongs to the pass that ends here.
    cancelLiveRefresh();
    // Cleared before the note-offs; the other way round, a block in between could start a note
    // that nothing would end.
    clearTimelines();
    for (auto& [id, backend] : backends_) backend->allNotesOff();
    for (auto& [id, clip] : audioBackends_) clip->allNotesOff();
    // Has to come before the soft stop, whose timer gives up as soon as it finds the engine
    // playing.
    setPlayingState(false);
    loudnessMeter_->endSession();
    finalizeRecording();
    finalizeMIDIRecording();
    recordRequested = false;
    startSignalDrivenSoftStop();
    PlaybackCrashDiagnostics::record("pause tracks=" + std::to_string(backends_.size()) +
                                     " audio=" + std::to_string(audioBackends_.size()));
}

// Checks the output level at intervals after a pause. The generation number ties each timer to its
// own pause, so a check from an earlier one can do nothing to a later one.
void PlaybackEngine::startSignalDrivenSoftStop() {
    const std::uint64_t generation = ++softStopGeneration_;
    softStopStartedAt_ = now();
    softStopSilentSince_.reset();
    softStopPeak_ = 0;
    softStopTimer_.cancel();
    // Expires with the engine. The timer's closure tests it before it touches any member.
    std::weak_ptr<int> alive = alive_;
    softStopTimer_ = services_.loop->repeat(softStopPeriod, [this, alive, generation] {
        if (alive.expired()) return;
        if (generation == softStopGeneration_ && !isPlaying()) {
            checkSoftStopSignal(generation);
        } else {
            softStopTimer_.cancel();
        }
    });
}

// One check of the ring-out. The graph is taken down when the sound has stayed below the threshold
// for long enough, or when the longest allowed time has passed.
void PlaybackEngine::checkSoftStopSignal(std::uint64_t generation) {
    const double t = now();
    // The timer is cancelled first, and the generation and playing state are tested again right
    // before the teardown, so that sources of a newer pass are not removed.
    const auto finish = [this, generation] {
        cancelSoftStopCheck();
        if (softStopGeneration_ != generation || isPlaying()) return;
        levelStore_->zeroAll();
        teardownPlaybackGraph();
    };
    // Ends a ring-out that never falls silent, such as an effect that feeds itself.
    if (softStopStartedAt_ && t - *softStopStartedAt_ >= softStopLongest) {
        finish();
        return;
    }
    // The block peaks themselves: the meters' falling display would hold "loud" for seconds.
    const float peak = softStopPeak_;
    // Reset after reading, so that the next check judges only what was rendered since this one.
    softStopPeak_ = 0;
    // A single loud stretch starts the count of silence again from zero.
    if (peak >= softStopThreshold) {
        softStopSilentSince_.reset();
        return;
    }
    // Notes when the silence began. Were the hold half a second, silence first seen at 10.0 would
    // end the ring-out at the first check from 10.5 on.
    if (!softStopSilentSince_) softStopSilentSince_ = t;
    if (t - *softStopSilentSince_ >= softStopSilenceHold) finish();
}

// Stops the timer and forgets its times, but leaves the generation alone: the check that calls
// this compares it straight afterwards.
void PlaybackEngine::cancelSoftStopCheck() {
    softStopTimer_.cancel();
    softStopStartedAt_.reset();
    softStopSilentSince_.reset();
}

// Waits until the count of rendered blocks changes or the time is up. Without a device loop no
// block would come, so it returns at once. It keeps the calling thread busy, so the time should be
// short; stop() allows 10 milliseconds.
void PlaybackEngine::awaitRenderedBlock(double seconds) {
    if (!mixLoopInstalled_) return;
    const std::uint64_t seen = renderedBlocks_.load(std::memory_order_acquire);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (renderedBlocks_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

void PlaybackEngine::stop() {
    // Nothing queued on the main loop runs inside stop (a count-in's start among it), and a stop
    // reached from inside one is already being done.
    if (inStop_) return;
    // Reset on the last line. A return added in between would leave it set, and every later stop()
    // would do nothing.
    inStop_ = true;
    // stop() takes the graph down itself, so a ring-out left by a pause has no more to do.
    cancelSoftStopCheck();
    cancelLiveRefresh();
    // The next pass builds its audio afresh: a signature of an earlier pass could match a document
    // that changed and changed back while stopped.
    lastAudioRefreshSignature.reset();
    // Takes are written from what was captured before anything else changes.
    finalizeRecording();
    finalizeMIDIRecording();
    recordRequested = false;
    // As in pause(), the timeline goes before the note-offs, so that no new note follows them.
    clearTimelines();
    levelStore_->zeroAll();
    for (auto& [id, backend] : backends_) backend->allNotesOff();
    // Lets the device render the note-offs while the sources still exist.
    awaitRenderedBlock(0.01);
    teardownPlaybackGraph();
    // Mutes and solos last only until a stop; the values for the render side are published again
    // below to match.
    isMuted_.clear();
    soloInsts_.clear();
    publishRenderValues();
    setPlayingState(false);
    loudnessMeter_->endSession();
    PlaybackCrashDiagnostics::record("stop tracks=" + std::to_string(backends_.size()) +
                                     " audio=" + std::to_string(audioBackends_.size()));
    inStop_ = false;
}

// Stops only if something is playing and says whether it did, so that the caller can tell if it
// interrupted a playback.
bool PlaybackEngine::stopIfPlayingForExport() {
    if (!isPlaying()) return false;
    stop();
    return true;
}

// Drops all track sources and processors, and parks the reusable sfizz sources for the next pass.
// Plugin instances leave the map too, but the registry keeps them.
void PlaybackEngine::teardownPlaybackGraph() {
    const double rate = currentRenderSampleRate();
    for (auto& [id, backend] : backends_) {
        // Taken off before the source is parked, so that it does not go on using a processor that
        // clearProcessors lets go below.
        backend->setEffectChain(nullptr);
        auto sfizz = std::dynamic_pointer_cast<SfizzBackend>(backend);
        // The cast gives null for other kinds of source. The conditions match those in
        // makePlaybackBackend: a source with its own bend range or injection would be wrong for a
        // plain track.
        if (sfizz && !sfizz->bendRangeSemitonesForLoad() && sfizz->soundLoadInjectionForLoad().isNeutral())
            sfizzPool_.store(sfizz, id, rate);
    }
    backends_.clear();
    trackEffects_.clearProcessors();
    rebuildMixSnapshot();
    audioBackends_.clear();
    channels_.clear();
    // Rebuilt again so that the snapshot no longer lists the audio clips either.
    rebuildMixSnapshot();
}

// --- Loop region and seek ------------------------------------------------------------------------

std::optional<PlaybackEngine::LoopParams> PlaybackEngine::loopParams(
    const std::vector<TempoSlot>& tempoSlots, const std::vector<TimeSignatureSlot>& timeSignatures) const {
    if (!loopBarsState || !loopBarsState->enabled) return std::nullopt;
    const LoopBars loop = *loopBarsState;
    // Written as negated comparisons so that NaN is refused too. A loop ending at or before the
    // start bar is left out, since playback would never reach its end: from bar 8, a loop of 4 to
    // 8 is refused and one of 4 to 12 is used.
    if (!(loop.start < loop.end) || !(loop.end > playbackStartBar)) return std::nullopt;
    const double rate = currentRenderSampleRate();
    const auto seconds = [&](double bar) {
        return AppConstants::tickToSec(AppConstants::barToTick(bar, timeSignatures, transportTPQ), tempoSlots,
                                       transportTPQ);
    };
    LoopParams params;
    params.absStart = secondsToSample(seconds(loop.start), rate);
    params.absEnd = secondsToSample(seconds(loop.end), rate);
    // Two bars very close together can round to the same sample, which would leave a loop of no
    // length.
    if (!(params.absStart < params.absEnd)) return std::nullopt;
    // Counted from the clock's start sample, so that an audio source wraps on the block the hub does.
    const std::uint64_t startSample = secondsToSample(playbackStartTime, rate);
    // Subtracted as doubles, because unsigned numbers would wrap if the end lay before the start.
    // At 48000, a loop from 4 to 8 seconds in a pass begun at 2 has its end at 384000 - 96000 =
    // 288000 and a length of 192000.
    params.endRel = clampedSignedSamples(static_cast<double>(params.absEnd) - static_cast<double>(startSample));
    params.len = static_cast<std::int64_t>(params.absEnd - params.absStart);
    return params;
}

// Sets or clears the hub's loop and notes whether this pass loops. Clearing is explicit, because
// the hub would otherwise keep an earlier region.
void PlaybackEngine::applyLoopToHub(const std::vector<TempoSlot>& tempoSlots,
                                    const std::vector<TimeSignatureSlot>& timeSignatures) {
    const auto params = loopParams(tempoSlots, timeSignatures);
    if (params) {
        hub_->setLoop(params->absStart, params->absEnd);
        loopEngagedThisPass = true;
    } else {
        hub_->setLoop(std::nullopt, std::nullopt);
        loopEngagedThisPass = false;
    }
}

// Remembers the region even when stopped. It reaches the hub here only if a timeline is held,
// because its tempo and signatures are needed to turn bars into samples.
void PlaybackEngine::setLoopBars(double startBar, double endBar, bool enabled) {
    loopBarsState = LoopBars{startBar, endBar, enabled};
    if (auto held = heldTimeline()) applyLoopToHub(held->tempoSlots, held->timeSignatures);
    // Audio sources wrap by themselves, so the hub's new loop does not reach them; their timelines
    // are refreshed from the current arrangement.
    if (isPlaying() && !audioBackends_.empty() && playbackContentProvider_) {
        if (auto content = playbackContentProvider_()) refreshAudioTimelines(content->arrangement, "setLoopBars");
    }
    refreshAudioLoopSession();
    refreshMIDILoopSession();
}

// Moves a running pass to another bar without stopping it, keeping its sources. The result is
// false when nothing is playing, and the caller then has to start a pass instead.
bool PlaybackEngine::seekToBarWhilePlaying(double bar) {
    if (!isPlaying()) return false;
    const double target = std::isfinite(bar) && bar > 0 ? bar : 0;
    auto held = heldTimeline();
    // Without a held timeline there is no tempo map and so no sample to seek to. Only the start
    // bar moves, and the loop flag is worked out from the bars by the same tests as in loopParams.
    if (!held) {
        playbackStartBar = target;
        loopEngagedThisPass = loopBarsState && loopBarsState->enabled && loopBarsState->start < loopBarsState->end &&
                              target < loopBarsState->end;
        return true;
    }
    const double seconds = secondsAtBar(target, held->tempoSlots, held->timeSignatures);
    const std::uint64_t sample = secondsToSample(seconds, currentRenderSampleRate());
    // Both are set before applyLoopToHub below, which reads them through loopParams.
    playbackStartBar = target;
    playbackStartTime = seconds;
    // A build still in flight was made for the old position.
    cancelLiveRefresh();
    hub_->seek(sample);
    if (!audioBackends_.empty() && playbackContentProvider_) {
        if (auto content = playbackContentProvider_()) {
            // Each source starts its rebuilt list from its beginning, as one value.
            refreshAudioTimelines(content->arrangement, "seekWhilePlaying", true);
            // Records the arrangement that the audio sources were just rebuilt from.
            lastAudioRefreshSignature = audioSignature(content->arrangement);
        }
    }
    // Whether the loop applies depends on the new start: with a loop of bars 4 to 8, a jump to bar
    // 20 switches it off and a jump back to bar 2 switches it on again.
    applyLoopToHub(held->tempoSlots, held->timeSignatures);
    PlaybackCrashDiagnostics::record("seekWhilePlaying bar=" + std::to_string(target) +
                                     " targetSample=" + std::to_string(sample));
    return true;
}

}  // namespace qarn
