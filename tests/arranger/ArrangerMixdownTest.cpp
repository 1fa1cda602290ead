/*
 * Verifies the request that makeMixdownRequest assembles for an offline render. The first test
 * fills a document with an aggregate, its layer, a plain track, an audio track and a bus, then
 * compares the request field by field with the document or with the arranger's own snapshot
 * methods. The others cover the voice limit, the replacement of rendered vocal tracks and the
 * default lookup of SFZ files. Building a request is expected to leave the undo stack and the
 * mutation log as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/RecordingPlayer.h"
#include "audio/mix/PlaybackTimelineBuilder.h"
#include "library/SFZAssetStore.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "support/LogCapture.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

Block mixdownBlock(double startTick, uint8_t pitch = 60) {
    Block block = testing::blockAt(startTick);
    block.notes = std::vector<MIDINote>{MIDINote(pitch, 100, 0, 240)};
    return block;
}

class ArrangerMixdown : public ::testing::Test {
protected:
    // Comes before the arranger so that it outlives it: members are destroyed in reverse order.
    testing::SoundLibraryHome home;
    Arranger arranger;
};

TEST_F(ArrangerMixdown, RequestCarriesTheDocument) {
    Arrangement doc;
    // The aggregate and its layer refer to each other, through layerIDs here and aggregateID
    // there. Their differing volume, solo and enabled values let the checks below tell which of
    // the two a map entry came from.
    Track parent;
    parent.isAggregate = true;
    parent.volumeDb = 5;
    parent.isEnabled = false;
    Track layer;
    layer.aggregateID = parent.id;
    layer.volumeDb = 4;
    layer.isSolo = true;
    layer.effects = {EffectSlot(EffectType::chorus)};
    parent.layerIDs = {layer.id};
    parent.blocks = {mixdownBlock(0)};
    Track plain("gm-33");
    plain.customName = "Bass";
    plain.blocks = {mixdownBlock(480, 40)};
    plain.isDrumTrack = true;
    plain.instrumentState = std::vector<uint8_t>{9};
    plain.glideEnabled = true;
    plain.soundAttackMs = 10;
    plain.outputBusID = "BUS";
    AudioTrackItem audio = testing::makeAudioTrack();
    audio.effects = {EffectSlot(EffectType::delay)};
    audio.volumeDb = -3;
    audio.isSolo = true;
    doc.tracks = {parent, layer, plain};
    doc.audioTracks = {audio};
    MixBus bus;
    bus.name = "FX";
    doc.buses = {bus};
    doc.masterEffects = {EffectSlot(EffectType::limiter)};
    doc.masterVolumeDb = -2;
    doc.masterMuted = true;
    doc.automation[plain.id.string()] = {AutomationLane()};
    doc.tempos = {TempoSlot(0, 100)};
    arranger.setArrangement(doc);
    // Taken after setArrangement, so the comparison at the end covers the building of the request
    // alone.
    const size_t undoDepth = arranger.undoStack().depth();
    const size_t logSize = arranger.mutationLog().size();

    const std::string p = parent.id.string();
    const std::string l = layer.id.string();
    const std::string t = plain.id.string();
    const std::string at = audio.id.string();
    // The override maps hold an out-of-range volume, a key that belongs to no track and an
    // out-of-range pan, to show that such values pass through.
    const auto request = arranger.makeMixdownRequest(nullptr, 0.7f, std::filesystem::path("/tmp/project"),
                                                     {{t, 9.0f}, {"elsewhere", -300.0f}}, {{l, 150.0f}});

    EXPECT_EQ(request.midiData, arranger.previewPerTrackMIDI(std::nullopt));
    ASSERT_TRUE(request.timeline);
    EXPECT_EQ(*request.timeline, PlaybackTimelineBuilder::build(arranger.arrangement(), {}, true));
    EXPECT_EQ(request.trackInstruments, arranger.trackInstrumentMap());
    // The custom name wins over the "gm-33" the track was created with.
    EXPECT_EQ(request.trackInstruments.at(t), "Bass");
    EXPECT_EQ(request.trackPrograms, arranger.customTrackPrograms());
    // Only drum tracks are listed; a missing key stands for a melodic track.
    EXPECT_EQ(request.trackDrumFlags, (std::map<std::string, bool>{{t, true}}));
    EXPECT_EQ(request.trackSoundIDs, arranger.trackSoundIDMap());
    EXPECT_TRUE(request.trackSoundIDs.contains("__chord__"));
    EXPECT_EQ(request.trackInstrumentStates, (std::map<std::string, std::vector<uint8_t>>{{t, {9}}}));
    EXPECT_TRUE(request.extInstrumentBackends.empty());
    EXPECT_EQ(request.trackGlideConfigs, SoloTrackGlide::configs(arranger.arrangement()));
    EXPECT_EQ(request.trackGlideConfigs.size(), 1u);
    EXPECT_EQ(request.trackSoundInjections, arranger.trackSoundInjectionMap());
    EXPECT_EQ(request.sfzAssetStore, nullptr);

    // Runtime overrides land unclamped, new keys included.
    EXPECT_EQ(request.trackVolumes, (std::map<std::string, float>{{l, 6}, {t, 9}, {"elsewhere", -300}}));
    EXPECT_EQ(request.trackPans, (std::map<std::string, float>{{l, 150}, {t, 0}}));
    // The disabled parent is reported as muted, but its layer is not: each entry reflects that
    // track's own flag.
    EXPECT_EQ(request.trackMutes, (std::map<std::string, bool>{{p, true}, {l, false}, {t, false}}));
    EXPECT_EQ(request.trackSolos, (std::map<std::string, bool>{{p, false}, {l, true}, {t, false}}));
    EXPECT_FALSE(request.respectSolo);  // even with soloed tracks
    // Tracks without effects are left out, and audio tracks share the map with the others.
    EXPECT_EQ(request.trackEffects,
              (std::map<std::string, std::vector<EffectSlot>>{{l, layer.effects}, {at, audio.effects}}));
    EXPECT_EQ(request.audioTracks, doc.audioTracks);
    EXPECT_TRUE(request.vocalSynthTracks.empty());
    EXPECT_EQ(request.automation, doc.automation);
    EXPECT_EQ(request.aggregateLayers, (std::map<std::string, std::vector<std::string>>{{p, {l}}}));
    // Unlike trackVolumes, this map ignores the runtime overrides, so the plain track stays at 0
    // and not 9. It also covers the aggregate and the audio track.
    EXPECT_EQ(request.manualTrackVolumes, (std::map<std::string, float>{{p, 5}, {l, 4}, {t, 0}, {at, -3}}));
    EXPECT_EQ(request.manualTrackPans, (std::map<std::string, float>{{p, 0}, {l, 0}, {t, 0}, {at, 0}}));
    EXPECT_EQ(request.masterEffects, doc.masterEffects);
    EXPECT_EQ(request.masterVolumeDb, -2);
    EXPECT_TRUE(request.masterMuted);
    EXPECT_EQ(request.buses, doc.buses);
    EXPECT_EQ(request.trackRoutes, Arranger::trackRoutesSnapshot(arranger.arrangement()));
    EXPECT_EQ(request.trackRoutes.at(t).outputBusID, "BUS");
    // No resolver was passed in, and the request does not fill in the default one by itself.
    EXPECT_FALSE(request.sfzAssetResolver);
    EXPECT_EQ(request.sfizzGain, 0.7f);
    EXPECT_EQ(request.tempoSlots, doc.tempos);
    EXPECT_EQ(request.timeSignatures, doc.timeSignatures);
    EXPECT_EQ(request.projectRoot, std::filesystem::path("/tmp/project"));
    // None of the values from here on were passed in, so these are the defaults.
    EXPECT_EQ(request.voiceLimit, 256);
    EXPECT_EQ(request.sampleRate, 44100);
    EXPECT_EQ(request.blockSize, 512);
    EXPECT_EQ(request.tailSec, 1.0);
    EXPECT_TRUE(request.loudnessStats);

    EXPECT_EQ(arranger.undoStack().depth(), undoDepth);
    EXPECT_EQ(arranger.mutationLog().size(), logSize);
}

TEST_F(ArrangerMixdown, VoiceLimit) {
    EXPECT_EQ(arranger.makeMixdownRequest().voiceLimit, 256);  // no engine, no argument
    auto player = std::make_shared<testing::RecordingPlayer>();
    arranger.setMixPlayer(player);
    struct Case {
        std::optional<int64_t> argument;
        int64_t engine;
        int64_t expected;
    };
    // An explicit argument beats the engine's value, and the winner is held within 64 to 256. An
    // engine at 16 gives 64 and one at 999 gives 256; the argument 128 stays 128 although the
    // engine says 64.
    const Case cases[] = {{std::nullopt, 100, 100}, {std::nullopt, 16, 64}, {std::nullopt, 999, 256}, {16, 100, 64},
                          {1000, 100, 256},         {128, 64, 128}};
    for (const auto& c : cases) {
        player->voiceLimit = c.engine;
        EXPECT_EQ(arranger.makeMixdownRequest(nullptr, 1, std::nullopt, {}, {}, c.argument).voiceLimit, c.expected);
    }
    // The last case left the engine at 64, so getting 256 again shows that the arranger does not
    // keep the player alive and falls back to the default.
    player.reset();
    EXPECT_EQ(arranger.makeMixdownRequest().voiceLimit, 256);  // the engine is gone
}

TEST_F(ArrangerMixdown, RenderedVocalsLeaveTheMIDIFiles) {
    Arrangement doc;
    // Three variants: a render with notes, a render without notes, and notes without a render.
    // Having a render is what moves a track from the MIDI data to vocalSynthTracks, so the draft
    // stays MIDI.
    Track rendered = Track::vocalSynth("Singer");
    rendered.vocalRender = ClipAssetRef::project("A1");
    rendered.blocks = {mixdownBlock(0)};
    Track silent = Track::vocalSynth("Silent");
    silent.vocalRender = ClipAssetRef::project("A2");
    Track draft = Track::vocalSynth("Draft");
    draft.blocks = {mixdownBlock(0)};
    doc.tracks = {rendered, silent, draft};
    arranger.setArrangement(doc);

    testing::LogCapture log;
    const auto request = arranger.makeMixdownRequest();
    EXPECT_FALSE(request.midiData.contains(rendered.id.string()));
    EXPECT_TRUE(request.midiData.contains(draft.id.string()));
    ASSERT_EQ(request.vocalSynthTracks.size(), 2u);
    EXPECT_EQ(request.vocalSynthTracks[0].id, rendered.id);
    EXPECT_EQ(request.vocalSynthTracks[1].id, silent.id);
    ASSERT_TRUE(request.timeline);
    // The notes must leave the timeline as well as the MIDI data, or the singer would still be
    // scheduled as an ordinary track beside its rendered audio.
    EXPECT_FALSE(request.timeline->tracks.contains(rendered.id.string()));
    // The logged flag tells whether the track had MIDI to remove: true for "Singer", false for
    // "Silent", which has no blocks.
    EXPECT_TRUE(log.contains("[Mixdown] 虚拟歌手轨转渲染 WAV: Singer（MIDI 存在=true 已移除）"));
    EXPECT_TRUE(log.contains("[Mixdown] 虚拟歌手轨转渲染 WAV: Silent（MIDI 存在=false 已移除）"));
    EXPECT_FALSE(log.contains("Draft"));
}

TEST_F(ArrangerMixdown, DefaultResolverReadsTheSharedIndex) {
    // The same resolver is used before and after the library directory changes, which proves that
    // it looks at the shared store on each call and not at a copy taken when it was made.
    const auto resolver = Arranger::defaultSFZAssetResolver();
    ASSERT_TRUE(resolver);
    EXPECT_EQ(resolver("piano", 1, 0), std::nullopt);  // nothing installed yet

    testing::TempDir tree;
    // The folder 000 answers to the third argument and the 001 prefix to the second, so changing
    // either one below finds nothing.
    const auto file = tree.path() / "piano" / "000" / "001_Grand.sfz";
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the store is pointed at the folder.
    std::ofstream(file) << "<region> sample=*sine";
    SFZAssetStore::shared().setLibraryDirectory(tree.path());
    EXPECT_EQ(resolver("piano", 1, 0), file);
    EXPECT_EQ(resolver("piano", 2, 0), std::nullopt);
    EXPECT_EQ(resolver("piano", 1, 5), std::nullopt);
}

}  // namespace
}  // namespace qarn
