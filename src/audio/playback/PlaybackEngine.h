#pragma once
// The one real-time playback engine: turns the open arrangement into a running mix on the audio
// session's render thread. Every method runs on the main thread; the render thread reaches engine
// state only through atomics, immutable values swapped whole, and the boxes of the mix core, the
// dispatch hub, the level scratch and the sample-rate authority.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/mix/LevelPublishScratch.h"
#include "audio/mix/LiveMixControls.h"
#include "audio/mix/MixCore.h"
#include "audio/mix/SampleDispatchHub.h"
#include "audio/mix/TrackEffectRegistry.h"
#include "audio/playback/AgentPlaybackEngine.h"
#include "audio/playback/ArrangerPlayer.h"
#include "audio/playback/AudioRecorder.h"
#include "audio/playback/AutomationDispatching.h"
#include "audio/playback/LoopRecordMath.h"
#include "audio/playback/MIDIRecorder.h"
#include "audio/playback/MIDIRecordingLiveStore.h"
#include "audio/playback/MetronomeGrid.h"
#include "audio/playback/MonitorGlide.h"
#include "audio/playback/PreparedPlayback.h"
#include "audio/playback/RecordingLiveStore.h"
#include "audio/sources/AudioClipBackend.h"
#include "audio/sources/SfizzBackendPool.h"
#include "foundation/LockedBox.h"
#include "midi/MIDIRealtimeHub.h"
#include "model/catalogue/Sound.h"
#include "model/document/AudioClip.h"
#include "model/document/MIDICCEvent.h"
#include "model/layers/LayerRouter.h"
#include "model/layers/MonitorCCStateBox.h"
#include "model/layers/MonitorNoteMap.h"
#include "platform/EventLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/RenderSlot.h"

namespace qarn {

class AudioPrewarmTask;
class AudioSession;
class ExternalHostUnit;
class ExternalInstrumentBackend;
class MainHop;
class MonitorInputBox;
class RealtimeLoudnessMeter;
class SampleRateAuthority;
class SpectrumAnalyzer;
class TrackLevelStore;
class RetireQueue;
class SFZAssetStore;

class PlaybackEngine : public ArrangerPlayer,
                       public AgentPlaybackEngine,
                       public LiveMixControls,
                       public AutomationDispatching {
public:
    static constexpr std::int64_t mixCapacity = 4096;
    static constexpr const char* masterLevelKey = "__master__";
    static constexpr double healPeriodSeconds = 0.5;
    static constexpr double loudnessPublishInterval = 0.1;
    static constexpr float liveInputFactor = 0.316f;
    static constexpr const char* fallbackSoundID = "gm-0";
    static constexpr std::uint8_t drumChannel = 9;

    // Block timing counters, written by the render thread once per block.
    struct RTBlockStatsState {
        std::int64_t blocks = 0;
        std::int64_t overruns = 0;
        double maxMs = 0;
    };
    class RTBlockStats {
    public:
        void note(double elapsedMs, double budgetMs) noexcept;
        RTBlockStatsState read();
        void reset();

    private:
        LockedBox<RTBlockStatsState> box_{RTBlockStatsState{}};
    };

    // What the engine needs from the process; the defaults are the process's own.
    struct Services {
        AudioSession* session = nullptr;  // AudioSession::shared()
        EventLoop* loop = nullptr;        // the main loop
        RetireQueue* retireQueue = nullptr;
        // Seconds of a steady clock, for block timing and the level hop; the monotonic clock when empty.
        std::function<double()> now;
        // Runs a live refresh's timeline build away from the main thread; the process's worker pool
        // when empty.
        std::function<void(std::function<void()>)> background;
        // Where live MIDI reaches the monitor; the process's hub when empty.
        std::shared_ptr<MIDIRealtimeHub> midiHub;
        // Where the monitor announces its rebuilds and hears of changed sounds; the default center
        // when empty.
        NotificationCenter* notifications = nullptr;
        // Builds the focused monitor source (sound, track, load injection) instead of the SFZ one;
        // tests inject fakes here.
        std::function<std::shared_ptr<SamplerBackend>(const std::optional<std::string>&,
                                                      const std::optional<std::string>&, const SoundLoadInjection&)>
            monitorBackendFactory;
    };

    // Replaces the default construction of a track's sound source (tests, offline tools).
    using BackendFactory = std::function<std::shared_ptr<SamplerBackend>(const std::string& trackID, double rate)>;

    PlaybackEngine();
    explicit PlaybackEngine(Services services);
    ~PlaybackEngine() override;
    PlaybackEngine(const PlaybackEngine&) = delete;
    PlaybackEngine& operator=(const PlaybackEngine&) = delete;

    // --- Sample rate and position ---------------------------------------------------------------
    double currentRenderSampleRate() const;
    double playbackRenderSampleRate() const;
    std::uint64_t currentPlaybackSample() const;
    double currentPlaybackSec() const;
    // Where the listener is: the position folded into a playing loop as the dispatch hub plays it
    // (the clock itself runs on past the loop's end).
    double currentPlayheadSec() const;
    // The bar the listener is at, read on the tempo and metre maps of the timeline that plays, so
    // that a document edit the engine has not taken up yet moves nothing; none while none plays.
    std::optional<double> currentPlayheadBar() const;
    void applyReportedRate(double rate, bool authoritative);
    // How often the render side asked the block clock, and how often it moved.
    struct ClockDiag {
        std::int64_t calls = 0;
        std::int64_t advances = 0;
    };
    ClockDiag clockDiagSnapshot() const {
        return {hub_->diagCalls.load(std::memory_order_relaxed), hub_->diagAdvances.load(std::memory_order_relaxed)};
    }
    SampleRateAuthority* sampleRateAuthority() const { return authority_.get(); }
    double fallbackSampleRate = 44100;

    // --- AgentPlaybackEngine --------------------------------------------------------------------
    bool isPlaying() const override { return isPlaying_->load(std::memory_order_relaxed); }
    // The transport state as the render thread reads it, for what records the device's output
    // (it outlives the engine).
    std::shared_ptr<const std::atomic<bool>> playingFlag() const { return isPlaying_; }
    double currentSecond() const override { return currentPlayheadSec(); }
    double sampleRate() const override { return currentRenderSampleRate(); }
    void setMute(bool muted, const std::string& trackID) override;
    void setSolo(bool solo, const std::string& trackID) override;
    // The transport state the render thread reads; starting and stopping set it.
    void setPlayingState(bool playing);

    // --- Mix values -----------------------------------------------------------------------------
    void setVolume(float volumeDb, const std::string& trackID) override;
    void setPan(float pan, const std::string& trackID) override;
    void applySoloMuteStates(const SoloMuteStateMap& states) override;
    bool isTrackMuted(const std::string& trackID) const { return isMuted_.count(trackID) > 0; }
    bool isTrackSolo(const std::string& trackID) const { return soloInsts_.count(trackID) > 0; }
    std::map<std::string, float> trackVolumes() const { return storedVolumes_; }
    std::map<std::string, float> trackPans() const { return storedPans_; }
    std::vector<std::string> storedMixTrackIDs() const;
    void clearStoredMix(const std::string& trackID);
    float volumeForTrack(const std::string& trackID) const;
    void rebuildMixGainSnapshot() override;
    std::map<std::string, float>& storedVolumes() override { return storedVolumes_; }
    std::map<std::string, float>& storedPans() override { return storedPans_; }
    Subject<void>& volumePanDidChange() override { return volumePanDidChange_; }
    float masterVolumeDb() const override { return masterVolumeDb_.load(std::memory_order_relaxed); }
    void setMasterVolumeDb(float volumeDb) override;
    bool masterMuted() const override { return masterMuted_.load(std::memory_order_relaxed); }
    void setMasterMuted(bool muted) override;
    void applyMixRouting(const std::vector<MixBus>& buses,
                         const std::map<std::string, TrackRouting>& trackRoutes) override;
    void applyBusMixValues(const std::vector<MixBus>& buses) override;
    const std::set<std::string>& mutedSnapshot() const { return isMuted_; }
    const std::set<std::string>& soloSnapshot() const { return soloInsts_; }

    // --- Level publishing -----------------------------------------------------------------------
    void publishLevelScratch(const std::string& masterKey);
    void noteRTStatsFrame(double budgetMs, double hopEnqueuedAt);
    RTBlockStats& rtBlockStats() { return rtBlockStats_; }
    double hopLagMaxMs() const { return hopLagMaxMs_; }
    TrackLevelStore& levelStore() { return *levelStore_; }
    RealtimeLoudnessMeter& loudnessMeter() { return *loudnessMeter_; }
    MonitorInputBox& monitorInputBox() { return *monitorInputBox_; }

    // --- Mix graph ------------------------------------------------------------------------------
    std::vector<MixCore::Entry> buildMixEntries() const;
    void rebuildMixSnapshot();
    void installMetering();
    MixCore& mixCore() { return *mixCore_; }
    SampleDispatchHub& dispatchHub() { return *hub_; }
    SpectrumAnalyzer& masterChainAnalyzer() { return *masterChainAnalyzer_; }
    // Live input sounds while this is on and some track monitors.
    void setSoftwareMonitoringEnabled(bool on);
    bool softwareMonitoringEnabled() const { return softwareMonitoring_.load(std::memory_order_relaxed); }
    void setMonitoringTrackIDs(std::set<std::string> trackIDs);
    const std::set<std::string>& monitoringTrackIDs() const { return monitoringTrackIDs_; }
    // The master chain the master hook hands the mix core.
    EffectChainHolder& masterChainHolder() { return *masterChainHolder_; }

    // --- Render loop ----------------------------------------------------------------------------
    bool installMixLoop();
    bool mixLoopInstalled() const { return mixLoopInstalled_; }
    bool debugFailInstallMixLoop = false;
    // Render thread: one device block, in slices of at most the mix capacity. Always 0.
    std::int32_t renderMixBlock(float* const* planes, int channels, std::uint32_t frames,
                                std::uint64_t hostTime) noexcept;
    static void fillSilence(float* const* planes, int channels, std::uint32_t frames) noexcept;
    void startHealWatchdog();
    // Heal requests the watchdog has posted.
    std::int64_t healRequestCount() const { return healRequests_; }
    // The host time of the latest rendered block, process-wide.
    static std::atomic<std::uint64_t> renderCycleClock;

    // --- Sound sources --------------------------------------------------------------------------
    BackendFactory playbackBackendFactory;
    void attachMIDITrackNode(const std::string& trackID, std::optional<float> initialPan = std::nullopt);
    std::shared_ptr<SamplerBackend> makePlaybackBackend(const std::string& trackID);
    std::optional<int> bendRangeSemitones(const std::string& trackID) const;
    void loadPlaybackSound(SamplerBackend& backend, const std::string& trackID);
    void rebuildPlaybackBackend(const std::string& trackID);
    void reconcilePlaybackBackendsSampleRate();
    bool isRateStale(const SamplerBackend& backend) const;

    // --- Plug-in state (main thread; reads running instances, changes no playback) --------------
    // A copy whose "ext:" tracks carry their running instrument's state; tracks whose instrument
    // gives none keep the state they had.
    Arrangement refreshedInstrumentStates(const Arrangement& arrangement) const;
    // A copy whose hosted effects (tracks, audio tracks, master, buses) carry their running state.
    Arrangement refreshedExternalEffectStates(const Arrangement& arrangement) const;
    // The hosted unit at a slot of the master ("__master__"), a bus's or a track's chain.
    std::shared_ptr<ExternalHostUnit> externalUnit(const std::string& trackKey, std::int64_t slotIndex) const;
    std::shared_ptr<ExternalInstrumentBackend> externalInstrumentBackend(const std::string& trackID) const;
    // Makes the track play through its plug-in instrument; nothing when it cannot be made.
    std::shared_ptr<ExternalInstrumentBackend> ensureInstrumentBackend(
        const std::string& trackID, const std::string& soundID,
        const std::optional<std::vector<std::uint8_t>>& initialState = std::nullopt);
    bool mixLoopInstalledForDiagnostics() const { return mixLoopInstalled_; }
    bool isDrumTrackFlag(const std::string& trackID, const std::string& instName) const;
    // Registers an audio track's player (scheduling builds them).
    void attachAudioTrackNode(const std::string& trackID, std::shared_ptr<AudioClipBackend> backend);
    const std::map<std::string, std::shared_ptr<SamplerBackend>>& backends() const { return backends_; }
    const std::map<std::string, std::uint8_t>& channels() const { return channels_; }
    // Per-play maps set at play.
    std::map<std::string, std::string> trackInstruments;
    std::map<std::string, std::string> trackSoundIDMap;
    std::map<std::string, bool> trackDrumFlags;
    std::map<std::string, std::vector<std::uint8_t>> trackInstrumentStatesMap;
    std::map<std::string, SoloTrackGlide::Config> trackGlideConfigs;
    std::map<std::string, SoundLoadInjection> trackSoundInjections;
    std::vector<std::string> audioEntryOrder;
    bool playbackRateRebuildPending = false;
    std::int64_t playbackRateRebuildCount = 0;
    float sfizzGain() const { return sfizzGain_; }
    // Stores the gain and hands it to every track source and every pooled sampler (least recently
    // used first); sources built later take it when they are made.
    void setSfizzGain(float gain);
    // Scans the installed SFZ instruments (the shared store unless `sfzAssetStore` is set) and
    // updates `sfzLibraryLabel` and `isSFZLibraryLoaded`; each file refused, or kept but unable to
    // play as placed, gets a warning of its own (SFZTreeReview). The review reads every instrument
    // file, seconds for a large tree: it runs on a thread of its own and its warnings are logged
    // on the main loop once it ends, so the load returns at once.
    void loadSFZLibrary();
    // Whether a load's warnings are still to come (its review runs, or the main loop has not yet
    // logged what it found).
    bool isSFZLibraryReviewPending() const;
    // Tests: called on the review's thread before it reads any file.
    std::function<void()> sfzLibraryReviewStartsForTesting;
    const std::string& sfzLibraryLabel() const { return sfzLibraryLabel_; }
    SFZAssetStore* sfzAssetStore = nullptr;
    std::int64_t playbackVoiceLimit() const override { return playbackVoiceLimit_; }
    void setPlaybackVoiceLimit(std::int64_t n);
    SfizzBackendPool& sfizzPool() { return sfizzPool_; }
    TrackEffectRegistry& trackEffects() { return trackEffects_; }

    // --- Live effect, master and bus control ------------------------------------------------------
    // Value changes go to the processor in place; a track without one changes nothing. Mixes are
    // clamped to 0...1 (not a number: 0), parameters to their definition's range.
    void pushEffectParam(const std::string& trackID, std::int64_t moduleIndex, const std::string& key,
                         float value) override;
    void setEffectMix(const std::string& trackID, std::int64_t moduleIndex, float mix) override;
    void setEffectBypass(const std::string& trackID, std::int64_t moduleIndex, bool bypassed) override;
    // Builds a new processor and swaps it into the track's source; a track without a source keeps
    // the slots pending for the source it gets later.
    void rebuildEffectChain(const std::string& trackID, const std::vector<EffectSlot>& effects) override;
    void ensureTrackEffectChain(const std::string& trackID, const std::vector<EffectSlot>& effects);
    std::vector<float> getSpectrum(const std::string& trackID);
    void startMasterChainSetup();
    void applyMasterChain();
    void rebuildMasterChain(const std::vector<EffectSlot>& effects);
    void rebuildMasterEffectChain(const std::vector<EffectSlot>& effects) override { rebuildMasterChain(effects); }
    void pushMasterEffectParam(std::int64_t moduleIndex, const std::string& key, float value) override;
    void setMasterEffectBypass(std::int64_t moduleIndex, bool bypassed);
    void setMasterEffectMix(std::int64_t moduleIndex, float mix) override;
    std::vector<float> getMasterSpectrum();
    const std::shared_ptr<ZFXProcessor>& masterChainProcessor() const { return masterChainProcessor_; }
    // Only for a bus that the last bus values listed; volume in dB (at most +6, not finite:
    // silence), pan −100...100.
    void setBusVolumeLive(const std::string& busID, float volume);
    void setBusPanLive(const std::string& busID, float pan);
    void pushBusEffectParam(const std::string& busID, std::int64_t moduleIndex, const std::string& key,
                            float value) override;
    void setBusEffectBypass(const std::string& busID, std::int64_t moduleIndex, bool bypassed);
    void setBusEffectMix(const std::string& busID, std::int64_t moduleIndex, float mix) override;
    const std::map<std::string, std::shared_ptr<EffectChainHolder>>& busChainHolders() const {
        return busChainHolders_;
    }
    const std::map<std::string, std::shared_ptr<ZFXProcessor>>& busProcessors() const { return busProcessors_; }
    const std::map<std::string, float>& busMixVolumes() const { return busMixVolumes_; }
    const std::map<std::string, MixCore::BusPan, std::less<>>& busMixPans() const { return busMixPans_; }

    std::map<std::string, std::vector<EffectSlot>>& pendingEffects() override { return trackEffects_.pendingEffects; }
    std::vector<EffectSlot>& pendingMasterEffects() override { return pendingMasterEffects_; }

    // --- Automation ---------------------------------------------------------------------------------
    // The master under its key reads and sets the master volume; a track without a stored value
    // reads 0 dB and centre, as the mix plays it.
    float currentVolume(const std::string& id) override;
    float currentPan(const std::string& id) override;
    void applyAutomationVolume(float volumeDb, const std::string& id) override;
    void applyAutomationPan(float pan, const std::string& id) override;
    void applyAutomationEffectParam(const std::string& trackID, std::int64_t moduleIndex, const std::string& key,
                                    float value) override;
    void applyAutomationEffectMix(const std::string& trackID, std::int64_t moduleIndex, float mix) override;

    // --- Metronome ----------------------------------------------------------------------------------
    // What the render thread reads, copied under the box's lock.
    struct MetronomeRTState {
        bool active = false;
        bool countIn = false;  // timed by its own counter instead of the playback clock
        float volume = 0.5f;
        std::uint64_t beatLengthFrames = 0;
        std::int64_t beatsPerBar = 4;
        std::uint32_t accentMask = 1;
        std::uint64_t ownSample = 0;
        std::uint64_t anchorOwnSample = 0;
        std::uint64_t anchorBeatInBar = 0;
    };
    struct MetronomeShared {
        MetronomeRTState rt;
        std::shared_ptr<const std::vector<float>> click;
        std::shared_ptr<const std::vector<float>> accent;
        double sampleRate = 0;
        // The beats the click falls on; none gives no click.
        std::shared_ptr<const MetronomeGrid> grid;
    };
    // Frames per beat, max(round(rate × 60 ÷ max(bpm, 20) × 4 ÷ u), 1), u the beat unit when 2 or
    // more, else 1; nothing when the tempo or the rate is not finite.
    static std::optional<std::uint64_t> beatLengthFrames(double rate, double bpm, std::int64_t beatUnit);
    // The 1100 Hz click (40 ms) and the 1800 Hz accent (60 ms) at `rate`.
    static std::vector<float> synthesizeClick(double rate);
    static std::vector<float> synthesizeAccent(double rate);
    // The playback metronome on one tempo, anchored on the beat at `beatStartSec` (beat `beatInBar`
    // of its bar), or off.
    void setMetronome(bool enabled, float volume, double beatStartSec, std::int64_t beatInBar, double bpm,
                      std::int64_t beatsPerBar, std::int64_t beatUnit, std::uint32_t accentMask);
    // The playback metronome on the song's tempo and metre maps: re-anchored at every change the
    // transport passes. Maps with a zero or non-finite tempo or metre give no click.
    void setMetronome(bool enabled, float volume, const std::vector<TempoSlot>& tempoSlots,
                      const std::vector<TimeSignatureSlot>& timeSignatures);
    // Starts the count-in click at once, also while stopped.
    void startCountInMetronome(double bpm, std::int64_t beatsPerBar, float volume, std::int64_t beatUnit,
                               std::uint32_t accentMask);
    void stopCountInMetronome();
    void setMetronomeVolume(float volume);
    MetronomeRTState metronomeState();
    // Render thread: overwrites `frames` floats of both buffers with the block's click.
    void renderClickBlock(float* left, float* right, std::int64_t frames) noexcept;

    // --- Live timeline refresh --------------------------------------------------------------------
    // What an audio rebuild depends on: every audio track's clips, every vocal render, the tempo and
    // meter maps and the start bar of the pass.
    struct AudioRefreshSignature {
        std::map<std::string, std::vector<AudioClip>> clips;
        std::map<std::string, ClipAssetRef> vocalRenders;
        std::vector<TempoSlot> tempos;
        std::vector<TimeSignatureSlot> timeSignatures;
        double startBar = 0;
        bool operator==(const AudioRefreshSignature&) const = default;
    };
    static constexpr double refreshDelaySeconds = 0.016;
    // Rebuilds the playing timelines from the content provider 16 ms later, replacing a pending
    // request; nothing while stopped.
    void requestPlaybackRefresh();
    void refreshAudioTimelinesForSessionEdits();
    void applyPlaybackRefresh(std::int64_t generation);
    AudioRefreshSignature audioSignature(const Arrangement& arrangement) const;
    void applyAudioTimelineSnapshot(const AudioTimelineSnapshot& snapshot, const Arrangement& arrangement);
    std::int64_t refreshGeneration() const { return refreshGeneration_; }
    bool refreshPending() const { return refreshWorkItem_.isPending(); }
    // Swaps that a live refresh applied, for observers that wait for one.
    std::uint64_t liveSwapCount() const { return liveSwapCount_; }
    std::optional<AudioRefreshSignature> lastAudioRefreshSignature;
    void reconcileSoundInjections(const std::vector<Track>& tracks) override;
    void soundInjectionSettingsDidChange(const std::string& trackID, const SoundLoadInjection& injection) override;
    void glideSettingsDidChange(const std::string& trackID, const SoloTrackGlide::Config* config) override;
    void glideRuntimeSettingsDidChange(const std::string& trackID, const SoloTrackGlide::Config* config) override;
    // Baked settings changed while playing; the next start rebuilds every source and clears them.
    bool glideRangeRebuildPending() const { return glideRangeRebuildPending_; }
    bool soundInjectionRebuildPending() const { return soundInjectionRebuildPending_; }
    void consumeGlideRangeRebuildPending();
    void consumeSoundInjectionRebuildPending();
    // Gives every glide configuration the region table of its track's loaded instrument.
    void refreshGlideRegionTables();
    static constexpr double monitorReloadDebounceSeconds = 0.25;
    bool monitorReloadPending() const { return monitorReloadDebounceWorkItem_.isPending(); }
    void syncMonitorModes(const std::vector<AudioTrackItem>& audioTracks) override;
    void pruneRecordArms(const std::set<std::string>& validTrackIDs) override;
    void setAuditionTargetProvider(AuditionTargetProvider provider) override {
        auditionTargetProvider_ = std::move(provider);
    }
    void setPlaybackContentProvider(PlaybackContentProvider provider) override {
        playbackContentProvider_ = std::move(provider);
    }
    // --- Transport ------------------------------------------------------------------------------
    // Loop region in samples: from the song's start, and the end from the start of this pass.
    struct LoopParams {
        std::uint64_t absStart = 0;
        std::uint64_t absEnd = 0;
        std::int64_t endRel = 0;
        std::int64_t len = 0;
    };
    struct LoopBars {
        double start = 0;
        double end = 0;
        bool enabled = false;
    };
    // A clip list as a source plays it: the first pass, and the loop's passes when it loops.
    struct LoopedTimeline {
        std::vector<AudioClipBackend::TimelineClip> clips;
        std::optional<AudioClipBackend::Loop> loop;
    };
    using BarToSec = std::function<double(double)>;

    bool play(const PlaybackTimeline& timeline, double tempo, double startBar, int64_t beatsPerBar, int64_t beatUnit,
              const std::map<std::string, std::string>& trackInstruments,
              const std::map<std::string, bool>& trackDrumFlags, const std::vector<TimeSignatureSlot>& timeSignatures,
              const std::vector<TempoSlot>& tempoSlots, const std::map<std::string, float>& trackVolumes,
              const std::map<std::string, float>& trackPans, const std::map<std::string, std::string>& trackSoundIDs,
              const std::map<std::string, std::vector<uint8_t>>& trackInstrumentStates,
              const std::map<std::string, SoloTrackGlide::Config>& trackGlideConfigs,
              const std::map<std::string, SoundLoadInjection>& trackSoundInjections) override;
    // The agent's start: runs `transportStarter` (the shell's transport start), false without one.
    bool play(double fromBar) override;
    std::function<bool(double)> transportStarter;
    void pause() override;
    void stop() override;
    bool stopIfPlayingForExport();
    bool isStopping() const { return inStop_; }
    void seekWhilePlaying(double toBar) override { seekToBarWhilePlaying(toBar); }
    bool seekToBarWhilePlaying(double bar);
    bool scheduleAudioTracks(const std::vector<AudioTrackItem>& audioTracks, const std::vector<Track>& vocalSynthTracks,
                             double tempo, double startBar, int64_t beatsPerBar, int64_t beatUnit,
                             const std::vector<TimeSignatureSlot>& timeSignatures,
                             const std::vector<TempoSlot>& tempoSlots,
                             const std::shared_ptr<PreparedPlayback>& prepared) override;
    void setLoopBars(double startBar, double endBar, bool enabled) override;
    std::optional<LoopParams> loopParams(const std::vector<TempoSlot>& tempoSlots,
                                         const std::vector<TimeSignatureSlot>& timeSignatures) const;
    void applyLoopToHub(const std::vector<TempoSlot>& tempoSlots, const std::vector<TimeSignatureSlot>& timeSignatures);
    static BarToSec makeBarToSecCore(double tempo, int64_t beatsPerBar, int64_t beatUnit,
                                     const std::vector<TimeSignatureSlot>& timeSignatures,
                                     const std::vector<TempoSlot>& tempoSlots);
    // A bar and its seconds from the song's start on a timeline's tempo and metre maps; unusable
    // values count as the start.
    static double secondsAtBar(double bar, const std::vector<TempoSlot>& tempoSlots,
                               const std::vector<TimeSignatureSlot>& timeSignatures);
    static double barAtSeconds(double seconds, const std::vector<TempoSlot>& tempoSlots,
                               const std::vector<TimeSignatureSlot>& timeSignatures);
    static std::function<double(double)> makeTickToRelSec(const std::vector<TempoSlot>& tempoSlots,
                                                          double fallbackTempo, double startTime);
    std::vector<std::pair<std::string, Sound>> prepareTimeline(const PlaybackTimeline& timeline, double startTime,
                                                               const std::vector<TempoSlot>& tempoSlots, double tempo);
    void loadPrograms(const std::vector<std::pair<std::string, Sound>>& items);
    // The first pass up to the loop end, and the loop's span built from the loop start with
    // `buildLoopSpan` (given the loop start bar) when the loop engages.
    static LoopedTimeline audioTimelineWithLoop(
        std::vector<AudioClipBackend::TimelineClip> timeline, const std::optional<LoopParams>& params,
        const std::function<std::vector<AudioClipBackend::TimelineClip>()>& buildLoopSpan);
    std::shared_ptr<AudioClipBackend> attachAudioBackendIfNeeded(const std::string& trackID,
                                                                 const std::vector<EffectSlot>& effects, float pan,
                                                                 const LoopedTimeline& timeline);
    static std::shared_ptr<PreparedPlayback> prepareAudioSnapshot(
        const Arrangement& arrangement, const std::optional<std::filesystem::path>& projectRoot, double sampleRate,
        double startBar, const std::function<bool()>& isCancelled = {});
    void refreshAudioTimelines(const Arrangement& arrangement, const std::string& caller) {
        refreshAudioTimelines(arrangement, caller, false);
    }
    // With `restart`, every rebuilt source plays its new list from the beginning (a seek).
    void refreshAudioTimelines(const Arrangement& arrangement, const std::string& caller, bool restart);

    double playbackStartTime = 0;
    double playbackTempo = 120;
    double playbackStartBar = 0;
    std::optional<LoopBars> loopBarsState;
    bool loopEngagedThisPass = false;
    bool recordRequested = false;
    bool isSFZLibraryLoaded = false;
    bool suppressDeviceLoop = false;
    std::optional<std::filesystem::path> projectRoot;
    const std::map<std::string, std::shared_ptr<AudioClipBackend>>& audioBackends() const { return audioBackends_; }
    std::shared_ptr<const PlaybackTimeline> heldTimeline();
    // The tick-to-seconds function of the held timeline (empty when none).
    std::function<double(double)> heldTimelineRel();
    std::uint64_t heldTimelineGeneration();
    bool softStopRunning() const { return softStopTimer_.isPending(); }
    static constexpr double softStopPeriod = 0.05;
    static constexpr double softStopLongest = 5.0;
    static constexpr double softStopSilenceHold = 0.15;
    static constexpr float softStopThreshold = 0.001f;
    void setInstrument(const std::string& soundID, const std::string& trackID) override;

    // --- Live monitoring ----------------------------------------------------------------------------
    // The live source of one member of a monitored group.
    struct MonitorGroupChannel {
        std::shared_ptr<SamplerBackend> backend;
        std::string soundID;
        std::vector<EffectSlot> effects;
        std::shared_ptr<ZFXProcessor> effectProcessor;
        LayerRouter routing = LayerRouter::passThrough();
        std::shared_ptr<MonitorGlideRTState> glideState;
        std::shared_ptr<MonitorGlideRamp> glideRamp;
        // The member's stored settings with the region table of its loaded instrument.
        std::optional<SoloTrackGlide::Config> glideConfig;
        SoundLoadInjection soundInjection;
    };
    static constexpr const char* monitorChainRebuiltNotification = "monitorChainRebuilt";
    static constexpr const char* monitorLevelPrefix = "monitor:";
    // Replace the construction of the focused monitor source (sound, track, injection) and of member
    // sources (sound); a member factory's source counts as loaded.
    using MonitorBackendFactory = std::function<std::shared_ptr<SamplerBackend>(
        const std::optional<std::string>& soundID, const std::optional<std::string>& trackID,
        const SoundLoadInjection& injection)>;
    MonitorBackendFactory monitorBackendFactory;
    std::function<std::shared_ptr<SamplerBackend>(const std::string& soundID)> monitorMemberBackendFactory;

    void setupMonitorChain();
    // `groupTracks` lists every track monitored together with `track` (itself included); fewer than
    // two: monitored alone.
    void setMonitor(const Track& track, const std::vector<EffectSlot>& effects, const std::vector<Track>& groupTracks);
    void clearMonitor();
    void setMonitorInstrument(const std::string& soundID);
    void loadMonitorInstrument();
    void rebuildMonitorBackend();
    void setMonitorVoiceLimit(std::int64_t limit);
    void reconcileMonitorBackendSampleRate();
    void rebuildMonitorEffectChain(const std::string& trackID, const std::vector<EffectSlot>& effects) override;
    std::shared_ptr<SamplerBackend> makeMonitorBackend(const std::optional<std::string>& soundID,
                                                       const std::optional<std::string>& trackID,
                                                       const std::optional<SoundLoadInjection>& soundInjection);
    void soundLibraryChanged(const std::string& soundID);
    // The monitored track, then the group members in the order they were given.
    std::vector<std::string> monitorChannelTrackIDs() const override;

    void rebuildMonitorGroupChannels(const std::vector<Track>& members, const std::optional<std::string>& focusID);
    std::optional<MonitorGroupChannel> makeMonitorMemberChannel(
        const std::string& tid, const std::string& soundID, const std::vector<EffectSlot>& effects,
        const LayerRouter& routing, const std::optional<SoloTrackGlide::Config>& glideConfig,
        const SoundLoadInjection& soundInjection);
    void storeMonitorGroupChannel(const std::string& tid, MonitorGroupChannel channel);
    // Replaces a monitor group member, silencing and retiring the old one.
    void replaceMonitorGroupChannel(const std::string& trackID, MonitorGroupChannel channel);
    void retireMonitorChannel(MonitorGroupChannel previous);
    std::optional<SoloTrackGlide::Config> storeTrackGlideConfig(const std::string& trackID,
                                                                const SoloTrackGlide::Config* config);
    void teardownMonitorGroupChannels();
    void restoreMonitorGroupChannels();
    void reloadMonitorMemberInstrument(const std::string& trackID, const std::string& soundID);
    void updateMonitorMemberGlide(const std::string& trackID, const std::optional<SoloTrackGlide::Config>& config,
                                  bool requiresReload);
    void rebuildMonitorMemberEffectChain(const std::string& trackID, const std::vector<EffectSlot>& effects);
    void updateMonitorRouting(const std::string& trackID, const LayerRouter& routing) override;

    // Installs the hub handler that plays live notes on the MIDI input thread, or removes it while
    // the monitor is not ready.
    void installRealtimeMonitorRoute();
    void startMonitorNote(std::uint8_t note, std::uint8_t velocity, std::uint8_t channel);
    void stopMonitorNote(std::uint8_t note, std::uint8_t channel);
    void sendMonitorControl(std::uint8_t channel, std::uint8_t controller, std::uint8_t value);
    // 14-bit, 8192 the centre.
    void sendMonitorPitchBend(std::uint8_t channel, std::uint16_t value);
    MonitorNoteMap& mainNoteMap(const std::string& trackID);

    std::optional<SoloTrackGlide::Config> effectiveMonitorGlideConfig(
        const std::optional<SoloTrackGlide::Config>& base) const;
    void applyGlideCCOverride();
    void resetMonitorGlideLedgers(const std::string& trackID);
    void refreshMonitorGlideRegionTable();

    const std::shared_ptr<SamplerBackend>& monitorBackend() const { return monitorBackend_; }
    bool monitorReady() const { return monitorReady_; }
    std::optional<std::string> monitorTrackID() const override { return monitorTrackID_; }
    const std::optional<std::string>& monitorSoundID() const { return monitorSoundID_; }
    std::int64_t monitorVoiceLimit() const { return monitorVoiceLimit_; }
    const std::optional<std::vector<EffectSlot>>& monitorEffects() const { return monitorEffects_; }
    const std::optional<SoloTrackGlide::Config>& monitorGlideConfig() const { return monitorGlideConfig_; }
    const SoundLoadInjection& monitorSoundInjection() const { return monitorSoundInjection_; }
    const LayerRouter& monitorRouting() const { return monitorRouting_; }
    const std::shared_ptr<ZFXProcessor>& monitorEffectProcessor() const { return monitorEffectProcessor_; }
    const std::shared_ptr<MonitorGlideRTState>& monitorGlideState() const { return monitorGlideState_; }
    const std::shared_ptr<MonitorGlideRamp>& monitorGlideRamp() const { return monitorGlideRamp_; }
    const std::set<std::uint8_t>& glideSeenCC() const { return glideSeenCC_; }
    const MonitorCCStateBox& monitorCCState() const { return monitorCCState_; }
    const std::map<std::string, MonitorGroupChannel>& monitorGroupChannels() const { return monitorGroupChannels_; }
    std::shared_ptr<SamplerBackend> monitorMemberBackend(const std::string& trackID);
    MIDIRealtimeHub& midiHub() { return *services_.midiHub; }

    // --- Audio prewarm ----------------------------------------------------------------------------
    // Decodes the clips of the enabled audio tracks that have clips into the clip buffer cache on a
    // low-priority thread, as playback would build them from `startBar`; nothing when there is
    // nothing to decode or no usable rate. Clip files are resolved here, on the main thread.
    std::shared_ptr<AudioPrewarmTask> prewarmAudioTimelines(const Arrangement& arrangement,
                                                            const std::optional<std::filesystem::path>& projectRoot,
                                                            double startBar);
    std::shared_ptr<AudioPrewarmTask> audioPrewarmTaskForPlay() const { return prewarmTask_; }
    void cancelAudioPrewarm();
    // Takes the session's current rate; whether the engine's rate is then above 0.
    bool prepareDeviceRateForPreload();
    std::uint64_t prewarmGeneration() const { return prewarmGeneration_; }

    // --- Audition -------------------------------------------------------------------------------
    static constexpr const char* auditionLevelPrefix = "audition:";
    // Replaces the construction of the single audition source (sound identifier); while set,
    // audition leaves the mix loop alone.
    std::function<std::shared_ptr<SamplerBackend>(const std::string& soundID)> auditionBackendFactory;
    // A layered track (or one layer) sounds through one channel per layer with each layer's own
    // sound, rule and response; the sound, injection and response given here are then ignored.
    void startAuditionNote(const std::string& trackID, const std::string& soundID, std::uint8_t note,
                           std::uint8_t velocity, const SoundLoadInjection& soundInjection,
                           const VelocityResponse& velocityResponse);
    void stopAuditionNote(std::uint8_t note);
    // Silences and drops every audition source.
    void releaseAuditionChannel();
    const std::shared_ptr<SamplerBackend>& auditionBackend() const { return auditionBackend_; }
    const std::optional<std::string>& auditionSoundID() const { return auditionSoundID_; }
    const std::optional<std::string>& auditionTrackID() const { return auditionTrackID_; }
    const SoundLoadInjection& auditionSoundInjection() const { return auditionSoundInjection_; }
    const LayerRouter& auditionRouting() const { return auditionRouting_; }
    const std::map<std::string, MonitorGroupChannel>& auditionLayerChannels() const { return auditionLayerChannels_; }
    // What a layer channel was built from: track, sound and load injection as one text.
    static std::string auditionLayerKey(const std::string& trackID, const std::string& soundID,
                                        const SoundLoadInjection& injection);

    // --- Record arming and input monitoring -----------------------------------------------------
    // One audio track's recording input, as the owner supplies it.
    struct RecordingInputConfig {
        bool isMono = false;
        std::int64_t inputChannel = 0;
        std::optional<std::string> deviceUID;
    };
    enum class CapturePermission { undetermined, denied, restricted, authorized };
    // The microphone permission; on Linux the status answers authorised. The request's answer may
    // arrive on any thread.
    std::function<CapturePermission()> capturePermissionStatus;
    std::function<void(std::function<void(bool granted)>)> capturePermissionRequest;
    // At most one kind of track is armed: arming an audio track empties the MIDI set and back.
    Observable<std::set<std::string>> armedAudioTrackIDs;
    Observable<std::set<std::string>> armedMIDITrackIDs;
    Observable<std::optional<std::string>> recordingIssueNotice;
    void armAudioTrack(const std::string& trackID);
    void completePendingAudioArm(const std::string& trackID, bool granted);
    void armAudioTrackGranted(const std::string& trackID);
    void disarmAudioTrack(const std::string& trackID);
    void armMIDITrack(const std::string& trackID);
    void disarmMIDITrack(const std::string& trackID);
    void clearRecordArms();
    // "in" always monitors, "auto" while armed, anything else never.
    void refreshMonitoring();
    const std::optional<std::string>& pendingAudioArmTrackID() const { return pendingAudioArmTrackID_; }
    const std::map<std::string, std::string>& monitorModes() const { return monitorModes_; }
    bool hasAlwaysMonitorTrack() const { return hasAlwaysMonitorTrack_; }
    void showRecordingNotice(const std::string& text) { recordingIssueNotice.set(text); }
    void clearRecordingIssueNotice() { recordingIssueNotice.set(std::nullopt); }
    // Only while playing; both starts still need the request and armed tracks of their kind.
    void startRecordingDuringPlayback(double startBar, double tempo);
    void finalizeActiveRecordings();
    bool isAnyRecordingActive() const;
    void requestMicAccessIfNeeded();

    // --- Audio recording --------------------------------------------------------------------------
    static constexpr int livePeakBuckets = 800;
    static constexpr double recordingLiveInterval = 0.1;
    AudioRecorder& recorder();
    RecordingLiveStore& recordingLiveStore();
    // Called once per target track with the same clip.
    std::function<void(const std::string& trackID, const AudioClip& clip)> onRecordingFinished;
    std::function<void(const std::string& trackID, const AudioClip& clip, double desiredStartTick, std::int64_t lap)>
        onRecordingLapFinished;
    std::function<RecordingInputConfig(const std::string& trackID)> recordingConfigProvider;
    std::function<std::vector<TimeSignatureSlot>()> arrangementTimeSignaturesProvider;
    std::function<std::vector<TempoSlot>()> arrangementTempoSlotsProvider;
    // Whether the session has an input channel; replaceable.
    std::function<bool()> recordingInputAvailable;
    void startRecordingIfArmed(double startBar);
    void finalizeRecording();
    bool isAudioRecordingTarget(const std::string& trackID) const;
    // Runs one live update at once: the MIDI one, then the audio one.
    void pumpRecordingLiveTicks();
    double recordingStartBar() const;
    // Where the finished take of `frames` frames at `rate` goes: its start tick and the frames to
    // drop from its start. The input latency is taken back through the tempo map; a take that would
    // start before 0 starts at 0 with the latency's frames trimmed instead.
    struct TakePlacement {
        double startTick = 0;
        std::int64_t trimFrames = 0;
        bool operator==(const TakePlacement&) const = default;
    };
    static TakePlacement placeTake(double startBar, double latencySec, double rate,
                                   const std::vector<TimeSignatureSlot>& signatures,
                                   const std::vector<TempoSlot>& tempos);

    // --- MIDI recording ---------------------------------------------------------------------------
    MIDIRecorder& midiRecorder();
    MIDIRecordingLiveStore& midiRecordingLiveStore();
    using MIDITakeCallback = std::function<void(const std::string& trackID, const std::vector<MIDINote>& notes,
                                                const std::vector<MIDICCEvent>& events, double startBar)>;
    MIDITakeCallback onMIDIRecordingFinished;
    MIDITakeCallback onMIDIRecordingLapFinished;
    // Redirects a take from an armed track; nothing keeps the armed track.
    std::function<std::optional<std::string>(const std::string& trackID)> midiRecordTargetProvider;
    void startMIDIRecordingIfArmed(double startBar, double tempo);
    void captureMIDINote(std::uint8_t note, bool isNoteOn, std::uint8_t velocity);
    void captureMIDIControl(std::uint8_t controller, std::uint8_t value);
    void captureMIDIPitchBend(std::uint16_t value);
    void finalizeMIDIRecording();
    std::vector<MIDINote> convertRecordedToMIDINotes(const std::vector<MIDIRecorder::RecordedNote>& notes,
                                                     double tempo) const;
    std::vector<MIDICCEvent> convertRecordedToCCEvents(const std::vector<MIDIRecorder::RecordedCC>& events,
                                                       double tempo) const;
    double midiRecordingDisplayBar(double elapsedSec) const;

    // --- Loop recording ---------------------------------------------------------------------------
    std::optional<LoopRecordMath> makeLoopSnapshot(std::uint64_t recordSample);
    void refreshAudioLoopSession();
    void refreshMIDILoopSession();
    // Hands over the laps not yet delivered: complete ones only, or everything when finalizing.
    void deliverPendingAudioLaps(bool finalizing = false);
    void deliverMIDILaps();
    std::optional<LoopRecordMath> audioLoopSnapshot() const;
    std::optional<LoopRecordMath> midiLoopSnapshot() const;
    static std::vector<MIDIRecorder::RecordedNote> foldLiveNotes(const std::vector<MIDIRecorder::RecordedNote>& notes,
                                                                 const std::optional<LoopRecordMath>& session,
                                                                 std::uint64_t recordStartSample, double sampleRate);

    // Render-side values, replaced whole (defined in the source).
    struct RenderValues;
    // Called by the render hop on the main thread.
    void runLevelHop();
    // The input side of a take ran out of spare chunks (the main thread stalled): tells the user.
    void noteRecordingOverflow();

private:
    void publishRenderValues();
    void installMixCoreHooks();
    void dispatchEntry(const MixCore::Entry& entry, MixCore::SampleRange range) noexcept;
    void monitorMixHook(float* left, float* right, std::int64_t frames) noexcept;
    void renderSlice(float* const* planes, int channels, std::uint32_t offset, std::uint32_t n,
                     std::uint64_t hostTime) noexcept;
    void healTick();
    double now() const;
    AudioSession& session();
    void removeBackend(const std::string& trackID);
    // A fresh source for the track, with the old one's sound when it had one and the stored pan.
    void replaceBackend(const std::string& trackID);
    std::shared_ptr<SfizzBackend> makeSfizzBackend(const std::string& trackID);
    // The track's shared plug-in instrument when its sound is one and it can be made.
    std::shared_ptr<ExternalInstrumentBackend> makePluginBackend(const std::string& trackID);
    void startSignalDrivenSoftStop();
    void checkSoftStopSignal(std::uint64_t generation);
    void cancelSoftStopCheck();
    void teardownPlaybackGraph();
    void clearTimelines();
    // Waits (without running the main loop) until one more block was rendered, or `seconds` passed.
    void awaitRenderedBlock(double seconds);
    void removeAudioBackend(const std::string& trackID);
    // Removes the sources of tracks outside `modelIDs` and empties those outside `playing`.
    void pruneAudioBackends(const std::set<std::string>& modelIDs, const std::set<std::string>& playing);
    // The unrolled clip list of one audio entry, for the loop of this pass.
    LoopedTimeline loopedAudioTimeline(const std::string& trackID, std::vector<AudioClipBackend::TimelineClip> clips,
                                       const std::vector<AudioClip>& source, const Arrangement& arrangement,
                                       const std::optional<LoopParams>& params);
    struct LiveBuild;
    void applyTimelineSwap(LiveBuild built);
    void attachMissingMIDIBackends(const PlaybackTimeline& timeline);
    void detachStaleMIDIBackends(const Arrangement& arrangement);
    void cancelLiveRefresh();
    // The clock sample at which this pass started: timeline sample 0 of every audio source.
    std::int64_t passStartSample() const;

    Services services_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    const std::shared_ptr<std::atomic<bool>> isPlaying_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<float> masterVolumeDb_{0};
    std::atomic<bool> masterMuted_{false};
    std::atomic<bool> softwareMonitoring_{true};
    std::atomic<bool> monitorsAnyTrack_{false};
    std::set<std::string> monitoringTrackIDs_;

    std::map<std::string, float> storedVolumes_;
    std::map<std::string, float> storedPans_;
    std::set<std::string> isMuted_;
    std::set<std::string> soloInsts_;
    std::map<std::string, TrackRouting> trackRoutes_;
    std::vector<MixBus> buses_;
    std::map<std::string, float> busMixVolumes_;
    std::map<std::string, MixCore::BusPan, std::less<>> busMixPans_;
    std::set<std::string, std::less<>> busSolos_;
    std::set<std::string> busMutes_;
    Subject<void> volumePanDidChange_;

    std::shared_ptr<MixCore> mixCore_;
    std::unique_ptr<SampleDispatchHub> hub_;
    std::unique_ptr<RenderSlot<const RenderValues>> renderValues_;
    std::shared_ptr<const RenderValues> blockValues_;  // render thread: this block's
    std::shared_ptr<TrackLevelStore> levelStore_;
    std::unique_ptr<RealtimeLoudnessMeter> loudnessMeter_;
    std::shared_ptr<SpectrumAnalyzer> masterChainAnalyzer_;
    std::unique_ptr<MonitorInputBox> monitorInputBox_;
    LevelPublishScratch levelScratch_;
    std::set<std::string> publishedLevelKeys_;
    RTBlockStats rtBlockStats_;
    double hopLagMaxMs_ = 0;
    double rtStatsLastAt_ = 0;
    std::int64_t rtStatsLastBlocks_ = 0;
    std::int64_t rtStatsLastOverruns_ = 0;
    std::shared_ptr<EffectChainHolder> masterChainHolder_;
    std::shared_ptr<ZFXProcessor> masterChainProcessor_;
    bool masterChainSetupStarted_ = false;
    std::map<std::string, std::shared_ptr<EffectChainHolder>> busChainHolders_;
    std::map<std::string, std::shared_ptr<ZFXProcessor>> busProcessors_;
    std::vector<float> monitorL_, monitorR_;  // live input, mixCapacity frames each
    std::vector<EffectSlot> pendingMasterEffects_;

    std::unique_ptr<SampleRateAuthority> authority_;
    std::unique_ptr<MainHop> hop_;
    std::atomic<double> pendingRate_{0};
    std::atomic<std::uint32_t> lastBlockFrames_{0};
    std::atomic<double> lastHopAt_{0};
    std::size_t busCount_ = 0;
    bool mixLoopInstalled_ = false;
    std::optional<std::uint64_t> monitorInputHandle_;
    std::shared_ptr<PlaybackEngine*> box_;
    TimerHandle healWatchdogTimer_;
    std::uint64_t healLastClock_ = 0;
    bool healWasPlaying_ = false;
    bool healArmed_ = true;
    std::int64_t healRequests_ = 0;
    double loudnessPublishedAt_ = -1e9;

    std::map<std::string, std::shared_ptr<SamplerBackend>> backends_;
    std::map<std::string, std::uint8_t> channels_;
    std::map<std::string, std::shared_ptr<AudioClipBackend>> audioBackends_;
    TrackEffectRegistry trackEffects_;
    SfizzBackendPool sfizzPool_;
    float sfizzGain_ = 1.0f;
    std::string sfzLibraryLabel_ = "未加载 SFZ 库";
    struct SFZLibraryReview;
    std::vector<std::shared_ptr<SFZLibraryReview>> sfzLibraryReviews_;
    void stopSFZLibraryReviews();
    bool soundInjectionRebuildPending_ = false;
    bool glideRangeRebuildPending_ = false;
    std::int64_t playbackVoiceLimit_ = 256;
    struct HeldTimeline {
        std::shared_ptr<const PlaybackTimeline> timeline;
        std::function<double(double)> rel;
        std::uint64_t generation = 0;
    };
    LockedBox<HeldTimeline> timelineHolder_{HeldTimeline{}};
    bool inStop_ = false;
    std::uint64_t softStopGeneration_ = 0;
    TimerHandle softStopTimer_;
    std::optional<double> softStopStartedAt_;
    std::optional<double> softStopSilentSince_;
    // The loudest block peak (tracks, buses, master) published since the soft stop last looked.
    float softStopPeak_ = 0;
    std::atomic<std::uint64_t> renderedBlocks_{0};
    // The clock sample of the block being rendered, which audio sources follow.
    std::atomic<std::uint64_t> blockStartSample_{0};
    AuditionTargetProvider auditionTargetProvider_;
    PlaybackContentProvider playbackContentProvider_;
    TimerHandle refreshWorkItem_;
    std::int64_t refreshGeneration_ = 0;
    std::uint64_t liveSwapCount_ = 0;
    // The last live build swapped in and what it was made from; the next build takes the tracks
    // that did not change from it. Main thread; immutable once made, so workers read it freely.
    struct LiveBuildInputs;
    std::shared_ptr<const LiveBuildInputs> lastLiveBuild_;
    LockedBox<MetronomeShared> metronomeBox_{MetronomeShared{}};
    // Brings the click sounds to the output rate; main thread.
    void prepareClickSounds();
    // Lets a background build post its result only while the engine (and so its loop) exists.
    struct BuildGate;
    std::shared_ptr<BuildGate> buildGate_;

    // Live monitoring.
    struct MonitorRoute;
    NotificationCenter& notifications();
    bool loadMonitorSound(SamplerBackend& backend, const std::string& soundID);
    void applyMonitorPan(SamplerBackend& backend, const std::string& trackID);
    void attachMonitorEffects(SamplerBackend& backend, const std::string& trackID,
                              const std::vector<EffectSlot>& effects, std::shared_ptr<ZFXProcessor>& processor);
    void setMonitorCC(std::uint8_t controller, std::uint8_t value);
    void removeMonitorLevel(const std::string& trackID);
    void createMonitorLevel(const std::string& trackID);
    std::shared_ptr<SamplerBackend> makeMonitorMemberBackend(const std::string& soundID,
                                                             std::optional<std::int64_t> bendRangeSemitones,
                                                             const SoundLoadInjection& soundInjection);
    std::optional<std::int64_t> monitorBendRangeForLoad() const;
    template <class Apply, class EditSlot>
    void forMonitorEffects(const std::string& trackID, std::int64_t moduleIndex, Apply apply, EditSlot editSlot);
    static void wireGlide(const std::shared_ptr<MonitorGlideRTState>& state,
                          const std::shared_ptr<MonitorGlideRamp>& ramp);

    std::shared_ptr<SamplerBackend> monitorBackend_;
    bool monitorReady_ = false;
    std::optional<std::string> monitorSoundID_;
    std::optional<std::string> monitorTrackID_;
    Subscription soundLibraryObserver_;
    std::shared_ptr<ZFXProcessor> monitorEffectProcessor_;
    std::int64_t monitorVoiceLimit_ = 256;
    std::optional<std::vector<EffectSlot>> monitorEffects_;
    std::optional<SoloTrackGlide::Config> monitorGlideConfig_;
    SoundLoadInjection monitorSoundInjection_;
    std::shared_ptr<MonitorGlideRTState> monitorGlideState_;
    std::shared_ptr<MonitorGlideRamp> monitorGlideRamp_;
    std::set<std::uint8_t> glideSeenCC_;
    LayerRouter monitorRouting_ = LayerRouter::passThrough();
    std::map<std::string, MonitorNoteMap> monitorMainNoteMaps_;
    // Main-thread copy; the MIDI thread reads the published immutable array.
    MonitorCCStateBox monitorCCState_;
    std::shared_ptr<RenderSlot<const std::array<std::uint8_t, 128>>> monitorCCPublished_;
    std::map<std::string, MonitorGroupChannel> monitorGroupChannels_;
    // Members in the order they were given, so that they always sound in document order.
    std::vector<std::string> monitorGroupOrder_;
    std::shared_ptr<LockedBox<std::map<std::string, std::shared_ptr<SamplerBackend>, std::less<>>>>
        monitorMemberBackendBox_;
    TimerHandle monitorReloadDebounceWorkItem_;
    void scheduleMonitorReloadDebounce();
    void rebuildPlaybackBackendForGlide(const std::string& trackID);
    void rebuildPlaybackBackendForSoundInjection(const std::string& trackID);

    // Audio prewarm.
    std::shared_ptr<AudioPrewarmTask> prewarmTask_;
    std::uint64_t prewarmGeneration_ = 0;
    // Every prewarm whose thread may still run, so that the engine outlives none of them.
    std::vector<std::weak_ptr<AudioPrewarmTask>> prewarmThreads_;

    // Audition.
    void startAuditionLayers(const AuditionTargetPlan& plan, std::uint8_t note, std::uint8_t velocity);
    void ensureAuditionChannel(const std::string& trackID, const std::string& soundID,
                               const SoundLoadInjection& soundInjection);
    void ensureAuditionLayers(const AuditionTargetPlan& plan);
    void releaseAuditionLayers();
    std::shared_ptr<SamplerBackend> makeAuditionBackend(const std::string& soundID,
                                                        const SoundLoadInjection& soundInjection);
    std::shared_ptr<SamplerBackend> auditionBackend_;
    std::optional<std::string> auditionSoundID_;
    std::optional<std::string> auditionTrackID_;
    SoundLoadInjection auditionSoundInjection_;
    LayerRouter auditionRouting_ = LayerRouter::passThrough();
    std::map<std::string, MonitorGroupChannel> auditionLayerChannels_;
    std::map<std::string, MonitorNoteMap> auditionLayerNoteMaps_;

    // Recording.
    struct Recording;
    static std::shared_ptr<Recording> makeRecording();
    std::shared_ptr<Recording> recording_ = makeRecording();
    std::optional<std::string> pendingAudioArmTrackID_;
    std::map<std::string, std::string> monitorModes_;
    bool hasAlwaysMonitorTrack_ = false;
    void stopRecordingLiveTimer();
    void stopMIDIRecordingLiveTimer();
    void recordingLiveUpdate();
    void midiRecordingLiveUpdate();
    void finishAudioLoopTake();
    void finishMIDILoopTake(const std::vector<MIDIRecorder::RecordedNote>& notes,
                            const std::vector<MIDIRecorder::RecordedCC>& events, const std::set<std::string>& targets);
    std::vector<TempoSlot> midiTempoMap(double tempo) const;
    double playbackRateForRecording() const;
    void removeRecordingInput();
    void releaseRecording();
    // Writes a take in its folder, or in "Recordings" when that fails; raises the notice of either
    // failure. Nothing when neither write worked.
    std::optional<std::filesystem::path> writeTakeFile(const PCMSampleBuffer& buffer, const char* ticket);
};

}  // namespace qarn
