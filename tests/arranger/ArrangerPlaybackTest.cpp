/*
 * Checks what performPlay hands to a player for a given document: the timeline, the maps keyed by
 * track id, sounds, effects, solo and mute, loop and audio. A recording player stands in for the
 * engine, keeps the arguments and returns results the test can set. The arranger stops a running
 * player first, sets up sounds and then starts playback, and solo and mute follow if something
 * started. An audition swaps in a snapshot's blocks for one track, and a content provider left
 * with the player answers later requests from the arranger's current state.
 */
#include <gtest/gtest.h>

#include <memory>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/RecordingPlayer.h"
#include "audio/mix/PlaybackTimeline.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "support/LogCapture.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace {

// Keeps what the arranger hands to play().
class PlayRecordingPlayer : public testing::RecordingPlayer {
public:
    // Holds copies, so a test can inspect a call after the arranger's own maps are gone. The start
    // bar is missing here because the base class keeps it in playStartBars.
    struct PlayCall {
        PlaybackTimeline timeline;
        double tempo = 0;
        int64_t beatsPerBar = 0;
        int64_t beatUnit = 0;
        std::map<std::string, std::string> instruments;
        std::map<std::string, bool> drumFlags;
        std::vector<TimeSignatureSlot> timeSignatures;
        std::vector<TempoSlot> tempoSlots;
        std::map<std::string, float> volumes;
        std::map<std::string, float> pans;
        std::map<std::string, std::string> soundIDs;
        std::map<std::string, std::vector<uint8_t>> states;
        std::map<std::string, SoloTrackGlide::Config> glides;
        std::map<std::string, SoundLoadInjection> injections;
    };
    std::vector<PlayCall> plays;
    std::vector<std::vector<Track>> scheduledVocals;
    std::vector<std::vector<AudioTrackItem>> scheduledAudio;

    bool play(const PlaybackTimeline& timeline, double tempo, double startBar, int64_t beatsPerBar, int64_t beatUnit,
              const std::map<std::string, std::string>& instruments, const std::map<std::string, bool>& drumFlags,
              const std::vector<TimeSignatureSlot>& timeSignatures, const std::vector<TempoSlot>& tempoSlots,
              const std::map<std::string, float>& volumes, const std::map<std::string, float>& pans,
              const std::map<std::string, std::string>& soundIDs,
              const std::map<std::string, std::vector<uint8_t>>& states,
              const std::map<std::string, SoloTrackGlide::Config>& glides,
              const std::map<std::string, SoundLoadInjection>& injections) override {
        // The values fill PlayCall by position, so their order has to match its members. Volumes
        // and pans have the same type, as do instruments and soundIDs, and swapping them would
        // still compile.
        plays.push_back({timeline, tempo, beatsPerBar, beatUnit, instruments, drumFlags, timeSignatures, tempoSlots,
                         volumes, pans, soundIDs, states, glides, injections});
        // The base class decides the result and adds to calls. Recording comes first, so a play
        // that is refused is kept too.
        return RecordingPlayer::play(timeline, tempo, startBar, beatsPerBar, beatUnit, instruments, drumFlags,
                                     timeSignatures, tempoSlots, volumes, pans, soundIDs, states, glides, injections);
    }
    bool scheduleAudioTracks(const std::vector<AudioTrackItem>& audioTracks, const std::vector<Track>& vocals,
                             double tempo, double startBar, int64_t beatsPerBar, int64_t beatUnit,
                             const std::vector<TimeSignatureSlot>& timeSignatures,
                             const std::vector<TempoSlot>& tempoSlots,
                             const std::shared_ptr<PreparedPlayback>& prepared) override {
        scheduledAudio.push_back(audioTracks);
        scheduledVocals.push_back(vocals);
        return RecordingPlayer::scheduleAudioTracks(audioTracks, vocals, tempo, startBar, beatsPerBar, beatUnit,
                                                    timeSignatures, tempoSlots, prepared);
    }
};

// The pitch lets a test tell which of several blocks reached the timeline.
Block playbackBlock(double startTick, uint8_t pitch = 60) {
    Block block = testing::blockAt(startTick);
    block.notes = std::vector<MIDINote>{MIDINote(pitch, 100, 0, 240)};
    return block;
}

class ArrangerPlayback : public ::testing::Test {
protected:
    testing::SoundLibraryHome home;
    Arranger arranger;
    PlayRecordingPlayer player;

    void setDocument(const Arrangement& doc) { arranger.setArrangement(doc); }
    size_t count(const std::string& call) const { return std::count(player.calls.begin(), player.calls.end(), call); }
};

TEST_F(ArrangerPlayback, StartsTheEngineWithTheDocumentsMaps) {
    Arrangement doc;
    Track named("gm-5");
    named.customName = "Lead";
    named.blocks = {playbackBlock(0)};
    named.instrumentState = std::vector<uint8_t>{1, 2};
    named.glideEnabled = true;
    named.reverseSound = true;
    // This track has a sound the library does not know, no blocks, and is disabled. It shows which
    // maps still list a track that contributes no notes.
    Track drums("no-such-sound");
    drums.isDrumTrack = true;
    drums.isEnabled = false;
    drums.isSolo = true;
    doc.tracks = {named, drums};
    doc.chordProgram = 200;
    doc.loopEnabled = true;
    doc.loopStartBar = 2;
    doc.loopEndBar = 6;
    doc.tempos = {TempoSlot(0, 90), TempoSlot(1920, 140)};
    doc.timeSignatures = {TimeSignatureSlot(0, 3, 8)};
    setDocument(doc);
    const size_t undoDepth = arranger.undoStack().depth();
    const size_t logSize = arranger.mutationLog().size();

    const auto outcome = arranger.performPlay(1.5, player);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok);
    // The single tempo comes from the slot at tick 0. The change to 140 reaches the player through
    // tempoSlots.
    EXPECT_EQ(outcome->tempo, 90);
    // The one short block does not lift the length above the eight bars that an empty song gets as
    // well.
    EXPECT_EQ(outcome->totalBars, 8);
    ASSERT_EQ(player.plays.size(), 1u);
    const auto& call = player.plays[0];
    EXPECT_EQ(player.playStartBars, std::vector<double>{1.5});
    EXPECT_EQ(call.tempo, 90);
    EXPECT_EQ(call.beatsPerBar, 3);
    EXPECT_EQ(call.beatUnit, 8);
    EXPECT_EQ(call.tempoSlots, doc.tempos);
    EXPECT_EQ(call.timeSignatures, doc.timeSignatures);

    const std::string a = named.id.string();
    const std::string b = drums.id.string();
    // The drum track is absent from the timeline but still present in the names, sound ids and
    // volumes below.
    EXPECT_EQ(call.timeline.tracks.size(), 1u);
    EXPECT_TRUE(call.timeline.tracks.contains(a));
    const auto& library = SoundLibraryStore::shared();
    EXPECT_EQ(call.instruments,
              (std::map<std::string, std::string>{{a, "Lead"}, {b, TrackSoundResolver::name(drums, library)}}));
    // An unknown sound falls back like "gm-0".
    EXPECT_EQ(TrackSoundResolver::name(drums, library), TrackSoundResolver::name(Track("gm-0"), library));
    EXPECT_EQ(arranger.customTrackPrograms(),
              (std::map<std::string, uint8_t>{{a, TrackSoundResolver::sound(named, library).gmFallback},
                                              {b, TrackSoundResolver::sound(Track("gm-0"), library).gmFallback}}));
    // Just tracks with the flag set are listed. The named track has no entry rather than false.
    EXPECT_EQ(call.drumFlags, (std::map<std::string, bool>{{b, true}}));
    // Ids go out as the document holds them: the unknown sound is not replaced by its fallback,
    // and chord program 200 becomes gm-200 without being limited. Chords have a key of their own
    // beside the track ids.
    EXPECT_EQ(call.soundIDs,
              (std::map<std::string, std::string>{{a, "gm-5"}, {b, "no-such-sound"}, {"__chord__", "gm-200"}}));
    EXPECT_EQ(call.states, (std::map<std::string, std::vector<uint8_t>>{{a, {1, 2}}}));
    EXPECT_EQ(call.glides.size(), 1u);
    EXPECT_TRUE(call.glides.contains(a));
    EXPECT_EQ(call.injections.size(), 1u);
    EXPECT_TRUE(call.injections.at(a).reversesSamples);
    EXPECT_EQ(call.volumes, (std::map<std::string, float>{{a, 0}, {b, 0}}));

    // Sounds first, then play, the document's mute and solo, the loop; no audio to schedule.
    EXPECT_EQ(player.instruments,
              (std::vector<std::pair<std::string, std::string>>{{"gm-5", a}, {"no-such-sound", b}}));
    ASSERT_EQ(player.soloMuteStates.size(), 1u);
    EXPECT_EQ(player.soloMuteStates[0], arranger.soloMuteStateMap());
    EXPECT_EQ(player.soloMuteStates[0].at(b), (SoloMuteState{true, false}));
    ASSERT_EQ(player.loops.size(), 1u);
    EXPECT_EQ(player.loops[0].start, 2);
    EXPECT_EQ(player.loops[0].end, 6);
    EXPECT_TRUE(player.loops[0].enabled);
    EXPECT_EQ(count("scheduleAudioTracks"), 0u);
    // The player was idle, so there was nothing to stop.
    EXPECT_EQ(count("stop"), 0u);

    // Only read: no undo step, no log entry.
    EXPECT_EQ(arranger.undoStack().depth(), undoDepth);
    EXPECT_EQ(arranger.mutationLog().size(), logSize);
}

TEST_F(ArrangerPlayback, DefaultsAndSongLength) {
    Arrangement doc;
    // Both lists are emptied so that the fallbacks of 120 BPM and 4/4 have to come from
    // performPlay.
    doc.tempos.clear();
    doc.timeSignatures.clear();
    setDocument(doc);
    auto outcome = arranger.performPlay(0, player);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->tempo, 120);
    EXPECT_EQ(outcome->totalBars, 8);  // an empty song
    EXPECT_EQ(player.plays.back().beatsPerBar, 4);
    EXPECT_EQ(player.plays.back().beatUnit, 4);
    EXPECT_TRUE(player.plays.back().timeline.tracks.empty());
    EXPECT_EQ(player.plays.back().soundIDs, (std::map<std::string, std::string>{{"__chord__", "gm-94"}}));

    // MIDI content of 12 bars, then an audio track that runs longer.
    Arrangement longer;
    Track track;
    // The block starts after 11 bars of 1920 ticks and fills one more, which gives 12.
    track.blocks = {testing::blockAt(1920 * 11)};
    longer.tracks = {track};
    setDocument(longer);
    EXPECT_EQ(arranger.performPlay(0, player)->totalBars, 12);

    AudioTrackItem audio = testing::makeAudioTrack();
    audio.clips = {AudioClip(ClipAssetRef::project("CLIP"), 0.0, 40.0)};  // 20 bars at 120 BPM
    longer.audioTracks = {audio};
    setDocument(longer);
    outcome = arranger.performPlay(0, player);
    ASSERT_TRUE(outcome);
    EXPECT_DOUBLE_EQ(outcome->totalBars, audio.totalBars(longer.tempos, longer.timeSignatures));
    // Makes sure the audio, not the 12 bars of MIDI, sets the length. Otherwise the comparison
    // above could pass without testing that.
    EXPECT_GT(outcome->totalBars, 12);
    // Three plays but one schedule: without audio tracks the arranger does not make the call.
    ASSERT_EQ(player.scheduledAudio.size(), 1u);
    EXPECT_EQ(player.scheduledAudio[0], longer.audioTracks);
}

TEST_F(ArrangerPlayback, RestartStopsFirst) {
    setDocument(Arrangement());
    ASSERT_TRUE(arranger.performPlay(0, player));
    ASSERT_TRUE(player.isPlaying());
    // Drops the calls of the first start, so index 0 is the first thing the restart does.
    player.calls.clear();
    ASSERT_TRUE(arranger.performPlay(2, player));
    ASSERT_GE(player.calls.size(), 2u);
    EXPECT_EQ(player.calls[0], "stop");
    EXPECT_EQ(count("play"), 1u);
}

TEST_F(ArrangerPlayback, LayerLevelsAddTheParents) {
    Arrangement doc;
    Track parent;
    parent.isAggregate = true;
    // The layer's own 4 dB plus the parent's 5 make 9, which is held at 6. For pan, 50 plus 80
    // make 130, held at 100. The parent has no entry of its own in either map.
    parent.volumeDb = 5;
    parent.panPos = 80;
    Track layer;
    layer.aggregateID = parent.id;
    layer.volumeDb = 4;
    layer.panPos = 50;
    parent.layerIDs = {layer.id};
    doc.tracks = {parent, layer};
    setDocument(doc);
    ASSERT_TRUE(arranger.performPlay(0, player));
    EXPECT_EQ(player.plays[0].volumes, (std::map<std::string, float>{{layer.id.string(), 6}}));
    EXPECT_EQ(player.plays[0].pans, (std::map<std::string, float>{{layer.id.string(), 100}}));
}

TEST_F(ArrangerPlayback, AuditionAndContentProvider) {
    Arrangement doc;
    Track withEffects;
    withEffects.effects = {EffectSlot(EffectType::eq)};
    withEffects.blocks = {playbackBlock(0, 60)};
    Track plain;
    plain.blocks = {playbackBlock(0, 62)};
    doc.tracks = {withEffects, plain};
    doc.masterEffects = {EffectSlot(EffectType::limiter)};
    setDocument(doc);
    const std::string a = withEffects.id.string();
    const std::string b = plain.id.string();

    // The snapshot's effects (even none) replace a track's own; a track without effects of its
    // own takes none from the snapshot.
    TrackAudition audition{a, TrackSnapshot{}, false};
    // Both position and pitch differ from the track's own block, so finding pitch 72 shows that
    // the snapshot's block was played.
    audition.snapshot.blocks = {playbackBlock(480, 72)};
    // Left over from an earlier audition. Starting playback has to empty the set, or an old id
    // could suppress the new override.
    arranger.auditionInvalidatedTrackIDs = {"stale"};
    ASSERT_TRUE(arranger.performPlay(0, player, audition));
    // The key is present with an empty list, which is how the snapshot without effects removes the
    // track's own equaliser. The plain track has no key at all.
    EXPECT_EQ(player.pendingEffects(), (std::map<std::string, std::vector<EffectSlot>>{{a, {}}}));
    EXPECT_EQ(player.pendingMasterEffects(), doc.masterEffects);
    EXPECT_EQ(player.plays[0].timeline.tracks.at(a).notes[0].note, 72);
    ASSERT_TRUE(arranger.auditionBlocksOverride);
    EXPECT_EQ(arranger.auditionBlocksOverride->size(), 1u);
    EXPECT_TRUE(arranger.auditionInvalidatedTrackIDs.empty());

    TrackAudition other{b, TrackSnapshot{}, false};
    other.snapshot.effects = {EffectSlot(EffectType::reverb)};
    ASSERT_TRUE(arranger.performPlay(0, player, other));
    // The snapshot's reverb is not handed over because the auditioned track has no effects itself.
    // The other track is not auditioned and keeps its own.
    EXPECT_EQ(player.pendingEffects(), (std::map<std::string, std::vector<EffectSlot>>{{a, withEffects.effects}}));
    // An empty audition list silences the auditioned track.
    EXPECT_FALSE(player.plays.back().timeline.tracks.contains(b));

    // The provider is a function the player can call during playback. It builds its answer from
    // the arranger's state at that moment rather than from the state at the start.
    ASSERT_TRUE(player.playbackContentProvider);
    auto content = player.playbackContentProvider();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->arrangement, arranger.arrangement());
    EXPECT_EQ(content->auditionBlocks.size(), 1u);
    EXPECT_TRUE(content->auditionBlocks.contains(b));
    // Marking the track as invalidated after the start drops its override from the next answer,
    // without a new performPlay.
    arranger.auditionInvalidatedTrackIDs.insert(b);
    EXPECT_TRUE(player.playbackContentProvider()->auditionBlocks.empty());

    // Without an audition the override is present and empty.
    ASSERT_TRUE(arranger.performPlay(0, player));
    ASSERT_TRUE(arranger.auditionBlocksOverride);
    EXPECT_TRUE(arranger.auditionBlocksOverride->empty());
    EXPECT_EQ(player.pendingEffects(), (std::map<std::string, std::vector<EffectSlot>>{{a, withEffects.effects}}));
}

TEST_F(ArrangerPlayback, TheProviderOutlivesNoArranger) {
    // Declared outside the inner scope so that the player, and the provider it keeps, outlive the
    // arranger.
    PlayRecordingPlayer lonely;
    {
        Arranger scratch;
        ASSERT_TRUE(scratch.performPlay(0, lonely));
        ASSERT_TRUE(lonely.playbackContentProvider());
    }
    // The arranger is gone, so the provider has to notice this and return nothing instead of
    // reading a destroyed object.
    EXPECT_FALSE(lonely.playbackContentProvider());
}

TEST_F(ArrangerPlayback, RenderedVocalsPlayAsAudio) {
    Arrangement doc;
    Track rendered = Track::vocalSynth("Singer");
    rendered.vocalRender = ClipAssetRef::project("ASSET1");
    // The rendered track has notes as well. They must stay out of the timeline, or the voice would
    // sound twice, once as audio and once as MIDI.
    rendered.blocks = {playbackBlock(0)};
    Track external = Track::vocalSynth("Other");
    // Without a custom name the log line has to take the name from the sound resolver, which is
    // the second form checked below.
    external.customName.reset();
    external.vocalRender = ClipAssetRef::external("/tmp/v.wav");
    Track draft = Track::vocalSynth("Draft");
    draft.blocks = {playbackBlock(0)};
    doc.tracks = {rendered, external, draft};
    setDocument(doc);

    testing::LogCapture log;
    ASSERT_TRUE(arranger.performPlay(0, player));
    const auto& timeline = player.plays[0].timeline;
    EXPECT_FALSE(timeline.tracks.contains(rendered.id.string()));
    EXPECT_TRUE(timeline.tracks.contains(draft.id.string()));
    ASSERT_EQ(player.scheduledVocals.size(), 1u);
    // Just the tracks with a render are scheduled, in document order. The draft has none and plays
    // through its notes instead.
    ASSERT_EQ(player.scheduledVocals[0].size(), 2u);
    EXPECT_EQ(player.scheduledVocals[0][0].id, rendered.id);
    EXPECT_EQ(player.scheduledVocals[0][1].id, external.id);
    EXPECT_TRUE(log.contains("[VocalSynth] 播放调度: " + *rendered.customName + " 渲染资产 p:ASSET1（MIDI 不入播放）"));
    EXPECT_TRUE(
        log.contains("[VocalSynth] 播放调度: " + TrackSoundResolver::name(external, SoundLibraryStore::shared()) +
                     " 渲染资产 e:/tmp/v.wav（MIDI 不入播放）"));
}

TEST_F(ArrangerPlayback, EngineFailures) {
    Arrangement doc;
    doc.audioTracks = {testing::makeAudioTrack()};
    setDocument(doc);

    // The engine cannot start: loop and audio are still attempted; nothing started, no result.
    player.playResult = false;
    player.scheduleResult = false;
    EXPECT_FALSE(arranger.performPlay(0, player));
    EXPECT_EQ(count("setLoopBars"), 1u);
    EXPECT_EQ(count("scheduleAudioTracks"), 1u);
    // Solo and mute are sent after a start, and neither the engine nor the audio has started here.
    EXPECT_TRUE(player.soloMuteStates.empty());

    // Audio alone is enough for a result, and the transport it started has the document's mute
    // and solo (the engine's stop before emptied them).
    player.scheduleResult = true;
    // playResult is still false, so the positive outcome comes from the audio alone.
    const auto outcome = arranger.performPlay(0, player);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok);
    // Counted over both calls: the failed one sent no state and this one sent it once.
    EXPECT_EQ(player.soloMuteStates.size(), 1u);
}

}  // namespace
}  // namespace qarn
