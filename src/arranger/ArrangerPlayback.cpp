/*
 * Gathers what the player needs from the arrangement and starts playback. The map builders key
 * their data by track ID, and performPlay combines them with the timeline, pending effects, an
 * optional audition and a content provider. MIDI is started first, then audio tracks and rendered
 * vocal tracks are scheduled. Either side alone is enough for a successful start.
 */
#include <algorithm>
#include <memory>

#include "arranger/Arranger.h"
#include "audio/mix/PlaybackTimelineBuilder.h"
#include "foundation/Logger.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/document/AppConstants.h"

namespace qarn {

// Resolves the tracks against the shared sound library and keeps the fallback program of the
// resolved sound, not a value stored on the track.
std::map<std::string, uint8_t> Arranger::customTrackPrograms() const {
    std::map<std::string, uint8_t> programs;
    const auto& library = SoundLibraryStore::shared();
    for (const auto& track : arrangement_.tracks)
        programs.insert_or_assign(track.id.string(), TrackSoundResolver::sound(track, library).gmFallback);
    return programs;
}

std::map<std::string, std::string> Arranger::trackInstrumentMap() const {
    std::map<std::string, std::string> names;
    for (const auto& track : arrangement_.tracks) names.insert_or_assign(track.id.string(), trackDisplayName(track));
    return names;
}

// Holds entries for drum tracks only; a missing ID means the track is not a drum track.
std::map<std::string, bool> Arranger::drumTrackFlags() const {
    std::map<std::string, bool> flags;
    for (const auto& track : arrangement_.tracks) {
        if (track.isDrumTrack) flags.insert_or_assign(track.id.string(), true);
    }
    return flags;
}

std::map<std::string, std::string> Arranger::trackSoundIDMap() const {
    std::map<std::string, std::string> sounds;
    for (const auto& track : arrangement_.tracks) sounds.insert_or_assign(track.id.string(), track.soundID);
    // The chord track is not among the tracks, so its sound is derived from the chord program: 24
    // becomes "gm-24". Added last, it would replace an entry with the same ID.
    sounds.insert_or_assign(AppConstants::chordTrackID, "gm-" + std::to_string(int{arrangement_.chordProgram}));
    return sounds;
}

// Tracks without a saved state are left out, so an absent ID differs from a state with no bytes.
std::map<std::string, std::vector<uint8_t>> Arranger::trackInstrumentStatesMap() const {
    std::map<std::string, std::vector<uint8_t>> states;
    for (const auto& track : arrangement_.tracks) {
        if (track.instrumentState) states.insert_or_assign(track.id.string(), *track.instrumentState);
    }
    return states;
}

std::optional<Arranger::PlayOutcome> Arranger::performPlay(double startBar, ArrangerPlayer& player,
                                                           const std::optional<TrackAudition>& audition,
                                                           const std::shared_ptr<PreparedPlayback>& preparedAudio) {
    // Stopping comes before any of the new state is set, so the previous run has ended when the
    // pending effects and the provider are replaced.
    if (player.isPlaying()) player.stop();

    std::map<std::string, std::vector<Block>> auditionBlocks;
    if (audition) auditionBlocks.insert_or_assign(audition->trackID, audition->snapshot.blocks);
    // Set even without an audition, to an empty map, so blocks from an earlier audition do not
    // linger. The invalidated IDs are cleared with it because they refer to that earlier audition.
    auditionBlocksOverride = auditionBlocks;
    auditionInvalidatedTrackIDs.clear();

    const Arrangement& doc = arrangement_;
    const PlaybackTimeline timeline = PlaybackTimelineBuilder::build(doc, auditionBlocks, true);
    const std::vector<AudioTrackItem> audioTracks = doc.audioTracks;

    std::vector<Track> vocalSynthTracks;
    for (const auto& track : doc.tracks) {
        // A vocal track takes part through its rendered audio; one without a render is left out of
        // this list. The tracks are copied for the scheduling call further down.
        if (!track.isVocalSynth || !track.vocalRender) continue;
        Logger::info("[VocalSynth] 播放调度: " + trackDisplayName(track) + " 渲染资产 " +
                     track.vocalRender->storageDescription() + "（MIDI 不入播放）");
        vocalSynthTracks.push_back(track);
    }

    // The first time signature supplies the starting meter, with 4/4 when there is none. The full
    // signature and tempo lists are passed to the player as well.
    int64_t beatsPerBar = 4;
    int64_t beatUnit = 4;
    if (!doc.timeSignatures.empty()) {
        beatsPerBar = doc.timeSignatures.front().beatsPerBar;
        beatUnit = doc.timeSignatures.front().beatUnit;
    }
    const double tempo = doc.tempos.empty() ? AppConstants::defaultTempo : doc.tempos.front().tempo;

    // An audition's snapshot effects stand in only for a track that has effects of its own.
    std::map<std::string, std::vector<EffectSlot>> pending;
    for (const auto& track : doc.tracks) {
        if (track.effects.empty()) continue;
        std::string id = track.id.string();
        const bool auditioned = audition && audition->trackID == id;
        pending.insert_or_assign(std::move(id), auditioned ? audition->snapshot.effects : track.effects);
    }
    player.pendingEffects() = std::move(pending);
    player.pendingMasterEffects() = doc.masterEffects;

    // The provider is stored by the player and may be called after the arranger is gone. A weak
    // pointer avoids keeping the arranger alive and lets the callback answer nullopt then.
    std::weak_ptr<Arranger> weak = self_;
    player.setPlaybackContentProvider([weak]() -> std::optional<PlaybackContent> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        // Reads the arrangement at the time of the call, so edits made after the start are
        // included.
        PlaybackContent content{self->arrangement_, {}};
        if (self->auditionBlocksOverride) {
            for (const auto& [id, blocks] : *self->auditionBlocksOverride) {
                // An audition track invalidated since the start is left out of the override.
                if (!self->auditionInvalidatedTrackIDs.contains(id))
                    content.auditionBlocks.insert_or_assign(id, blocks);
            }
        }
        return content;
    });

    syncUserInstrumentsToPlayer(player);

    const auto instruments = trackInstrumentMap();
    const auto drumFlags = drumTrackFlags();
    const auto timeSignatures = doc.timeSignatures;
    const auto tempoSlots = doc.tempos;
    const auto volumes = trackMixMap(true);
    const auto pans = trackMixMap(false);
    const auto soundIDs = trackSoundIDMap();
    const auto instrumentStates = trackInstrumentStatesMap();
    const auto glideConfigs = SoloTrackGlide::configs(doc);
    const auto injections = trackSoundInjectionMap();

    const bool started = player.play(timeline, tempo, startBar, beatsPerBar, beatUnit, instruments, drumFlags,
                                     timeSignatures, tempoSlots, volumes, pans, soundIDs, instrumentStates,
                                     glideConfigs, injections);
    // Mute and solo are applied after play has succeeded; the case where only audio starts is
    // handled below.
    if (started) player.reconcileMuteSolo(soloMuteStateMap());
    player.setLoopBars(arrangement_.loopStartBar, arrangement_.loopEndBar, arrangement_.loopEnabled);

    bool scheduled = false;
    // Runs whether or not the MIDI side started, so an arrangement with audio alone can still
    // play.
    if (!audioTracks.empty() || !vocalSynthTracks.empty()) {
        scheduled = player.scheduleAudioTracks(audioTracks, vocalSynthTracks, tempo, startBar, beatsPerBar, beatUnit,
                                               arrangement_.timeSignatures, arrangement_.tempos, preparedAudio);
    }
    if (!started && !scheduled) return std::nullopt;
    // The audio side started the transport on its own: the stop before it emptied the engine's
    // mute and solo sets, which would let every track sound.
    if (!started) player.reconcileMuteSolo(soloMuteStateMap());

    // The length is at least 8 bars and grows with the longest audio track: 5 bars of arrangement
    // give 8, and a 12-bar audio track raises that to 12.
    double totalBars = std::max(arrangement_.totalBars(), 8.0);
    for (const auto& track : audioTracks)
        totalBars = std::max(totalBars, track.totalBars(arrangement_.tempos, arrangement_.timeSignatures));
    return PlayOutcome{true, totalBars, tempo};
}

}  // namespace qarn
