/*
 * Implements the player interface without sound: an operation adds its name to `calls` and keeps
 * chosen arguments in a vector or a map by track. Vectors hold the whole history, maps only the
 * latest value for a track. Answers come from public fields that a test sets beforehand. Getters
 * and the accessors that return references leave no entry in `calls`.
 */
#pragma once
// A stand-in for the playback engine that records what the arranger asks of it.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "audio/playback/ArrangerPlayer.h"

namespace qarn::testing {

// Operations change little beyond the records: play and stop set `playing`, and the volume, pan
// and master setters store values that the matching getters return.
class RecordingPlayer : public ArrangerPlayer {
public:
    // Track and monitor chain rebuilds share one list, so their relative order is kept; `monitor`
    // tells them apart.
    struct ChainCall {
        std::string trackID;
        std::vector<EffectSlot> effects;
        bool monitor = false;
    };

    // Every call in order, by operation name.
    std::vector<std::string> calls;
    std::vector<ChainCall> chainCalls;
    std::vector<SoloMuteStateMap> soloMuteStates;
    // Filled together with `trackRoutes` by applyMixRouting, so the same index in both belongs to
    // the same call.
    std::vector<std::vector<MixBus>> routedBuses;
    std::vector<std::map<std::string, TrackRouting>> trackRoutes;
    std::vector<std::vector<MixBus>> busMixValues;
    std::vector<std::vector<Track>> injectionReconciles;
    // A later injection for the same track replaces the earlier one; count the names in `calls` to
    // see how often it was sent.
    std::map<std::string, SoundLoadInjection> injections;
    // True when the last glide call for the track carried a config, false when it passed null.
    // Both glide operations write here, and only `calls` shows which one ran.
    std::map<std::string, bool> glideConfigPresent;
    std::vector<std::set<std::string>> prunedRecordArms;
    std::vector<std::vector<AudioTrackItem>> monitorModeSyncs;
    std::vector<std::pair<std::string, std::string>> instruments;  // (soundID, trackID)
    std::vector<std::string> monitorRoutingUpdates;
    struct LoopCall {
        double start = 0;
        double end = 0;
        bool enabled = false;
    };
    std::vector<LoopCall> loops;
    // One entry for each play call, refused ones included; scheduleAudioTracks has its own list
    // below.
    std::vector<double> playStartBars;
    std::vector<double> scheduleStartBars;

    // The two providers are kept so that a test can call them itself, in the engine's place.
    // Setting one again replaces it.
    AuditionTargetProvider auditionTargetProvider;
    PlaybackContentProvider playbackContentProvider;
    // From here on the fields are answers for the arranger; set them before the step that asks for
    // them.
    std::vector<std::string> monitorChannels;
    bool playing = false;
    bool playResult = true;
    bool scheduleResult = true;
    int64_t voiceLimit = 256;

    void rebuildEffectChain(const std::string& trackID, const std::vector<EffectSlot>& effects) override {
        calls.push_back("rebuildEffectChain");
        chainCalls.push_back({trackID, effects, false});
    }
    void rebuildMonitorEffectChain(const std::string& trackID, const std::vector<EffectSlot>& effects) override {
        calls.push_back("rebuildMonitorEffectChain");
        chainCalls.push_back({trackID, effects, true});
    }
    // Hands out the stored map itself, so the caller's writes go straight into it and a test reads
    // them through the same accessor. Nothing in `calls` marks such a write.
    std::map<std::string, std::vector<EffectSlot>>& pendingEffects() override { return pendingEffects_; }
    std::vector<EffectSlot>& pendingMasterEffects() override { return pendingMasterEffects_; }

    // Keeps a copy of the tracks, so later edits to the document do not alter what was recorded.
    void reconcileSoundInjections(const std::vector<Track>& tracks) override {
        calls.push_back("reconcileSoundInjections");
        injectionReconciles.push_back(tracks);
    }
    void soundInjectionSettingsDidChange(const std::string& trackID, const SoundLoadInjection& injection) override {
        calls.push_back("soundInjectionSettingsDidChange");
        injections[trackID] = injection;
    }
    // Only the presence of the config is kept, not the pointer, which may not outlive the call.
    void glideSettingsDidChange(const std::string& trackID, const SoloTrackGlide::Config* config) override {
        calls.push_back("glideSettingsDidChange");
        glideConfigPresent[trackID] = config != nullptr;
    }
    void glideRuntimeSettingsDidChange(const std::string& trackID, const SoloTrackGlide::Config* config) override {
        calls.push_back("glideRuntimeSettingsDidChange");
        glideConfigPresent[trackID] = config != nullptr;
    }

    void applyMixRouting(const std::vector<MixBus>& buses, const std::map<std::string, TrackRouting>& routes) override {
        calls.push_back("applyMixRouting");
        routedBuses.push_back(buses);
        trackRoutes.push_back(routes);
    }
    void applyBusMixValues(const std::vector<MixBus>& buses) override {
        calls.push_back("applyBusMixValues");
        busMixValues.push_back(buses);
    }
    // Direct writes through this reference and setVolume end in the same map, but only setVolume
    // leaves a name in `calls`. The pans below work the same way.
    std::map<std::string, float>& storedVolumes() override { return storedVolumes_; }
    std::map<std::string, float>& storedPans() override { return storedPans_; }
    void rebuildMixGainSnapshot() override { calls.push_back("rebuildMixGainSnapshot"); }
    // Nothing in this class fires the subject, not even setVolume or setPan; a test that needs the
    // event must send it.
    Subject<void>& volumePanDidChange() override { return volumePanDidChange_; }
    void setVolume(float volumeDb, const std::string& trackID) override {
        calls.push_back("setVolume");
        storedVolumes_[trackID] = volumeDb;
    }
    void setPan(float pan, const std::string& trackID) override {
        calls.push_back("setPan");
        storedPans_[trackID] = pan;
    }
    float masterVolumeDb() const override { return masterVolumeDb_; }
    void setMasterVolumeDb(float volumeDb) override {
        calls.push_back("setMasterVolumeDb");
        masterVolumeDb_ = volumeDb;
    }
    bool masterMuted() const override { return masterMuted_; }
    void setMasterMuted(bool muted) override {
        calls.push_back("setMasterMuted");
        masterMuted_ = muted;
    }

    void applySoloMuteStates(const SoloMuteStateMap& states) override {
        calls.push_back("applySoloMuteStates");
        soloMuteStates.push_back(states);
    }

    void syncMonitorModes(const std::vector<AudioTrackItem>& audioTracks) override {
        calls.push_back("syncMonitorModes");
        monitorModeSyncs.push_back(audioTracks);
    }
    void pruneRecordArms(const std::set<std::string>& validTrackIDs) override {
        calls.push_back("pruneRecordArms");
        prunedRecordArms.push_back(validTrackIDs);
    }
    std::vector<std::string> monitorChannelTrackIDs() const override { return monitorChannels; }
    // The router is not recorded, so a test can check which tracks were updated and in what order,
    // but not the routing passed along.
    void updateMonitorRouting(const std::string& trackID, const LayerRouter&) override {
        calls.push_back("updateMonitorRouting");
        monitorRoutingUpdates.push_back(trackID);
    }

    void setAuditionTargetProvider(AuditionTargetProvider provider) override {
        calls.push_back("setAuditionTargetProvider");
        auditionTargetProvider = std::move(provider);
    }
    void setPlaybackContentProvider(PlaybackContentProvider provider) override {
        calls.push_back("setPlaybackContentProvider");
        playbackContentProvider = std::move(provider);
    }

    bool isPlaying() const override { return playing; }
    // Of the long argument list only the start bar is kept. With `playResult` false the call is
    // still recorded, but it returns false and leaves `playing` false, even if it was true before.
    bool play(const PlaybackTimeline&, double, double startBar, int64_t, int64_t,
              const std::map<std::string, std::string>&, const std::map<std::string, bool>&,
              const std::vector<TimeSignatureSlot>&, const std::vector<TempoSlot>&, const std::map<std::string, float>&,
              const std::map<std::string, float>&, const std::map<std::string, std::string>&,
              const std::map<std::string, std::vector<uint8_t>>&, const std::map<std::string, SoloTrackGlide::Config>&,
              const std::map<std::string, SoundLoadInjection>&) override {
        calls.push_back("play");
        playStartBars.push_back(startBar);
        playing = playResult;
        return playResult;
    }
    // Recorded even when nothing is playing, so a redundant stop shows up in `calls`.
    void stop() override {
        calls.push_back("stop");
        playing = false;
    }
    // Leaves `playing` alone: a false `scheduleResult` after a successful play still reads as
    // playing until the arranger calls stop.
    bool scheduleAudioTracks(const std::vector<AudioTrackItem>&, const std::vector<Track>&, double, double startBar,
                             int64_t, int64_t, const std::vector<TimeSignatureSlot>&, const std::vector<TempoSlot>&,
                             const std::shared_ptr<PreparedPlayback>&) override {
        calls.push_back("scheduleAudioTracks");
        scheduleStartBars.push_back(startBar);
        return scheduleResult;
    }
    // Values are stored as given, with no check that `start` comes before `end`, so a test sees
    // exactly what was sent.
    void setLoopBars(double start, double end, bool enabled) override {
        calls.push_back("setLoopBars");
        loops.push_back({start, end, enabled});
    }
    int64_t playbackVoiceLimit() const override { return voiceLimit; }
    void setInstrument(const std::string& soundID, const std::string& trackID) override {
        calls.push_back("setInstrument");
        instruments.emplace_back(soundID, trackID);
    }

private:
    // Backing stores for the reference accessors above; they live as long as the player, and so do
    // the references handed out.
    std::map<std::string, std::vector<EffectSlot>> pendingEffects_;
    std::vector<EffectSlot> pendingMasterEffects_;
    std::map<std::string, float> storedVolumes_;
    std::map<std::string, float> storedPans_;
    Subject<void> volumePanDidChange_;
    float masterVolumeDb_ = 0;
    bool masterMuted_ = false;
};

}  // namespace qarn::testing
