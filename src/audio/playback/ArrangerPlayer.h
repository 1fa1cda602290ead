#pragma once
// The playback engine as the arranger drives it. The real-time engine implements this; the
// arranger holds it without owning it. Main thread only, like the arranger.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/mix/SoloTrackGlide.h"
#include "audio/playback/AuditionTargetPlan.h"
#include "audio/playback/PlaybackContent.h"
#include "audio/sources/SoundLoadInjection.h"
#include "model/document/AudioTrackItem.h"
#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"
#include "model/document/Track.h"
#include "model/layers/LayerRouter.h"
#include "model/mixer/EffectSlot.h"
#include "model/mixer/MixBus.h"
#include "model/mixer/TrackRouting.h"
#include "platform/Subject.h"

namespace qarn {

// Built by the timeline and engine code; the arranger only hands them over.
struct PlaybackTimeline;
class PreparedPlayback;

// One track's switches as the engine's mute and solo sets take them.
struct SoloMuteState {
    bool solo = false;
    bool isEnabled = true;

    bool operator==(const SoloMuteState&) const = default;
};

// Track identifier text to its switches; tracks not listed are neither muted nor soloed.
using SoloMuteStateMap = std::map<std::string, SoloMuteState>;

class ArrangerPlayer {
public:
    using AuditionTargetProvider = std::function<std::optional<AuditionTargetPlan>(const std::string& trackID)>;
    using PlaybackContentProvider = std::function<std::optional<PlaybackContent>()>;

    virtual ~ArrangerPlayer() = default;

    // --- Insert effects ---------------------------------------------------------------------
    // Swaps the track's chain into its live source, or keeps it pending until the source exists.
    virtual void rebuildEffectChain(const std::string& trackID, const std::vector<EffectSlot>& effects) = 0;
    // Acts only when the live-monitor instrument belongs to the track.
    virtual void rebuildMonitorEffectChain(const std::string& trackID, const std::vector<EffectSlot>& effects) = 0;
    // Track chains the next play builds, by track identifier.
    virtual std::map<std::string, std::vector<EffectSlot>>& pendingEffects() = 0;
    // The master chain the next play builds.
    virtual std::vector<EffectSlot>& pendingMasterEffects() = 0;
    // Swaps the master chain in; an engine without a live master chain keeps it for the next play.
    virtual void rebuildMasterEffectChain(const std::vector<EffectSlot>& effects) { pendingMasterEffects() = effects; }

    // --- Sound injections and glide ---------------------------------------------------------
    // Applies the load-time injections of the tracks that differ from what the engine holds.
    virtual void reconcileSoundInjections(const std::vector<Track>& tracks) = 0;
    virtual void soundInjectionSettingsDidChange(const std::string& trackID, const SoundLoadInjection& injection) = 0;
    // Attack and release taken to whole milliseconds (halves away from zero) and clamped to
    // 0...2000 and 0...5000; absent when not set or not finite.
    static SoundLoadInjection soundInjectionFor(const Track& track);
    // `config` nullptr removes the track's glide.
    virtual void glideSettingsDidChange(const std::string& trackID, const SoloTrackGlide::Config* config) = 0;
    virtual void glideRuntimeSettingsDidChange(const std::string& trackID, const SoloTrackGlide::Config* config) = 0;

    // --- Mix values and routing -------------------------------------------------------------
    virtual void applyMixRouting(const std::vector<MixBus>& buses,
                                 const std::map<std::string, TrackRouting>& trackRoutes) = 0;
    virtual void applyBusMixValues(const std::vector<MixBus>& buses) = 0;
    // Per-track volume (dB) and pan the engine keeps; the arranger writes and prunes them.
    virtual std::map<std::string, float>& storedVolumes() = 0;
    virtual std::map<std::string, float>& storedPans() = 0;
    virtual void rebuildMixGainSnapshot() = 0;
    // Sent after a volume or pan change.
    virtual Subject<void>& volumePanDidChange() = 0;
    virtual void setVolume(float volumeDb, const std::string& trackID) = 0;
    virtual void setPan(float pan, const std::string& trackID) = 0;
    virtual float masterVolumeDb() const = 0;
    virtual void setMasterVolumeDb(float volumeDb) = 0;
    virtual bool masterMuted() const = 0;
    virtual void setMasterMuted(bool muted) = 0;

    // Replaces the muted and soloed sets from a whole-document map and rebuilds the gains.
    virtual void applySoloMuteStates(const SoloMuteStateMap& states) = 0;
    void reconcileMuteSolo(const SoloMuteStateMap& states) { applySoloMuteStates(states); }

    // --- Monitoring and recording -----------------------------------------------------------
    virtual void syncMonitorModes(const std::vector<AudioTrackItem>& audioTracks) = 0;
    virtual void pruneRecordArms(const std::set<std::string>& validTrackIDs) = 0;
    // The monitored track, then the monitored group's members, then auditioned layers.
    virtual std::vector<std::string> monitorChannelTrackIDs() const = 0;
    virtual void updateMonitorRouting(const std::string& trackID, const LayerRouter& routing) = 0;

    // --- Providers the arranger installs ----------------------------------------------------
    virtual void setAuditionTargetProvider(AuditionTargetProvider provider) = 0;
    virtual void setPlaybackContentProvider(PlaybackContentProvider provider) = 0;

    // --- Transport and instruments ----------------------------------------------------------
    virtual bool isPlaying() const = 0;
    virtual bool play(const PlaybackTimeline& timeline, double tempo, double startBar, int64_t beatsPerBar,
                      int64_t beatUnit, const std::map<std::string, std::string>& trackInstruments,
                      const std::map<std::string, bool>& trackDrumFlags,
                      const std::vector<TimeSignatureSlot>& timeSignatures, const std::vector<TempoSlot>& tempoSlots,
                      const std::map<std::string, float>& trackVolumes, const std::map<std::string, float>& trackPans,
                      const std::map<std::string, std::string>& trackSoundIDs,
                      const std::map<std::string, std::vector<uint8_t>>& trackInstrumentStates,
                      const std::map<std::string, SoloTrackGlide::Config>& trackGlideConfigs,
                      const std::map<std::string, SoundLoadInjection>& trackSoundInjections) = 0;
    virtual void stop() = 0;
    virtual bool scheduleAudioTracks(const std::vector<AudioTrackItem>& audioTracks,
                                     const std::vector<Track>& vocalSynthTracks, double tempo, double startBar,
                                     int64_t beatsPerBar, int64_t beatUnit,
                                     const std::vector<TimeSignatureSlot>& timeSignatures,
                                     const std::vector<TempoSlot>& tempoSlots,
                                     const std::shared_ptr<PreparedPlayback>& prepared) = 0;
    virtual void setLoopBars(double startBar, double endBar, bool enabled) = 0;
    virtual int64_t playbackVoiceLimit() const = 0;
    virtual void setInstrument(const std::string& soundID, const std::string& trackID) = 0;
};

}  // namespace qarn
