// Hosted plug-ins in playback, monitoring and offline export: the test sine instrument on an
// "ext:" track and the test gain effect in a chain, on the stepped null device and the real
// offline renderer at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "TestHosts.h"
#include "arranger/Arranger.h"
#include "audio/mix/MixdownRenderer.h"
#include "audio/playback/AutomationEngine.h"
#include "audio/playback/PlaybackFakes.h"
#include "audio/sources/ExternalInstrumentBackend.h"
#include "audio/sources/PluginInstrumentRegistry.h"
#include "library/SoundLibraryStore.h"
#include "midi/MIDIInputMonitor.h"
#include "midi/MIDIRealtimeHub.h"
#include "platform/MainLoop.h"
#include "platform/VirtualMidiInputBackend.h"
#include "plugins/ExternalHostUnit.h"
#include "storage/ProjectDocument.h"
#include "support/Patience.h"
#include "support/PitchSignalPeer.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::gainSlot;
using testing::kSineSound;

// The two rates differ so that an instance prepared for the wrong side shows up as a wrong pitch.
constexpr double kLiveRate = 48000;
constexpr double kExportRate = 44100;
constexpr std::uint32_t kBlock = 512;

// Two bars of A4 on the sine instrument, and the same note through an equaliser and the hosted gain
// effect.
Arrangement pluginSong() {
    // A quarter note is 480 ticks, so 1920 is a bar and the note lasts 4 s at 120 BPM, longer than
    // the second or so that the playback test compares.
    Arrangement song("plug-ins");
    Track plain(kSineSound);
    plain.blocks = {Block(0, 1920 * 2, {MIDINote(69, 100, 0, 1920 * 2)})};
    Track effected(kSineSound);
    effected.blocks = plain.blocks;
    // Tests address these slots by position: 0 is the built-in equaliser, which has no hosted
    // unit, and 1 is the hosted gain.
    effected.effects = {EffectSlot(EffectType::eq), gainSlot()};
    song.tracks = {plain, effected};
    return song;
}

// Fixture holding the hosts, both probes and a device that advances only when stepped. Members are
// destroyed in reverse order, so the rig goes first and the hosts outlive everything that may
// still use them.
struct PluginPlayback : ::testing::Test {
    testing::ScopedTestHosts hosts;
    testing::BundleProbe sine{"QarnTestSine"};
    testing::BundleProbe fx{"QarnTestFx"};
    testing::SteppedDevice rig{kLiveRate};

    void SetUp() override {
        ASSERT_TRUE(sine.loaded() && fx.loaded());
        sine.reset();
        fx.reset();
        PluginInstrumentRegistry::install(nullptr);
    }
    void TearDown() override {
        // The registry is dropped before the loop is drained, so work queued by then still runs,
        // and the probes are reset only after that.
        PluginInstrumentRegistry::install(nullptr);
        rig.loop.drain();
        sine.reset();
        fx.reset();
    }

    // Plays `blocks` blocks and returns the left channel.
    std::vector<float> step(std::size_t blocks) {
        // Drains the loop after every block, so work a block queues there runs before the next
        // one. If the device returns nothing, the failure is recorded and the result is shorter
        // than asked for, because out[0] would not exist.
        std::vector<float> left;
        for (std::size_t i = 0; i < blocks; ++i) {
            const auto out = rig.device->step(kBlock);
            EXPECT_FALSE(out.empty());
            if (out.empty()) break;
            left.insert(left.end(), out[0].begin(), out[0].end());
            rig.loop.drain();
        }
        return left;
    }
};

TEST_F(PluginPlayback, PlaysLiveWhileAnExportRendersItsOwnInstancesAtAnotherRate) {
    const Arrangement song = pluginSong();
    const std::string plainID = song.tracks[0].id.string();
    auto arranger = std::make_shared<Arranger>();
    arranger->setArrangement(song);
    auto engine = std::make_shared<PlaybackEngine>(rig.services());
    arranger->setMixPlayer(engine);
    ASSERT_TRUE(arranger->performPlay(0, *engine).has_value());
    auto playing = engine->externalInstrumentBackend(plainID);
    ASSERT_NE(playing, nullptr);
    // The engine plays the very source the registry holds; there is no second live copy.
    EXPECT_EQ(PluginInstrumentRegistry::shared()->existing(plainID), playing);
    // The index counts all slots of the chain. The equaliser at 0 yields null, and the hosted
    // effect is found at its own position, 1.
    EXPECT_EQ(engine->externalUnit(song.tracks[1].id.string(), 0), nullptr);
    ASSERT_NE(engine->externalUnit(song.tracks[1].id.string(), 1), nullptr);

    MixdownRequest request = arranger->makeMixdownRequest();
    request.sampleRate = kExportRate;
    request.blockSize = kBlock;
    request.tailSec = 0;
    // The export's instruments are created here, before the exporter thread exists, and travel in
    // the request. Both tracks use the sine, so two are expected, each separate from the live one
    // and running at the export rate.
    request.extInstrumentBackends = MixdownRenderer::prefetchExtInstruments(request, kExportRate);
    ASSERT_EQ(request.extInstrumentBackends.size(), 2u);
    EXPECT_NE(request.extInstrumentBackends.at(plainID), playing);
    EXPECT_EQ(request.extInstrumentBackends.at(plainID)->sampleRate(), kExportRate);

    // Written by the exporter thread alone and read only after join, so it needs no lock.
    std::optional<MixdownResult> offline;
    std::thread exporter([&] { offline.emplace(MixdownRenderer::render(request)); });
    // 48000 / 512 truncates to 93 blocks, or 47616 samples, just under a second. The stepping
    // overlaps with the export, which is the situation under test.
    const std::vector<float> live = step(std::size_t(kLiveRate) / kBlock);
    exporter.join();
    engine->stop();
    arranger->setMixPlayer(nullptr);
    engine.reset();

    ASSERT_TRUE(offline.has_value());
    ASSERT_EQ(offline->buffer.channels.size(), 2u);
    ASSERT_GE(offline->buffer.channels[0].size(), std::size_t(kExportRate));
    // Keeps the first second of the export, about the length of the live recording.
    std::vector<float> exported(offline->buffer.channels[0].begin(),
                                offline->buffer.channels[0].begin() + std::ptrdiff_t(kExportRate));
    const auto& peer = testing::PitchSignalPeer::shared();
    // The peer measures at its own rate: a signal at another rate reads scaled by the ratio.
    EXPECT_NEAR(peer.measure(live, rig.home.path()) * kLiveRate / testing::PitchSignalPeer::rate, 440.0, 2.0);
    // An export instance wrongly left at the live rate would advance its phase for 48000 Hz and be
    // heard at 440 * 44100 / 48000, about 404 Hz, far outside the tolerance of 2 Hz.
    EXPECT_NEAR(peer.measure(exported, rig.home.path()) * kExportRate / testing::PitchSignalPeer::rate, 440.0, 2.0);
}

// Loudest sample of `signal` between two times, in seconds at `rate`.
float peakBetween(const std::vector<float>& signal, double rate, double from, double to) {
    // Both ends are clamped to the signal's length, so a signal that is too short yields 0 and
    // fails the caller's comparison without being read past its end. Times must not be negative.
    // At 48000 Hz, 0.1 to 0.45 covers samples 4800 up to, but not including, 21600.
    const auto first = std::min(signal.size(), std::size_t(from * rate));
    const auto last = std::min(signal.size(), std::size_t(to * rate));
    float peak = 0;
    for (std::size_t i = first; i < last; ++i) peak = std::max(peak, std::abs(signal[i]));
    return peak;
}

// A lane on the hosted gain's parameter steps from full gain to a tenth after a quarter note
// (0.5 s at 120 BPM): both the live engine and the offline renderer must hand the change to the
// plug-in, whose own default gain (0.5) would leave the two halves equally loud.
TEST_F(PluginPlayback, AutomationOfAHostedEffectsParameterReachesThePluginLiveAndOffline) {
    Arrangement song("automated gain");
    Track track(kSineSound);
    track.blocks = {Block(0, 1920, {MIDINote(69, 100, 0, 1920)})};
    track.effects = {gainSlot()};
    AutomationLane lane;
    // The lane refers to the slot by its id, so the effect has to be on the track before the lane
    // is built. "100" is the parameter's id within the plug-in.
    lane.target = AutomationTarget::effectParam(track.effects[0].id, "100");
    // Step points hold their value until the next one. The gain therefore stays at 1.0 up to tick
    // 480 and drops at once, with no ramp that would blur the two measured halves.
    lane.points = {{0, 1.0f, AutomationPoint::Interpolation::step}, {480, 0.1f, AutomationPoint::Interpolation::step}};
    song.automation[track.id.string()] = {lane};
    song.tracks = {track};
    const std::string trackID = track.id.string();

    auto arranger = std::make_shared<Arranger>();
    arranger->setArrangement(song);
    auto engine = std::make_shared<PlaybackEngine>(rig.services());
    arranger->setMixPlayer(engine);
    ASSERT_TRUE(arranger->performPlay(0, *engine).has_value());
    ASSERT_NE(engine->externalUnit(trackID, 0), nullptr);
    // The shell's part: an automation engine whose clock is the playhead (a bar is 2 s here),
    // stepped after every block instead of waiting for its timer.
    AutomationEngine automation([&] { return engine->currentPlaybackSec() / 2.0; },
                                [&]() -> const Arrangement& { return arranger->arrangement(); }, engine.get(),
                                &rig.loop);
    automation.setMode(AutomationMode::read);
    automation.setPlaying(true);
    std::vector<float> live;
    // The tick comes before the block, so each block plays with the value found at the playhead as
    // it starts. The drop can only land on a block edge, which at 512 frames means steps of about
    // 10.7 ms.
    for (std::size_t block = 0; block < std::size_t(kLiveRate) / kBlock; ++block) {
        automation.tick();
        const std::vector<float> part = step(1);
        live.insert(live.end(), part.begin(), part.end());
    }
    ASSERT_NE(automation.automatedEffectParams().count(trackID), 0u);
    // Values are kept per track under the effect's id, a bar and the parameter id. By now the
    // playhead is past 0.5 s, so the last value handed out is 0.1.
    EXPECT_FLOAT_EQ(automation.automatedEffectParams().at(trackID).at(track.effects[0].id.string() + "|100"), 0.1f);
    // The automation engine holds a plain pointer to the playback engine and is still in scope
    // when that one is released below. No tick may follow this line.
    automation.setPlaying(false);
    engine->stop();

    MixdownRequest request = arranger->makeMixdownRequest();
    request.sampleRate = kExportRate;
    request.blockSize = kBlock;
    request.tailSec = 0;
    // The automation engine takes no part in the export. The renderer has only the lane that came
    // along in the request.
    request.extInstrumentBackends = MixdownRenderer::prefetchExtInstruments(request, kExportRate);
    const MixdownResult offline = MixdownRenderer::render(request);
    arranger->setMixPlayer(nullptr);
    engine.reset();
    ASSERT_EQ(offline.buffer.channels.size(), 2u);

    // At full gain the sine sounds at half its velocity, through the centre of the pan law.
    const float atFullGain = 0.5f * 100.0f / 127.0f * std::cos(3.1415925f / 4);
    // Holds a reference to the samples, so the signals must outlive the loop below.
    struct Output {
        const char* name;
        const std::vector<float>& signal;
        double rate;
    };
    for (const Output& output :
         {Output{"live", live, kLiveRate}, Output{"offline", offline.buffer.channels[0], kExportRate}}) {
        // The windows keep clear of the note's start and leave at least 50 ms before and 100 ms
        // after the drop at 0.5 s, room for a change that lands on a later block. The end at 0.95
        // s still lies inside the 0.992 s recorded live.
        const float full = peakBetween(output.signal, output.rate, 0.1, 0.45);
        const float tenth = peakBetween(output.signal, output.rate, 0.6, 0.95);
        EXPECT_NEAR(full, atFullGain, 0.01f) << output.name;
        EXPECT_NEAR(tenth, atFullGain / 10, 0.005f) << output.name;
    }
}

TEST_F(PluginPlayback, TheMonitorPlaysTheTracksInstrumentFromTheVirtualSource) {
    // The main loop is shared by the whole process, so it is reset here and again at the end to
    // keep queued work from crossing between tests.
    MainLoop::resetForTesting();
    auto hub = std::make_shared<MIDIRealtimeHub>(rig.retire);
    auto services = rig.services();
    // Engine and input monitor must be given the same hub: it is the only link between the virtual
    // source and the monitored instrument.
    services.midiHub = hub;
    auto engine = std::make_unique<PlaybackEngine>(services);
    Track track(kSineSound);
    engine->setMonitor(track, {}, {});
    ASSERT_TRUE(engine->monitorReady());
    auto plugin = PluginInstrumentRegistry::shared()->existing(track.id.string());
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(engine->monitorBackend(), plugin);
    // Shows that the instrument is silent before any input, so the sound measured later must come
    // from the note that is sent.
    const auto silent = step(1);
    EXPECT_EQ(*std::max_element(silent.begin(), silent.end()), 0.0f);

    auto midi = std::make_shared<VirtualMidiInputBackend>();
    auto input = MIDIInputMonitor::create(midi, hub, 3600);
    const std::string source = midi->addSource("Keys", 7);
    input->start(std::nullopt);
    midi->send(source, {{0x90, 69, 127}});
    // The event may arrive a little after send returns, so the test waits for it, up to a limit.
    // Nothing may render in the meantime: a step would empty the queue this loop is watching.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
    while (plugin->pendingEvents().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_FALSE(plugin->pendingEvents().empty());
    const auto sounding = step(2);
    EXPECT_GT(*std::max_element(sounding.begin(), sounding.end()), 0.1f);
    // The input goes before the engine, so no message is delivered while the engine is being taken
    // down.
    input.reset();
    engine.reset();
    MainLoop::resetForTesting();
}

TEST_F(PluginPlayback, PluginStateGoesIntoTheDocumentAndComesBackWithIt) {
    // 1048576 + 524288 = 1572864 bytes, a state of 1.5 MiB. Checking the size further down shows
    // that a large state survives capture, saving and loading uncut.
    constexpr std::int32_t kLarge = (1 << 20) + (1 << 19);
    sine.setStateSize(kLarge);
    const Arrangement song = pluginSong();
    const std::string plainID = song.tracks[0].id.string();
    const std::string effectedID = song.tracks[1].id.string();
    auto arranger = std::make_shared<Arranger>();
    arranger->setArrangement(song);
    auto engine = std::make_shared<PlaybackEngine>(rig.services());
    arranger->setMixPlayer(engine);
    ASSERT_TRUE(arranger->performPlay(0, *engine).has_value());
    step(2);
    // Changes the running instances only. The document knows nothing of 0x33 and 0x22 until the
    // states are collected from the engine.
    engine->externalInstrumentBackend(plainID)->restoreInstrumentState({0x33});
    engine->externalUnit(effectedID, 1)->restoreState({0x22});
    // Asking for a slot that holds no hosted plug-in gives null, on the master chain too.
    EXPECT_EQ(engine->externalUnit("__master__", 3), nullptr);

    // A track whose sound is no plug-in keeps its state; chains without hosted plug-ins are left.
    Arrangement unchanged = song;
    // The tracks keep their ids, under which the engine is still running plug-ins. The result must
    // follow what the arrangement says about sounds and slots, not what happens to be live, so the
    // placeholder state {9} has to survive.
    for (std::size_t i = 0; i < unchanged.tracks.size(); ++i) {
        unchanged.tracks[i].soundID = "piano";
        unchanged.tracks[i].instrumentState = std::vector<std::uint8_t>{9};
        unchanged.tracks[i].effects = {EffectSlot(EffectType::eq)};
    }
    EXPECT_EQ(engine->refreshedExternalEffectStates(engine->refreshedInstrumentStates(unchanged)), unchanged);

    // Each call returns an arrangement with fresh states, so the two are chained to collect
    // instruments and effects into one document.
    const Arrangement refreshed = engine->refreshedExternalEffectStates(engine->refreshedInstrumentStates(song));
    ASSERT_TRUE(refreshed.tracks[0].instrumentState.has_value());
    EXPECT_EQ(refreshed.tracks[0].instrumentState->size(), std::size_t(kLarge));
    EXPECT_EQ(refreshed.tracks[0].instrumentState->at(0), 0x33);
    EXPECT_EQ(refreshed.tracks[1].effects[0], song.tracks[1].effects[0]);
    // Points into refreshed, which therefore must stay alive and unchanged until the last
    // comparison with the reloaded document.
    const ExternalEffectRef* effectRef = refreshed.tracks[1].effects[1].externalRef();
    ASSERT_NE(effectRef, nullptr);
    ASSERT_TRUE(effectRef->stateBlob.has_value());
    EXPECT_EQ(effectRef->stateBlob->at(0), 0x22);
    // The arrangement passed in is left as it was; only the returned copy carries the states.
    EXPECT_FALSE(song.tracks[1].effects[1].externalRef()->stateBlob.has_value());
    engine->stop();
    arranger->setMixPlayer(nullptr);
    engine.reset();

    const fs::path root = rig.home.path() / "project";
    fs::create_directories(root);
    ProjectDocument::save(refreshed, root, SoundLibraryStore::shared());
    const Arrangement reopened = ProjectDocument::load(root).arrangement;
    EXPECT_EQ(reopened.tracks[0].instrumentState, refreshed.tracks[0].instrumentState);
    EXPECT_EQ(reopened.tracks[1].effects[1].externalRef()->stateBlob, effectRef->stateBlob);

    // A fresh process: the reopened document's states go back into new instances.
    PluginInstrumentRegistry::shared()->removeAll();
    // Emptying the registry first is essential: an instance still held there would already be in
    // state 0x33, and the checks below could pass with nothing restored from the document.
    auto again = std::make_shared<PlaybackEngine>(rig.services());
    auto reopenedArranger = std::make_shared<Arranger>();
    reopenedArranger->setArrangement(reopened);
    reopenedArranger->setMixPlayer(again);
    ASSERT_TRUE(reopenedArranger->performPlay(0, *again).has_value());
    // Looking the track up by the id taken from the original song also relies on ids surviving the
    // save and load.
    auto restored = again->externalInstrumentBackend(plainID);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->captureInstrumentState(), reopened.tracks[0].instrumentState);
    auto restoredEffect = again->externalUnit(effectedID, 1);
    ASSERT_NE(restoredEffect, nullptr);
    EXPECT_EQ(restoredEffect->captureState().value().at(0), 0x22);
    again->stop();
    reopenedArranger->setMixPlayer(nullptr);
}

// An effect window opened while stopped makes sure the track's chain runs: the track's plug-in
// instrument, held by the registry and not yet attached to the engine, takes it, and the hosted
// gain (0.5 by default) halves what the instrument plays.
TEST_F(PluginPlayback, EnsuringATrackChainReachesTheTracksRegisteredInstrument) {
    auto engine = std::make_shared<PlaybackEngine>(rig.services());
    // Created through the registry alone, so the engine does not know this track's source, as the
    // next check but one confirms.
    auto plugin = PluginInstrumentRegistry::shared()->backend("t", kSineSound, kLiveRate, {});
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(engine->externalInstrumentBackend("t"), nullptr);
    // Plays one note directly on the source and returns its peak. Sixteen blocks are 8192 frames,
    // about 0.17 s; the same length is rendered after the note-off so that nothing of the first
    // note is left in the second measurement.
    const auto notePeak = [&plugin] {
        std::vector<float> left(kBlock), right(kBlock);
        float peak = 0;
        plugin->noteOn(0, 69, 100, 0);
        for (int block = 0; block < 16; ++block) {
            plugin->renderQuantum(left.data(), right.data(), kBlock);
            for (float sample : left) peak = std::max(peak, std::abs(sample));
        }
        plugin->noteOff(0, 69, 0);
        for (int block = 0; block < 16; ++block) plugin->renderQuantum(left.data(), right.data(), kBlock);
        return peak;
    };
    const float dry = notePeak();
    ASSERT_GT(dry, 0.1f);
    engine->ensureTrackEffectChain("t", {gainSlot()});
    // The engine never steps here. The level can only halve if the chain was attached to the
    // source and runs inside its own renderQuantum.
    EXPECT_NEAR(notePeak(), dry / 2, 0.01f);
    PluginInstrumentRegistry::shared()->removeAll();
}

TEST_F(PluginPlayback, EnsuringAnInstrumentAttachesTheTrackOnce) {
    auto engine = std::make_shared<PlaybackEngine>(rig.services());
    // The state passed in reaches the instance as it is created, so the first capture already
    // starts with 0x21.
    auto first = engine->ensureInstrumentBackend("t", kSineSound, std::vector<std::uint8_t>{0x21});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(engine->externalInstrumentBackend("t"), first);
    EXPECT_EQ(first->captureInstrumentState().value().at(0), 0x21);
    // A repeated call without a state returns the same source and leaves it attached.
    EXPECT_EQ(engine->ensureInstrumentBackend("t", kSineSound), first);
    EXPECT_EQ(engine->externalInstrumentBackend("t"), first);
    // A well-formed identifier for a plug-in that is not installed yields null, with no source
    // made for the track.
    EXPECT_EQ(engine->ensureInstrumentBackend("u", "ext:vst3:0123456789abcdef0123456789abcdef"), nullptr);
}

}  // namespace
}  // namespace qarn
