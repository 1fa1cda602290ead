// The offline renderer end to end on real parts: SFZ instruments written by the test (libsndfile
// samples and generators), clips made by sox, real effect chains, the control thread and the pool;
// results read back with soxi and measured with libebur128.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/EburPeer.h"
#include "audio/mix/EffectTestSupport.h"
#include "audio/mix/MixdownRenderEngine.h"
#include "audio/mix/MixdownRenderer.h"
#include "audio/mix/MixdownRendererError.h"
#include "audio/mix/PlaybackTimelineBuilder.h"
#include "audio/sources/ClipPeer.h"
#include "foundation/AIDebug.h"
#include "model/document/AppConstants.h"
#include "model/document/Arrangement.h"
#include "platform/MainLoop.h"
#include "platform/NetworkError.h"
#include "sfz/SfzTestSupport.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"
#include "support/SoundLibraryHome.h"
#include "support/Soxi.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
// At 120 BPM 480 ticks last 0.5 s, which is 24000 frames at this rate.
constexpr double kRate = 48000;

// Takes the velocity last, so that it can have a default; the MIDINote constructor wants it
// second.
MIDINote note(std::uint8_t pitch, std::uint32_t start, std::uint32_t length, std::uint8_t velocity = 100) {
    return MIDINote(pitch, velocity, start, length);
}

// One block from tick 0, so the notes' ticks are also song ticks. Its 3840 ticks leave room for
// the latest note end used in this file, 2880.
Track midiTrack(const std::string& soundID, std::vector<MIDINote> notes) {
    Track track;
    track.soundID = soundID;
    track.blocks = {Block(0, 3840, std::move(notes))};
    return track;
}

// One MIDI track on a sound, at 48 kHz.
MixdownRequest oneTrackRequest(const Track& track) {
    // The request finds a track's sound by the track's id. Callers must therefore keep the Track
    // they pass in and use its id for mutes, solos and expectations.
    Arrangement song;
    song.tracks.push_back(track);
    MixdownRequest request;
    request.timeline = PlaybackTimelineBuilder::build(song, {}, true);
    request.sampleRate = kRate;
    request.trackSoundIDs[track.id.string()] = track.soundID;
    return request;
}

// Instruments and clips of one test, in a home of its own.
class MixdownRendererTest : public ::testing::Test {
protected:
    // The parallel switch, the worker count and the main loop are state of the whole process. They
    // are reset here as well as in TearDown, so a test does not depend on what ran before it.
    void SetUp() override {
        MainLoop::resetForTesting();
        MixdownRenderer::resetParallelRenderForTesting();
        MixdownRenderer::setWorkerCountForTesting(std::nullopt);
        // A generator region without a key range answers to all notes and needs no sample file,
        // hence the empty map.
        addSound("user-lead", "<region> sample=*saw ampeg_attack=0.01 ampeg_release=0.05\n", {});
        addSound("user-bass", "<region> sample=*sine ampeg_release=0.05\n", {});
        // The key centres match the samples: MIDI 57 is 220 Hz and 81 is 880 Hz. Keys are split at
        // 64, so note 60 plays low.wav three semitones up, while 69 plays high.wav twelve
        // semitones down.
        addSound("user-keys",
                 "<group> ampeg_release=0.05\n"
                 "<region> sample=low.wav pitch_keycenter=57 lokey=0 hikey=63\n"
                 "<region> sample=high.wav pitch_keycenter=81 lokey=64 hikey=127\n",
                 {{"low.wav", 220}, {"high.wav", 880}});
        // Stereo with a different tone in each channel, and at 44.1 kHz, so a render at 48 kHz has
        // to convert the rate.
        testing::runSox({"-n", "-r", "44100", "-c", "2", (dir.path() / "clip.wav").string(), "synth", "1.5", "sine",
                         "330", "sine", "440", "gain", "-9"});
        // A mono file, so the vocal path also has to feed two output channels from one.
        testing::runSox({"-n", "-r", "44100", "-c", "1", (dir.path() / "vocal.wav").string(), "synth", "1.0",
                         "triangle", "262", "gain", "-12"});
    }
    void TearDown() override {
        // Clears the override a test may have left, so later tests get the normal worker count.
        MixdownRenderer::setWorkerCountForTesting(std::nullopt);
        MixdownRenderer::resetParallelRenderForTesting();
        MainLoop::resetForTesting();
    }

    // Samples are written first, then the SFZ text that names them, and the sound is registered in
    // the library last, when all its files exist. A failed ASSERT leaves only this helper; the
    // test itself goes on with the failure recorded.
    void addSound(const std::string& id, const std::string& text, const std::map<std::string, double>& sines) {
        const fs::path folder = home.soundsFolder() / id;
        fs::create_directories(folder);
        for (const auto& [file, hz] : sines)
            ASSERT_TRUE(sfz::testing::writeSound(folder / file, sfz::testing::sineFrames(hz, 48000, 2.0), 1, 48000));
        sfz::testing::writeText(folder / (id + ".sfz"), text);
        ASSERT_TRUE(home.library().upsert(testing::SoundLibraryHome::userSound(id, id)));
    }

    // Two generator tracks and a sampled one, an audio clip, a vocal render, a reverb bus fed by
    // a send, a master limiter, volume and effect automation.
    MixdownRequest smallProject() {
        // Each call makes new tracks, slots and ids and overwrites the id members below. A request
        // from an earlier call no longer matches those members, so tests that use them keep one
        // request and copy it.
        Arrangement song("render test");
        Track lead = midiTrack("user-lead", {note(60, 0, 480), note(64, 0, 480), note(67, 960, 960)});
        Track bass = midiTrack("user-bass", {note(36, 0, 1920), note(43, 1920, 960)});
        Track keys = midiTrack("user-keys", {note(57, 240, 480), note(81, 720, 720), note(60, 1440, 480, 127)});
        song.tracks.push_back(lead);
        song.tracks.push_back(bass);
        song.tracks.push_back(keys);
        MixdownRequest request;
        // Only the three MIDI tracks are in the song. The audio clip and the vocal reach the
        // renderer through their own lists in the request.
        request.timeline = PlaybackTimelineBuilder::build(song, {}, true);
        request.sampleRate = kRate;
        request.tailSec = 0.5;
        for (const Track& t : {lead, bass, keys}) {
            request.trackSoundIDs[t.id.string()] = t.soundID;
            request.trackVolumes[t.id.string()] = -6;
            request.manualTrackVolumes[t.id.string()] = -6;
        }
        // Opposite sides for lead and keys, so swapping or merging the channels would change the
        // result.
        request.trackPans[lead.id.string()] = -40;
        request.trackPans[keys.id.string()] = 30;
        lead_ = lead.id.string();
        bass_ = bass.id.string();
        keys_ = keys.id.string();

        // Starts at tick 480, which is 0.5 s, and plays for 1.5 s, so it ends at 2.0 s, before the
        // bass.
        AudioTrackItem audio("clip", {AudioClip(ClipAssetRef::external((dir.path() / "clip.wav").string()), 480, 1.5)});
        audio.volumeDb = -3;
        audio.panPos = 20;
        request.audioTracks.push_back(audio);
        audio_ = audio.id.string();

        Track vocal = midiTrack("gm-0", {note(60, 960, 480)});
        vocal.isVocalSynth = true;
        // The vocal is heard from this file; the file's absence silences the track, as the test
        // about a missing render shows.
        vocal.vocalRender = ClipAssetRef::external((dir.path() / "vocal.wav").string());
        request.vocalSynthTracks.push_back(vocal);
        vocal_ = vocal.id.string();

        MixBus verb("verb");
        request.buses.push_back(verb);
        // Creates an empty slot list under the bus's id. The bus's effects and lanes must still
        // come from the bus itself.
        request.trackEffects[verb.id.string()];
        // Sends name the bus by its id, so they must use the same MixBus object that was put into
        // the request.
        request.trackRoutes[lead_].sends = {BusSend(verb.id.string(), -6)};
        request.trackRoutes[audio_].sends = {BusSend(verb.id.string(), -10)};
        busID_ = verb.id.string();
        // push_back copied the bus, so the volume and the effects are set on the copy inside the
        // request.
        request.buses.back().volumeDb = -3;
        // Kept in a member because the tests need the id of this very slot to aim lanes at it.
        busEffects_ = {testing::builtinSlot(EffectType::reverb)};
        request.buses.back().effects = busEffects_;

        // One slot object for both the chain and the lane below: the lane finds its slot by id,
        // and another builtinSlot call would not match.
        const EffectSlot gain = testing::builtinSlot(EffectType::gain);
        request.trackEffects[keys_] = {gain};
        request.masterEffects = {testing::builtinSlot(EffectType::limiter)};
        AutomationLane volume;
        volume.target = AutomationTarget::volume();
        // Volume lanes hold decibels: -24 at the start, -12 at tick 960, 0 at tick 1920.
        volume.points = {{0, -24, AutomationPoint::Interpolation::linear},
                         {1920, 0, AutomationPoint::Interpolation::linear}};
        request.automation[bass_] = {volume};
        AutomationLane fx;
        fx.target = AutomationTarget::effectParam(gain.id, "gain_db");
        // Effect lanes hold values from 0 to 1, which are mapped onto the parameter's range; they
        // are not decibels.
        fx.points = {{0, 0.2f, AutomationPoint::Interpolation::linear},
                     {2880, 0.8f, AutomationPoint::Interpolation::linear}};
        request.automation[keys_] = {fx};
        return request;
    }

    testing::SoundLibraryHome home;
    testing::TempDir dir;
    // Filled by smallProject and empty until it has been called.
    std::string lead_, bass_, keys_, audio_, vocal_, busID_;
    std::vector<EffectSlot> busEffects_;
};

// Exact equality of both channels, lengths included. A tolerance would hide a render whose order
// of summing depends on the number of workers.
bool sameSamples(const MixdownResult& a, const MixdownResult& b) { return a.buffer.channels == b.buffer.channels; }

// The small project as it is, where blocks overlap (one block's sources with the bus chains and the
// master of the blocks before), the same with blocks that leave a short last one, and with an
// effect lane on the master limiter, which keeps each block whole and the control thread in strict
// alternation with it. The per-track sinks hear the same blocks too.
TEST_F(MixdownRendererTest, ParallelRendersEqualTheSerialOneSampleForSample) {
    // Built before the loop because the lane needs the id of this request's own limiter.
    MixdownRequest masterLane = smallProject();
    AutomationLane threshold;
    threshold.target = AutomationTarget::effectParam(masterLane.masterEffects.front().id, "threshold");
    threshold.points = {{0, 0.1f, AutomationPoint::Interpolation::linear},
                        {2880, 0.9f, AutomationPoint::Interpolation::linear}};
    masterLane.automation[AppConstants::masterTrackID] = {threshold};
    MixdownRequest shortBlocks = smallProject();
    shortBlocks.blockSize = 700;  // no multiple of the length
    using Sunk = std::map<std::string, std::vector<float>>;
    // Renders and collects what each track's sink receives. Left and right are appended block by
    // block, so the stored order depends on the block borders; comparing two collections also
    // catches blocks that come out of order or with another length.
    const auto render = [](const MixdownRequest& request, Sunk& sunk) {
        return MixdownRenderer::renderPerTrack(
            request, [&sunk](const std::string& id, const float* l, const float* r, std::int64_t n) {
                auto& samples = sunk[id];
                samples.insert(samples.end(), l, l + n);
                samples.insert(samples.end(), r, r + n);
            });
    };
    for (const MixdownRequest& request : {smallProject(), shortBlocks, masterLane}) {
        const bool hasMasterLane = request.automation.count(AppConstants::masterTrackID) > 0;
        // The serial render is the reference, so it comes first, and the worker override left by
        // the previous request is removed.
        MixdownRenderer::setParallelRenderEnabled(false);
        MixdownRenderer::setWorkerCountForTesting(std::nullopt);
        Sunk serialSunk;
        const MixdownResult serial = render(request, serialSunk);
        ASSERT_GT(serial.buffer.frameCount(), 0u);
        // Two silent renders would be equal as well. This and the check on the sinks make sure
        // there is something to compare.
        EXPECT_GT(serial.peak, 0.01f);
        EXPECT_FALSE(serialSunk.empty());
        MixdownRenderer::setParallelRenderEnabled(true);
        // The project has five sources: three MIDI tracks, the clip and the vocal. Two and three
        // workers must share them out, while eight are more than there are sources.
        for (const std::int64_t workers : {2, 3, 8}) {
            MixdownRenderer::setWorkerCountForTesting(workers);
            Sunk parallelSunk;
            const MixdownResult parallel = render(request, parallelSunk);
            EXPECT_TRUE(sameSamples(serial, parallel))
                << workers << " workers, master lane " << hasMasterLane << ", block " << request.blockSize;
            // Exact as well: the same samples must give the same loudness.
            EXPECT_EQ(parallel.lufs, serial.lufs);
            EXPECT_TRUE(parallelSunk == serialSunk) << workers << " workers, block " << request.blockSize;
        }
    }
}

// A render with nothing automated runs its blocks without the control thread. It sounds as the
// same request whose lanes hold the values the mix starts with (which keeps the control thread),
// serial and parallel; and each kind of lane still reaches the mix when present.
TEST_F(MixdownRendererTest, ARenderWithoutLanesEqualsOneWhoseLanesHoldTheStartingValues) {
    MixdownRequest plain = smallProject();
    plain.automation.clear();
    // A lane with one point has the same value at every tick, so it adds automation without
    // movement.
    const auto held = [](AutomationTarget target, float value) {
        AutomationLane lane;
        lane.target = std::move(target);
        lane.points = {{0, value, AutomationPoint::Interpolation::linear}};
        return lane;
    };
    MixdownRequest steady = plain;
    // -6 is the volume smallProject gives the lead, and 0 dB the level of a master whose volume is
    // not set. Any other value would change the mix and break the equality.
    steady.automation[lead_] = {held(AutomationTarget::volume(), -6)};
    steady.automation[AppConstants::masterTrackID] = {held(AutomationTarget::volume(), 0)};
    // 0 stands for the serial path, which gets no worker override; 3 runs the same pair of
    // requests on the pool.
    for (const std::int64_t workers : {0, 3}) {
        MixdownRenderer::setParallelRenderEnabled(workers > 0);
        MixdownRenderer::setWorkerCountForTesting(workers > 0 ? std::optional<std::int64_t>(workers) : std::nullopt);
        const MixdownResult without = MixdownRenderer::render(plain);
        const MixdownResult with = MixdownRenderer::render(steady);
        ASSERT_GT(without.peak, 0.01f);
        EXPECT_TRUE(sameSamples(without, with)) << workers << " workers";
    }

    MixdownRenderer::setParallelRenderEnabled(false);
    MixdownRenderer::setWorkerCountForTesting(std::nullopt);
    // Reference for the opposite check: from here on each lane must make a difference.
    const MixdownResult base = MixdownRenderer::render(plain);
    struct Case {
        const char* name;
        std::string owner;
        AutomationLane lane;
    };
    // The values lie far from where the mix starts, such as -60 dB against the lead's -6, so that
    // a lane which reaches its target cannot leave the samples unchanged.
    const std::vector<Case> cases = {
        {"track volume", lead_, held(AutomationTarget::volume(), -60)},
        {"track pan", lead_, held(AutomationTarget::pan(), 1)},
        {"master volume", AppConstants::masterTrackID, held(AutomationTarget::volume(), -20)},
        {"effect parameter", keys_,
         held(AutomationTarget::effectParam(plain.trackEffects.at(keys_).front().id, "gain_db"), 0.95f)},
        {"effect mix", busID_, held(AutomationTarget::effectMix(busEffects_.front().id), 0)},
    };
    for (const Case& c : cases) {
        // A new copy for each case, so one lane is tested at a time.
        MixdownRequest automated = plain;
        automated.automation[c.owner] = {c.lane};
        EXPECT_FALSE(sameSamples(base, MixdownRenderer::render(automated))) << c.name;
    }
}

// A bus effect's lanes reach the bus chain: its reverb's mix and decay change the render, serial
// and parallel alike, and the parallel render still equals the serial one.
TEST_F(MixdownRendererTest, BusEffectLanesReachTheBusChain) {
    // This request keeps the bass volume and keys gain lanes of the project, so the base render is
    // automated too. The bus lane is the only difference between base and serial.
    const MixdownRequest plain = smallProject();
    // Must be read after smallProject, which replaces busEffects_ with the slots of the new
    // request.
    const UUID verb = busEffects_.front().id;
    const auto lane = [](AutomationTarget target, float value) {
        AutomationLane held;
        held.target = std::move(target);
        held.points = {{0, value, AutomationPoint::Interpolation::linear}};
        return held;
    };
    const std::vector<std::pair<const char*, AutomationLane>> cases = {
        {"mix", lane(AutomationTarget::effectMix(verb), 0)},
        {"decay", lane(AutomationTarget::effectParam(verb, "decay"), 1)},
    };
    for (const auto& [name, busLane] : cases) {
        MixdownRequest automated = plain;
        automated.automation[busID_] = {busLane};
        // The end of the previous round leaves parallel rendering on, so the serial setting has to
        // be restored in each round.
        MixdownRenderer::setParallelRenderEnabled(false);
        MixdownRenderer::setWorkerCountForTesting(std::nullopt);
        const MixdownResult base = MixdownRenderer::render(plain);
        const MixdownResult serial = MixdownRenderer::render(automated);
        // Rules out a lane that changes the render merely by silencing it.
        ASSERT_GT(serial.peak, 0.01f) << name;
        EXPECT_FALSE(sameSamples(base, serial)) << name;
        MixdownRenderer::setParallelRenderEnabled(true);
        MixdownRenderer::setWorkerCountForTesting(3);
        EXPECT_TRUE(sameSamples(serial, MixdownRenderer::render(automated))) << name;
    }
}

// Closes the loop from outside the renderer: the file's header is read by soxi, and the loudness
// and true peak are measured again by an independent library.
TEST_F(MixdownRendererTest, WrittenFileReadsBackAndMatchesTheLoudnessPeer) {
    MixdownRequest request = smallProject();
    request.masterVolumeDb = 12;  // a hot mix: the ceiling has to act
    request.sfizzGain = 2;
    const MixdownResult result = MixdownRenderer::render(request);
    const fs::path file = dir.path() / "mix.wav";
    MixdownRenderer::write(result, file, 32);
    EXPECT_EQ(testing::soxi(file, "-r"), "48000");
    EXPECT_EQ(testing::soxi(file, "-c"), "2");
    // soxi counts samples per channel, which is the buffer's frame count and not twice that.
    EXPECT_EQ(testing::soxi(file, "-s"), std::to_string(result.buffer.frameCount()));

    // Measures the buffer in memory; the file above is checked only for rate, channels and length.
    testing::loudness::Signal signal{"mix", kRate, result.buffer.channels[0], result.buffer.channels[1]};
    const auto peer = testing::loudness::measureWithPeer(signal, 4800);
    EXPECT_NEAR(result.lufs, peer.integrated, 0.01);
    // Shows that the mix was turned down. At a gain of 1 the two peak checks below would say
    // nothing about the ceiling.
    EXPECT_LT(result.ceilingGain, 1.0f);
    // The peer's peak is linear and is converted to decibels. The 0.3 dB allow for two true-peak
    // estimates that differ slightly, so the limit is -0.7 dB.
    EXPECT_LE(20 * std::log10(peer.truePeak), -1.0 + 0.3);
    // Checked on both sides: the peak must come down to about -1 dB, not far below it.
    EXPECT_NEAR(result.truePeakDb, -1.0, 0.3);
}

TEST_F(MixdownRendererTest, TwoTracksRenderAsTheSumOfTheirSoloRenders) {
    Arrangement song;
    Track a = midiTrack("user-bass", {note(48, 0, 960)});
    Track b = midiTrack("user-keys", {note(69, 480, 960)});
    song.tracks.push_back(a);
    song.tracks.push_back(b);
    MixdownRequest both;
    both.timeline = PlaybackTimelineBuilder::build(song, {}, true);
    both.sampleRate = kRate;
    // Keeps the sum low enough that the ceiling does not act. If it did, the mix would be scaled
    // as a whole and no longer equal the sum of the solo renders.
    both.sfizzGain = 0.3f;
    both.trackSoundIDs = {{a.id.string(), a.soundID}, {b.id.string(), b.soundID}};
    // The other track is muted and not removed, because muted MIDI still counts towards the
    // length, and the three buffers must be equally long.
    MixdownRequest onlyA = both, onlyB = both;
    onlyA.trackMutes[b.id.string()] = true;
    onlyB.trackMutes[a.id.string()] = true;
    const MixdownResult mix = MixdownRenderer::render(both);
    const MixdownResult ra = MixdownRenderer::render(onlyA);
    const MixdownResult rb = MixdownRenderer::render(onlyB);
    ASSERT_EQ(mix.ceilingGain, 1.0f);
    ASSERT_EQ(mix.buffer.frameCount(), ra.buffer.frameCount());
    double worst = 0;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < mix.buffer.frameCount(); ++i)
            worst = std::max(worst, std::fabs(double(mix.buffer.channels[c][i]) - ra.buffer.channels[c][i] -
                                              rb.buffer.channels[c][i]));
    // Small enough to mean rounding only: the renderer adds in float, and this check subtracts in
    // double.
    EXPECT_LE(worst, 1e-6);
    // Both parts must be audible, or the sum would hold trivially.
    EXPECT_GT(ra.peak, 0.01f);
    EXPECT_GT(rb.peak, 0.01f);
}

TEST_F(MixdownRendererTest, MasterLatencyIsCompensatedInTheArraysAndTheStream) {
    auto hosts = std::make_shared<testing::FakeHosts>();
    // The fake unit "late" reports a latency of 300 samples, which the renderer has to take out
    // again.
    hosts->latencies["late"] = 300;
    hosts->logRenders = false;
    // The shared factory is where the render gets its hosted units, so the fake has to be in place
    // before the render starts.
    ExternalHostUnitFactory::setShared(hosts);
    MixdownRequest request = smallProject();
    // Replaces the limiter, leaving the hosted unit's latency as the only one in the master chain.
    request.masterEffects = {testing::hostedSlot("late")};
    // The callbacks write to these locals by reference; waiting for the outcome below keeps them
    // alive until the render is done.
    std::int64_t streamed = 0;
    std::vector<float> stream;
    std::optional<MixdownRenderer::Outcome> outcome;
    MixdownRenderer::renderPerTrackAsync(
        request, MixdownRenderer::RenderPriority::userInitiated, 10000, std::nullopt, {},
        [&](const float* l, const float*, std::int64_t n) {
            streamed += n;
            stream.insert(stream.end(), l, l + n);
        },
        {}, [&](MixdownRenderer::Outcome o) { outcome = std::move(o); });
    // The outcome is delivered through the main loop, so the test must run that loop while it
    // waits. The time limit turns a lost callback into a failure.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return outcome.has_value(); }, testing::kPatience));
    ExternalHostUnitFactory::setShared(nullptr);
    ASSERT_TRUE(std::holds_alternative<MixdownResult>(*outcome));
    const MixdownResult& result = std::get<MixdownResult>(*outcome);
    EXPECT_EQ(result.masterChainLatencySamples, 300);
    EXPECT_EQ(streamed, 10000);
    ASSERT_EQ(stream.size(), 10000u);
    // Of the 10000 frames asked for, the first 300 out of the chain are only delay and are
    // dropped. That leaves 9700, and the last 300 are filled with zeros to keep the length.
    for (std::size_t i = 9700; i < 10000; ++i) ASSERT_EQ(stream[i], 0.0f) << i;
    const auto& left = result.buffer.channels[0];
    // The kept buffer must follow the same rule as the stream: same length, same silent tail.
    ASSERT_EQ(left.size(), 10000u);
    for (std::size_t i = 9700; i < 10000; ++i) ASSERT_EQ(left[i], 0.0f) << i;
}

TEST_F(MixdownRendererTest, ProgressEndsAtExactlyOneAndAnOverrideOfZeroRendersNothing) {
    MixdownRequest request = smallProject();
    request.blockSize = 700;  // no multiple of the length
    std::vector<double> fractions;
    const MixdownResult full = MixdownRenderer::renderPerTrack(request, {}, [&](double f) { fractions.push_back(f); });
    ASSERT_FALSE(fractions.empty());
    // Exactly 1.0, without a tolerance, so a caller may test for completion by equality.
    EXPECT_EQ(fractions.back(), 1.0);
    // One report per block, where a part of a block counts as a whole one.
    EXPECT_EQ(fractions.size(), (full.buffer.frameCount() + 699) / 700);

    fractions.clear();
    std::optional<MixdownRenderer::Outcome> outcome;
    // An override of 0 is valid and succeeds with an empty result; it is neither an error nor
    // taken as "no override".
    MixdownRenderer::renderPerTrackAsync(
        request, MixdownRenderer::RenderPriority::utility, 0, std::nullopt, {}, {},
        [&](double f) { fractions.push_back(f); }, [&](MixdownRenderer::Outcome o) { outcome = std::move(o); });
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return outcome.has_value(); }, testing::kPatience));
    ASSERT_TRUE(std::holds_alternative<MixdownResult>(*outcome));
    const MixdownResult& empty = std::get<MixdownResult>(*outcome);
    EXPECT_TRUE(fractions.empty());
    EXPECT_EQ(empty.buffer.frameCount(), 0u);
    // The duration describes the content, so the override does not shorten it.
    EXPECT_EQ(empty.durationSec, full.durationSec);
}

TEST_F(MixdownRendererTest, ATracksOnlyRenderDeliversTheSameTrackBlocksAndKeepsNoMix) {
    const MixdownRequest request = smallProject();
    using Blocks = std::map<std::string, std::vector<float>>;
    // Runs one render to its end and returns the result, collecting the track blocks on the way.
    // The same request is used both times, so the track ids, which are the keys of the two maps,
    // agree.
    const auto render = [&](bool tracksOnly, Blocks& blocks) {
        std::optional<MixdownRenderer::Outcome> outcome;
        MixdownRenderer::renderPerTrackAsync(
            request, MixdownRenderer::RenderPriority::utility, 30000, std::nullopt,
            [&](const std::string& id, const float* l, const float* r, std::int64_t n) {
                std::vector<float>& samples = blocks[id];
                for (std::int64_t i = 0; i < n; ++i) {
                    samples.push_back(l[i]);
                    // A null right pointer means a mono block, and its left samples then stand for
                    // both sides.
                    samples.push_back(r ? r[i] : l[i]);
                }
            },
            {}, {}, [&](MixdownRenderer::Outcome o) { outcome = std::move(o); }, {}, tracksOnly);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
        // result.
        EXPECT_TRUE(MainLoop::shared().runUntil([&] { return outcome.has_value(); }, testing::kPatience));
        EXPECT_TRUE(outcome && std::holds_alternative<MixdownResult>(*outcome));
        return std::get<MixdownResult>(std::move(*outcome));
    };
    Blocks whole, tracks;
    const MixdownResult kept = render(false, whole);
    const MixdownResult bare = render(true, tracks);
    EXPECT_EQ(tracks, whole);
    EXPECT_FALSE(tracks.empty());
    EXPECT_EQ(kept.buffer.frameCount(), 30000u);
    EXPECT_GT(kept.peak, 0.0f);
    // The mix keeps its two channels but holds no frames, so code that indexes the channels still
    // works.
    EXPECT_EQ(bare.buffer.channelCount(), 2u);
    EXPECT_EQ(bare.buffer.frameCount(), 0u);
    EXPECT_EQ(bare.durationSec, kept.durationSec);
    // With no mix to measure, the peak is 0, the ceiling gain is the neutral 1 and the histogram
    // is empty.
    EXPECT_EQ(bare.peak, 0.0f);
    EXPECT_EQ(bare.ceilingGain, 1.0f);
    EXPECT_TRUE(bare.truePeakHistogram.empty());
    // Voice limits come from rendering the tracks, which still happens, so they are reported in
    // both modes.
    EXPECT_EQ(bare.voiceLimits, kept.voiceLimits);
}

TEST_F(MixdownRendererTest, CancellationBeforeTheFirstBlockAndDuringTheLoop) {
    const MixdownRequest request = smallProject();
    // The first round cancels before the render is started, the second from inside a progress
    // report while blocks are running.
    for (const bool beforeStart : {true, false}) {
        CancellationToken token;
        if (beforeStart) token.cancel();
        int blocks = 0;
        std::optional<MixdownRenderer::Outcome> outcome;
        MixdownRenderer::renderAsync(
            request, MixdownRenderer::RenderPriority::userInitiated,
            [&](double) {
                // Cancels on the third report. The count must then stay at 3, which shows that the
                // token is checked before the next block is reported.
                if (++blocks == 3) token.cancel();
            },
            [&](MixdownRenderer::Outcome o) { outcome = std::move(o); }, token);
        ASSERT_TRUE(MainLoop::shared().runUntil([&] { return outcome.has_value(); }, testing::kPatience));
        // A cancelled render still calls its completion, with CancelledError as the outcome, so a
        // waiting caller is released.
        ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(*outcome));
        EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(*outcome)), CancelledError);
        EXPECT_EQ(blocks, beforeStart ? 0 : 3);
    }
}

TEST_F(MixdownRendererTest, AMissingVocalRenderIsSkippedWithOneWarning) {
    MixdownRequest request = smallProject();
    // Removed after the request was built, so the request still names the file and the renderer
    // finds it gone.
    fs::remove(dir.path() / "vocal.wav");
    std::set<std::string> sunk;
    // Guards the set in case sinks are called from more than one thread.
    std::mutex lock;
    // Has to exist before the render, since it collects the messages logged while it is alive.
    testing::LogCapture log;
    MixdownRenderer::renderPerTrack(request, [&](const std::string& id, const float*, const float*, std::int64_t) {
        std::lock_guard guard(lock);
        sunk.insert(id);
    });
    int warnings = 0;
    // The text says that scheduling the virtual singer was skipped because its render file is
    // missing or unreadable. Exactly one match means that it is logged once and not for each
    // block.
    for (const std::string& m : log.messages())
        if (m.find("[MixdownRenderer] 虚拟歌手调度跳过（渲染文件缺失或不可读）: ") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1);
    // A vocal without its file gets no sink calls at all, unlike a muted or unsoloed track, which
    // is sunk as silence. The audio track shows that the rest of the render went on.
    EXPECT_EQ(sunk.count(vocal_), 0u);
    EXPECT_EQ(sunk.count(audio_), 1u);
}

TEST_F(MixdownRendererTest, SilentTracksContributeNothingAndAreStillSunk) {
    // A soloed track, a muted one and one no map names: only the soloed one sounds.
    MixdownRequest request = smallProject();
    // Leaves just the three MIDI tracks. Buses and routes go together, since a route's send would
    // otherwise name a bus that is no longer there.
    request.audioTracks.clear();
    request.vocalSynthTracks.clear();
    request.automation.clear();
    request.masterEffects.clear();
    request.buses.clear();
    request.trackRoutes.clear();
    request.respectSolo = true;
    request.trackSolos[keys_] = true;
    request.trackMutes[lead_] = true;
    request.trackVolumes.erase(bass_);  // the entry no map names
    std::map<std::string, double> energy;
    std::mutex lock;
    const MixdownResult soloed = MixdownRenderer::renderPerTrack(
        request, [&](const std::string& id, const float* l, const float*, std::int64_t n) {
            std::lock_guard guard(lock);
            // Adding even a zero creates the track's entry, so the map's size counts the tracks
            // that were sunk, silent or not.
            for (std::int64_t i = 0; i < n; ++i) energy[id] += double(l[i]) * l[i];
        });
    // Must come before the lookups below, because operator[] would add a missing track and make
    // the size right by accident.
    EXPECT_EQ(energy.size(), 3u);
    EXPECT_EQ(energy[bass_], 0.0);
    EXPECT_EQ(energy[lead_], 0.0);
    EXPECT_GT(energy[keys_], 0.0);
    // Silent tracks are also listed among the voice limits.
    EXPECT_EQ(soloed.voiceLimits.size(), 3u);

    // Reaches the same silence by muting the two others instead of soloing one. Equal samples show
    // that solo adds nothing of its own to the sound.
    MixdownRequest alone = request;
    alone.respectSolo = false;
    alone.trackMutes = {{lead_, true}, {bass_, true}};
    const MixdownResult keysAlone = MixdownRenderer::render(alone);
    EXPECT_TRUE(sameSamples(soloed, keysAlone));
}

TEST_F(MixdownRendererTest, RequestsThatCannotDescribeARenderAreRefusedFirst) {
    struct Case {
        const char* name;
        double sampleRate;
        std::int64_t blockSize;
        std::optional<std::int64_t> override;
    };
    // Each case breaks one value and leaves the others valid, so a refusal can only come from that
    // value.
    const Case cases[] = {
        {"nan rate", std::nan(""), 512, std::nullopt},  {"zero rate", 0, 512, std::nullopt},
        {"infinite rate", INFINITY, 512, std::nullopt}, {"negative rate", -44100, 512, std::nullopt},
        {"zero block", kRate, 0, std::nullopt},         {"negative override", kRate, 512, -1},
    };
    const MixdownRequest base = smallProject();
    for (const Case& c : cases) {
        MixdownRequest request = base;
        request.sampleRate = c.sampleRate;
        request.blockSize = c.blockSize;
        std::optional<MixdownRenderer::Outcome> outcome;
        MixdownRenderer::renderPerTrackAsync(request, MixdownRenderer::RenderPriority::utility, c.override,
                                             std::nullopt, {}, {}, {},
                                             [&](MixdownRenderer::Outcome o) { outcome = std::move(o); });
        // The asynchronous call reports a bad request through its completion, like any other
        // failure, so the test waits for it as for a normal render.
        ASSERT_TRUE(MainLoop::shared().runUntil([&] { return outcome.has_value(); }, testing::kPatience)) << c.name;
        ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(*outcome)) << c.name;
        try {
            // Only MixdownRendererError is caught. Another type would escape and fail the test.
            std::rethrow_exception(std::get<std::exception_ptr>(*outcome));
        } catch (const MixdownRendererError& e) {
            EXPECT_EQ(e.kind(), MixdownRendererError::Kind::renderFailed) << c.name;
            EXPECT_FALSE(e.message().empty()) << c.name;
        }
    }
    MixdownRequest nanRate = base;
    nanRate.sampleRate = std::nan("");
    // The synchronous form throws the same type to its caller directly.
    EXPECT_THROW(MixdownRenderer::render(nanRate), MixdownRendererError);
    // Asking for the length does not throw: a rate that cannot be used gives 0 frames.
    EXPECT_EQ(MixdownRenderer::contentTotalFrames(nanRate), 0);
}

// An empty request is well formed, so it gets a kind of its own, apart from the renderFailed of a
// bad rate or block size.
TEST_F(MixdownRendererTest, NothingToRenderFailsWithNoContent) {
    MixdownRequest request;
    request.sampleRate = kRate;
    try {
        MixdownRenderer::render(request);
        // Reached only if render returns normally.
        FAIL() << "rendered";
    } catch (const MixdownRendererError& e) {
        EXPECT_EQ(e.kind(), MixdownRendererError::Kind::noContent);
    }
    EXPECT_EQ(MixdownRenderer::contentTotalFrames(request), 0);
}

TEST_F(MixdownRendererTest, ContentLengthCountsMutedMidiButNotSilencedAudio) {
    const Track t = midiTrack("user-bass", {note(48, 0, 1920)});  // ends at 2.0 s
    MixdownRequest request = oneTrackRequest(t);
    request.sampleRate = 44100;
    request.tailSec = 1.0;
    request.trackMutes[t.id.string()] = true;
    // 2.0 s of muted notes plus a tail of 1.0 s. Muting a MIDI track does not shorten the song.
    EXPECT_EQ(MixdownRenderer::contentTotalFrames(request), 3 * 44100);
    // A negative tail counts as none: the result is 2.0 s, not 0. It stays set for the checks
    // below, so they have no tail either.
    request.tailSec = -2;
    EXPECT_EQ(MixdownRenderer::contentTotalFrames(request), 2 * 44100);

    // Starts at tick 1920, which is 2.0 s, and lasts 1.5 s, so when it counts the content ends at
    // 3.5 s, or 154350 frames.
    AudioTrackItem audio("clip", {AudioClip(ClipAssetRef::external((dir.path() / "clip.wav").string()), 1920, 1.5)});
    // A disabled audio track is ignored, and the MIDI notes set the length again.
    audio.isEnabled = false;
    request.audioTracks = {audio};
    EXPECT_EQ(MixdownRenderer::contentTotalFrames(request), 2 * 44100);
    request.audioTracks[0].isEnabled = true;
    EXPECT_EQ(MixdownRenderer::contentTotalFrames(request), std::int64_t(std::ceil(44100 * 3.5)));
    request.respectSolo = true;
    request.trackSolos[t.id.string()] = true;  // the audio track is silenced by the solo
    EXPECT_EQ(MixdownRenderer::contentTotalFrames(request), 2 * 44100);
}

TEST_F(MixdownRendererTest, OnlyZeroSwitchesParallelRenderingOff) {
    // Only the exact text "0" switches it off. "false" and "00" leave it on, and a null value
    // means that the variable is unset.
    const std::pair<const char*, bool> cases[] = {
        {nullptr, true}, {"1", true}, {"false", true}, {"0", false}, {"00", true}};
    for (const auto& [value, enabled] : cases) {
        testing::ScopedEnv env("QARN_MIX_PARALLEL", value);
        // Drops any earlier explicit setting so that the variable just set decides.
        MixdownRenderer::resetParallelRenderForTesting();
        EXPECT_EQ(MixdownRenderer::parallelRenderEnabled(), enabled) << (value ? value : "unset");
        // An explicit setting wins over the variable, tried in each row against what the variable
        // asked for.
        MixdownRenderer::setParallelRenderEnabled(!enabled);
        EXPECT_EQ(MixdownRenderer::parallelRenderEnabled(), !enabled);
    }
}

// A single source cannot be shared out, so no workers are made for it, even when an override asks
// for eight.
TEST_F(MixdownRendererTest, OneEntryGetsNoPoolAndRendersAsTheSerialPath) {
    EXPECT_EQ(MixdownRenderer::workerCountFor(1), 0);
    MixdownRenderer::setWorkerCountForTesting(8);
    EXPECT_EQ(MixdownRenderer::workerCountFor(1), 0);
    // The override is also capped by the number of entries: 8 for 3 entries gives 3.
    EXPECT_EQ(MixdownRenderer::workerCountFor(3), 3);
    const MixdownRequest request = oneTrackRequest(midiTrack("user-keys", {note(60, 0, 960)}));
    // Rendered with the override of 8 still in place, so this is the path that could have gone to
    // the pool.
    const MixdownResult parallel = MixdownRenderer::render(request);
    MixdownRenderer::setParallelRenderEnabled(false);
    EXPECT_TRUE(sameSamples(parallel, MixdownRenderer::render(request)));
}

TEST_F(MixdownRendererTest, AnExtTrackThatCannotBeBorrowedFallsBackAndIsLogged) {
    // An external instrument that the test does not provide, so borrowing it has to fail.
    const Track t = midiTrack("ext:vst3:abc", {note(60, 0, 960)});
    MixdownRequest request = oneTrackRequest(t);
    // The warning is looked for with this switch on. It is turned off and its state reset right
    // after the prefetch, so that later tests do not inherit it.
    AIDebug::enabled = true;
    testing::LogCapture log;
    request.extInstrumentBackends = MixdownRenderer::prefetchExtInstruments(request, kRate);
    AIDebug::enabled = false;
    AIDebug::resetForTesting();
    // A failed borrow leaves no entry, not a null one, and the render then treats the track as one
    // without a backend.
    EXPECT_TRUE(request.extInstrumentBackends.empty());
    // The text says that borrowing failed for the external track and that it falls back to loading
    // a piano through Sfizz. The track is named by the first eight characters of its id.
    EXPECT_TRUE(log.contains("[Mixdown] TD-1053 警示：ext 轨 " + t.id.string().substr(0, 8) +
                             " 借用失败（回退 Sfizz 装载=钢琴）"));
    // The fallback must be audible: a failed borrow changes the sound but does not silence the
    // track or fail the render.
    const MixdownResult result = MixdownRenderer::render(request);
    EXPECT_GT(result.peak, 0.001f);
}

}  // namespace
}  // namespace qarn
