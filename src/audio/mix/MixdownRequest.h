#pragma once
// Everything one offline render needs, captured as values keyed by track identifier text, so that
// a render never reads the live document or the live engine. Also the audibility rules of a
// request (mute, solo, bus solo).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/mix/PlaybackTimeline.h"
#include "audio/mix/SoloTrackGlide.h"
#include "audio/sources/SoundLoadInjection.h"
#include "model/document/AudioTrackItem.h"
#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"
#include "model/document/Track.h"
#include "model/mixer/AutomationLane.h"
#include "model/mixer/EffectSlot.h"
#include "model/mixer/MixBus.h"
#include "model/mixer/TrackRouting.h"

namespace qarn {

class SFZAssetStore;
// A live plug-in instrument instance lent to a render; defined with plug-in hosting.
class ExternalInstrumentBackend;

struct MixdownRequest {
    // Instrument code, General MIDI program and bank to the SFZ file that plays them.
    using SFZAssetResolver =
        std::function<std::optional<std::filesystem::path>(const std::string& code, uint8_t program, uint16_t bank)>;

    // One standard MIDI file per track; the event source when `timeline` is absent.
    std::map<std::string, std::vector<uint8_t>> midiData;
    std::optional<PlaybackTimeline> timeline;
    std::map<std::string, std::string> trackInstruments;  // display name of the instrument
    std::map<std::string, uint8_t> trackPrograms;
    std::map<std::string, bool> trackDrumFlags;
    std::map<std::string, std::string> trackSoundIDs;  // "ext:..." names a plug-in instrument
    std::map<std::string, std::vector<uint8_t>> trackInstrumentStates;
    // Filled by the renderer's prefetch, never by whoever builds the request.
    std::map<std::string, std::shared_ptr<ExternalInstrumentBackend>> extInstrumentBackends;
    std::map<std::string, SoloTrackGlide::Config> trackGlideConfigs;
    std::map<std::string, SoundLoadInjection> trackSoundInjections;
    SFZAssetStore* sfzAssetStore = nullptr;     // shared, not owned
    std::map<std::string, float> trackVolumes;  // dB
    std::map<std::string, float> trackPans;     // -100 ... 100
    std::map<std::string, bool> trackMutes;
    std::map<std::string, bool> trackSolos;
    // When false every solo (tracks, audio and vocal tracks, buses) is ignored.
    bool respectSolo = false;
    std::map<std::string, std::vector<EffectSlot>> trackEffects;
    std::vector<AudioTrackItem> audioTracks;
    std::vector<Track> vocalSynthTracks;                              // played from their rendered vocal
    std::map<std::string, std::vector<AutomationLane>> automation;    // as the document stores it
    std::map<std::string, std::vector<std::string>> aggregateLayers;  // parent -> its layers
    // Each track's own stored level, where automation does not drive it.
    std::map<std::string, float> manualTrackVolumes;
    std::map<std::string, float> manualTrackPans;
    std::vector<EffectSlot> masterEffects;
    float masterVolumeDb = 0;
    bool masterMuted = false;
    std::vector<MixBus> buses;
    std::map<std::string, TrackRouting> trackRoutes;
    SFZAssetResolver sfzAssetResolver;
    float sfizzGain = 1.0f;
    std::vector<TempoSlot> tempoSlots{TempoSlot(0, 120)};
    std::vector<TimeSignatureSlot> timeSignatures{TimeSignatureSlot(0, 4, 4)};
    std::optional<std::filesystem::path> projectRoot;
    int64_t voiceLimit = 256;  // the engine clamps it to 64...256
    double sampleRate = 44100;
    int64_t blockSize = 512;
    double tailSec = 1.0;  // negative counts as 0
    // When false the engine skips integrated loudness and reports -70 LUFS.
    bool loudnessStats = true;

    // Only with `respectSolo`: any MIDI, audio or vocal-synthesis track soloed (buses do not count).
    bool anySoloActive() const;
    // A mute always holds; then solo and bus solo decide.
    bool isMIDITrackAudible(const std::string& trackID) const;
    bool isAudioTrackAudible(const AudioTrackItem& item) const;
    bool isVocalSynthTrackAudible(const Track& track) const;

private:
    std::set<std::string, std::less<>> busSoloIDs() const;
    // With a bus soloed, a track is silent unless its output or one of its sends reaches it.
    bool isRoutedOutOfBusSolo(const std::string& trackID, const std::set<std::string, std::less<>>& soloBuses) const;
    bool isChannelAudible(const std::string& trackID, bool isEnabled, bool isSolo) const;
};

}  // namespace qarn
