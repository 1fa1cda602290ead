/*
 * Gathers what an offline render needs into one MixdownRequest, without changing the arrangement.
 * Per-track MIDI comes from previewPerTrackMIDI, and most other values are read from the document
 * or from maps derived from it. Volumes and pans passed in by the caller take precedence over the
 * stored ones. The SFZ resolver is a function carried in the request, which looks up instrument
 * files when it is called.
 */
#include <algorithm>

#include "arranger/Arranger.h"
#include "audio/mix/PlaybackTimelineBuilder.h"
#include "audio/playback/AggregateAutomationResolver.h"
#include "foundation/Logger.h"
#include "library/SFZAssetStore.h"
#include "model/document/AppConstants.h"

namespace qarn {

// The returned function captures nothing and asks the shared store on each call, so it sees the
// store's state at that moment.
MixdownRequest::SFZAssetResolver Arranger::defaultSFZAssetResolver() {
    return [](const std::string& code, uint8_t program, uint16_t bank) -> std::optional<std::filesystem::path> {
        const auto& store = SFZAssetStore::shared();
        const InstrumentFamily family = store.family(code, bank, program);
        // The snapshot is held in a local while the asset pointer found in it is in use.
        const auto manifest = store.manifestSnapshot();
        if (const SFZAsset* asset = manifest->find(family, bank, program)) return asset->fileURL;
        return std::nullopt;
    };
}

MixdownRequest Arranger::makeMixdownRequest(const MixdownRequest::SFZAssetResolver& sfzAssetResolver, float sfizzGain,
                                            const std::optional<std::filesystem::path>& projectRoot,
                                            const std::map<std::string, float>& runtimeVolumes,
                                            const std::map<std::string, float>& runtimePans,
                                            std::optional<int64_t> voiceLimit) const {
    // The caller's limit comes first, then the player's, then the default. Whichever is chosen is
    // brought into the permitted range, so even an explicit request can be raised or lowered.
    int64_t voices = AppConstants::playbackVoiceLimitDefault;
    if (voiceLimit) {
        voices = *voiceLimit;
    } else if (auto player = mixPlayer()) {
        voices = player->playbackVoiceLimit();
    }
    voices = std::clamp<int64_t>(voices, AppConstants::playbackVoiceLimitMin, AppConstants::playbackVoiceLimitMax);

    MixdownRequest request;
    request.midiData = previewPerTrackMIDI(std::nullopt);
    // A rendered singing track sounds only as its rendered audio, never also as MIDI.
    for (const auto& track : arrangement_.tracks) {
        // A singing track that has not been rendered yet is skipped here and keeps its MIDI, if it
        // has any.
        if (!track.isVocalSynth || !track.vocalRender) continue;
        // The erase count is zero for a track without blocks, since previewPerTrackMIDI makes no
        // entry for it; the log line reports this.
        const bool hadMIDI = request.midiData.erase(track.id.string()) > 0;
        Logger::info("[Mixdown] 虚拟歌手轨转渲染 WAV: " + trackDisplayName(track) +
                     "（MIDI 存在=" + (hadMIDI ? "true" : "false") + " 已移除）");
        request.vocalSynthTracks.push_back(track);
    }

    request.timeline = PlaybackTimelineBuilder::build(arrangement_, {}, true);
    for (const auto& track : arrangement_.tracks) {
        if (!track.effects.empty()) request.trackEffects.insert_or_assign(track.id.string(), track.effects);
    }
    // Audio tracks share the map with the other tracks, keyed by ID. Tracks without effects get no
    // entry.
    for (const auto& track : arrangement_.audioTracks) {
        if (!track.effects.empty()) request.trackEffects.insert_or_assign(track.id.string(), track.effects);
    }

    request.trackVolumes = trackMixMap(true);
    // Runtime values are laid over the document's, so this must follow the line above. A stored
    // volume of -6 with a runtime value of -3 goes out as -3, while IDs absent from the runtime
    // map keep their stored value.
    for (const auto& [id, volume] : runtimeVolumes) request.trackVolumes.insert_or_assign(id, volume);
    request.trackPans = trackMixMap(false);
    for (const auto& [id, pan] : runtimePans) request.trackPans.insert_or_assign(id, pan);

    request.trackPrograms = customTrackPrograms();
    for (const auto& track : arrangement_.tracks) {
        const std::string id = track.id.string();
        // The document stores whether a track is enabled and the request whether it is muted,
        // hence the negation.
        request.trackMutes.insert_or_assign(id, !track.isEnabled);
        request.trackSolos.insert_or_assign(id, track.isSolo);
    }
    // Solo flags are passed along above, but the request says not to act on them.
    request.respectSolo = false;

    request.aggregateLayers = AggregateAutomationResolver::aggregateLayerMap(arrangement_);
    request.manualTrackVolumes = AggregateAutomationResolver::manualVolumeMap(arrangement_);
    request.manualTrackPans = AggregateAutomationResolver::manualPanMap(arrangement_);
    request.trackInstruments = trackInstrumentMap();
    request.trackDrumFlags = drumTrackFlags();
    request.trackSoundIDs = trackSoundIDMap();
    request.trackInstrumentStates = trackInstrumentStatesMap();
    request.trackGlideConfigs = SoloTrackGlide::configs(arrangement_);
    request.trackSoundInjections = trackSoundInjectionMap();
    request.sfzAssetStore = nullptr;
    request.audioTracks = arrangement_.audioTracks;
    request.automation = arrangement_.automation;
    request.masterEffects = arrangement_.masterEffects;
    request.masterVolumeDb = arrangement_.masterVolumeDb;
    request.masterMuted = arrangement_.masterMuted;
    request.buses = arrangement_.buses;
    request.trackRoutes = trackRoutesSnapshot(arrangement_);
    request.sfzAssetResolver = sfzAssetResolver;
    request.sfizzGain = sfizzGain;
    request.tempoSlots = arrangement_.tempos;
    request.timeSignatures = arrangement_.timeSignatures;
    request.projectRoot = projectRoot;
    request.voiceLimit = voices;
    request.sampleRate = 44100;
    request.blockSize = 512;
    request.tailSec = 1.0;
    request.loudnessStats = true;
    return request;
}

}  // namespace qarn
