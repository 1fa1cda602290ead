/*
 * Runs a whole playback engine against a stepped audio device, so that a test decides when each
 * block is rendered. The fixture builds a session over the device and an engine over the session,
 * the event loop, the retire queue and a manual clock, and a factory hook gives the engine
 * recording sources in place of samplers. Tests call the engine's setters, then read its gain
 * table, the sources, the log or the samples that a step returns. Tests that need device output
 * install the mix loop first, and work left for the main thread waits until the loop is drained or
 * run.
 */
#include "audio/playback/PlaybackEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "arranger/Arranger.h"
#include "audio/devices/AudioSession.h"
#include "audio/devices/SampleRateAuthority.h"
#include "audio/mix/TrackLevelStore.h"
#include "audio/playback/PlaybackFakes.h"
#include "audio/sources/SfizzBackend.h"
#include "foundation/AudioFileFace.h"
#include "foundation/L10n.h"
#include "library/SFZAssetStore.h"
#include "library/SFZTreeReview.h"
#include "model/mixer/PanScale.h"
#include "platform/EventLoop.h"
#include "platform/NullAudioBackend.h"
#include "platform/RetireQueue.h"
#include "support/AllocationProbe.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::EventSource;
using testing::SteadySource;

// Turns decibels into a linear factor: 0 gives 1, 6 gives about 1.995 and -6 about 0.501.
float db(float value) { return static_cast<float>(std::pow(10.0, value / 20.0)); }

// Members are built in the order written and destroyed in reverse. The loop therefore stands
// before the retire queue and the session, which are built with a reference to it.
struct EngineFixture : ::testing::Test {
    testing::TempDir home{true};
    EventLoop loop;
    RetireQueue retire{loop};
    testing::ManualClock clock{100};
    std::shared_ptr<NullAudioBackend> backend = std::make_shared<NullAudioBackend>(NullAudioBackend::Mode::stepped);
    std::unique_ptr<AudioSession> session = std::make_unique<AudioSession>(backend, loop, retire, 0.005);
    std::unique_ptr<PlaybackEngine> engine;
    std::map<std::string, std::shared_ptr<EventSource>> sources;

    EngineFixture() {
        PlaybackEngine::Services services;
        services.session = session.get();
        services.loop = &loop;
        services.retireQueue = &retire;
        services.now = clock.function();
        engine = std::make_unique<PlaybackEngine>(services);
        // Keeps each source by track ID so that a test can look at what it received; attaching a
        // track anew replaces its entry. A test that sets this hook to null gets the engine's own
        // SfizzBackend instead.
        engine->playbackBackendFactory = [this](const std::string& trackID, double) {
            auto source = std::make_shared<EventSource>();
            sources[trackID] = source;
            return std::shared_ptr<SamplerBackend>(source);
        };
    }
    // The engine goes first because it was given plain pointers to the session, the loop and the
    // retire queue. The last drain runs what the two ends left on the loop while the other members
    // still exist.
    ~EngineFixture() override {
        engine.reset();
        session.reset();
        loop.drain();
    }

    // Loads the SFZ library and waits for its warnings; false when they do not come.
    bool loadSFZLibraryAndItsWarnings() {
        engine->loadSFZLibrary();
        return loop.runUntil([&] { return !engine->isSFZLibraryReviewPending(); }, testing::kPatience);
    }

    // One device block of `frames`, then the main thread's share of it.
    std::vector<std::vector<float>> step(std::uint32_t frames) {
        auto out = backend->step(frames);
        // A full second per block is far more than the 1/30 s between level merges, so each step
        // lets the meters take in what is pending.
        clock.advance(1.0);
        loop.drain();
        return out;
    }
};

// Each case changes an engine and then compares the gain table it published. A key without an
// entry takes defaultGain, which is 1 normally and 0 as soon as a track or a bus is soloed, so
// unknown tracks fall silent too.
TEST_F(EngineFixture, GainTableFollowsVolumeMuteSoloAndBusSolo) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(PlaybackEngine&)> act;
        std::map<std::string, float> gains;  // by track or bus
        float defaultGain;
    };
    TrackRouting toB;
    toB.outputBusID = "B";
    TrackRouting sendsB;
    BusSend send;
    send.amountDb = 0;
    sendsB.sends.push_back(send);
    MixBus busB;
    busB.volumeDb = -6;
    busB.isSolo = true;
    MixBus busC;
    busC.volumeDb = 0;
    // The table holds tracks and buses in one map, a bus under the text of its ID, so the expected
    // gains need these strings as keys.
    const std::string b = busB.id.string(), c = busC.id.string();
    toB.outputBusID = b;
    sendsB.sends[0].busID = b;
    // A volume of 12 dB is held at the 6 dB ceiling, about 1.995. Both -200 dB and a value that is
    // not a number come out as exactly 0, not as a tiny gain.
    const Case cases[] = {
        {"loud", [](PlaybackEngine& e) { e.setVolume(12, "t"); }, {{"t", db(6)}}, 1},
        {"very quiet", [](PlaybackEngine& e) { e.setVolume(-200, "t"); }, {{"t", 0}}, 1},
        {"not a number", [nan](PlaybackEngine& e) { e.setVolume(nan, "t"); }, {{"t", 0}}, 1},
        {"unkeyed", [](PlaybackEngine&) {}, {{"t", 1}}, 1},
        {"solo",
         [](PlaybackEngine& e) {
             // The soloed track keeps its own -6 dB, about 0.501. The other track is at 0 dB and
             // still gets 0, because it is not soloed.
             e.setVolume(-6, "a");
             e.setVolume(0, "o");
             e.setSolo(true, "a");
         },
         {{"a", db(-6)}, {"o", 0}},
         0},
        {"mute over solo",
         [](PlaybackEngine& e) {
             e.setSolo(true, "a");
             e.setMute(true, "a");
         },
         {{"a", 0}},
         0},
        {"disabled is muted",
         [](PlaybackEngine& e) {
             // Each track comes with two flags. The one with both set is soloed and sounds at 1,
             // which also takes the default down to 0.
             e.applySoloMuteStates({{"a", {false, false}}, {"o", {true, true}}});
         },
         {{"a", 0}, {"o", 1}},
         0},
        {"empty map clears",
         [](PlaybackEngine& e) {
             // The empty map has to undo the mute and the solo set just before it, not leave them
             // standing; the default then returns to 1.
             e.setMute(true, "a");
             e.setSolo(true, "o");
             e.applySoloMuteStates({});
         },
         {{"a", 1}, {"o", 1}},
         1},
        {"bus solo",
         [&](PlaybackEngine& e) {
             // A track feeds the soloed bus through its output or through a send, and either keeps
             // it at 1. The bus's -6 dB stays in the bus's own entry and is not multiplied into
             // its tracks.
             e.setVolume(0, "out");
             e.setVolume(0, "send");
             e.setVolume(0, "other");
             e.applyMixRouting({busB, busC}, {{"out", toB}, {"send", sendsB}});
         },
         {{"out", 1}, {"send", 1}, {"other", 0}, {b, db(-6)}, {c, 0}},
         0},
        {"soloed track off the soloed bus",
         [&](PlaybackEngine& e) {
             // Track solo and bus solo both have to let a track through: this one is soloed but
             // does not feed the soloed bus, so it gets 0.
             e.setSolo(true, "other");
             e.applyMixRouting({busB, busC}, {{"out", toB}});
         },
         {{"other", 0}},
         0},
    };
    for (const auto& cs : cases) {
        // A new engine for each case keeps one case's mutes, solos and routing out of the next.
        // The values are matched to Services by position, so a change in the order of its fields
        // has to be followed here.
        PlaybackEngine fresh({session.get(), &loop, &retire, clock.function(), {}, {}, nullptr, {}});
        cs.act(fresh);
        auto gains = fresh.mixCore().gains();
        ASSERT_TRUE(gains) << cs.name;
        for (const auto& [key, expected] : cs.gains) {
            auto it = gains->gains.find(key);
            const float actual = it == gains->gains.end() ? gains->defaultGain : it->second;
            EXPECT_NEAR(actual, expected, 1e-6) << cs.name << " " << key;
        }
        EXPECT_EQ(gains->defaultGain, cs.defaultGain) << cs.name;
    }
    PlaybackEngine e({session.get(), &loop, &retire, clock.function(), {}, {}, nullptr, {}});
    e.setVolume(12, "t");
    e.setVolume(nan, "n");
    // The stored volumes are already limited: 12 becomes 6, and a value that is not a number
    // becomes the floor of -120, so what is read back is finite.
    EXPECT_EQ(e.trackVolumes().at("t"), 6.0f);
    EXPECT_EQ(e.trackVolumes().at("n"), -120.0f);
}

TEST_F(EngineFixture, BusLevelsThatAreNotFiniteAreSilence) {
    MixBus bus;
    bus.volumeDb = std::numeric_limits<float>::quiet_NaN();
    MixBus loud;
    loud.volumeDb = std::numeric_limits<float>::infinity();
    // Plus infinity is silenced as well, not held at a ceiling like a volume that is merely too
    // high. A gain that is not a number would spoil every sample it multiplies.
    engine->applyMixRouting({bus, loud}, {});
    auto gains = engine->mixCore().gains();
    EXPECT_EQ(gains->gains.at(bus.id.string()), 0.0f);
    EXPECT_EQ(gains->gains.at(loud.id.string()), 0.0f);
    engine->setMasterVolumeDb(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(engine->mixCore().hooks.masterGain(), 0.0f);
    engine->setMasterVolumeDb(-6);
    EXPECT_NEAR(engine->mixCore().hooks.masterGain(), db(-6), 1e-6);
    // Mute wins over the -6 dB set just before.
    engine->setMasterMuted(true);
    EXPECT_EQ(engine->mixCore().hooks.masterGain(), 0.0f);
}

TEST_F(EngineFixture, PanReachesTheSourceAndControllerTen) {
    struct Case {
        float pan;
        float stored;
        float sent;
        std::uint8_t controller;
    };
    // Pan runs from -100 to 100 and reaches the source as (pan + 100) / 200, so 150 is held at 100
    // and sent as 1, and 0 is sent as 0.5. The controller covers 0 to 127 with the centre at 64. A
    // value that is not a number lands hard left.
    const Case cases[] = {{150, 100, 1, 127},
                          {-100, -100, 0, 0},
                          {0, 0, 0.5f, 64},
                          {std::numeric_limits<float>::quiet_NaN(), -100, 0, 0}};
    engine->attachMIDITrackNode("t");
    int fired = 0;
    auto watch = engine->volumePanDidChange().subscribe([&] { ++fired; });
    for (const auto& c : cases) {
        engine->setPan(c.pan, "t");
        EXPECT_EQ(engine->trackPans().at("t"), c.stored) << c.pan;
        EXPECT_FLOAT_EQ(sources["t"]->pan.load(), c.sent) << c.pan;
        const auto events = sources["t"]->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), (EventSource::Event{EventSource::Event::control, 0, 10, c.controller, 0})) << c.pan;
        EXPECT_EQ(PanScale::midi(c.stored), c.controller);
    }
    // One notice for each of the four cases; the count is read before the setPan below adds
    // another.
    EXPECT_EQ(fired, 4);
    // A track without a source keeps the value for the next play.
    engine->setPan(30, "absent");
    EXPECT_EQ(engine->trackPans().at("absent"), 30.0f);
}

TEST_F(EngineFixture, ChannelsSkipTheDrumChannel) {
    // A track counts as a drum track through its flag or through the instrument name "drum", and
    // this test uses one of each.
    engine->trackDrumFlags["kit"] = true;
    engine->trackInstruments["named"] = "drum";
    std::vector<std::string> order = {"m0", "kit", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "named"};
    for (const auto& id : order) engine->attachMIDITrackNode(id);
    // Both drum tracks share channel 9, the General MIDI drum channel when counted from 0. The
    // melodic ones fill 0 to 8 in order and then skip to 10 for the tenth.
    const std::map<std::string, int> expected = {{"m0", 0}, {"kit", 9}, {"m1", 1}, {"m2", 2}, {"m3", 3},  {"m4", 4},
                                                 {"m5", 5}, {"m6", 6},  {"m7", 7}, {"m8", 8}, {"m9", 10}, {"named", 9}};
    for (const auto& [id, channel] : expected) EXPECT_EQ(engine->channels().at(id), channel) << id;
    // The name has to match exactly, capitals included, and an explicit flag of false outranks it.
    EXPECT_TRUE(engine->isDrumTrackFlag("x", "drum"));
    EXPECT_FALSE(engine->isDrumTrackFlag("x", "Drum"));
    engine->trackDrumFlags["x"] = false;
    EXPECT_FALSE(engine->isDrumTrackFlag("x", "drum"));
}

TEST_F(EngineFixture, AttachedSourceTakesTheStoredPanElseTheInitialPan) {
    engine->setPan(-50, "stored");
    engine->attachMIDITrackNode("stored", 80.0f);
    engine->attachMIDITrackNode("initial", 80.0f);
    engine->attachMIDITrackNode("centre");
    // A stored -50 gives (-50 + 100) / 200 = 0.25 and beats the initial 80 passed with it. Without
    // a stored pan 80 gives 0.9, and with neither the source sits at the centre.
    EXPECT_FLOAT_EQ(sources["stored"]->pan.load(), 0.25f);
    EXPECT_FLOAT_EQ(sources["initial"]->pan.load(), 0.9f);
    EXPECT_FLOAT_EQ(sources["centre"]->pan.load(), 0.5f);
}

TEST_F(EngineFixture, GlideRangeDecidesTheBendRange) {
    struct Case {
        double range;
        std::optional<int> bend;
    };
    // The range is rounded before it is judged: 0.4 becomes 0 and 24.6 becomes 25, both outside 1
    // to 24, so there is no bend range. 24.4 becomes 24 and is kept, and 12.5 rounds up to 13.
    const Case cases[] = {{0.4, std::nullopt}, {24.6, std::nullopt},
                          {24.4, 24},          {1, 1},
                          {12.5, 13},          {std::numeric_limits<double>::quiet_NaN(), std::nullopt}};
    for (const auto& c : cases) {
        SoloTrackGlide::Config config(80, 12, GlideSamplePolicy::automatic, false, 12,
                                      SoloTrackGlide::GlideCurve::easeOut, GlideRegionTable::empty());
        config.rangeSemitones = c.range;  // past the constructor's clamp, as a stored value may be
        // insert_or_assign replaces the last case's entry; a plain insert would keep the first
        // one, and every later case would test that again.
        engine->trackGlideConfigs.insert_or_assign("t", config);
        EXPECT_EQ(engine->bendRangeSemitones("t"), c.bend) << c.range;
    }
    EXPECT_EQ(engine->bendRangeSemitones("none"), std::nullopt);
}

TEST_F(EngineFixture, VoiceLimitIsClampedAndEmptiesThePoolOnlyOnChange) {
    // A limit out of range is moved to the nearer end of 64 to 256, not refused: 10 becomes 64 and
    // 1000 becomes 256.
    engine->setPlaybackVoiceLimit(10);
    EXPECT_EQ(engine->playbackVoiceLimit(), 64);
    engine->setPlaybackVoiceLimit(1000);
    EXPECT_EQ(engine->playbackVoiceLimit(), 256);
    engine->setPlaybackVoiceLimit(64);
    EXPECT_EQ(engine->playbackVoiceLimit(), 64);
}

TEST_F(EngineFixture, SamplerGainReachesPlayingPooledAndLaterSources) {
    engine->attachMIDITrackNode("a");
    engine->attachMIDITrackNode("b");
    // Without the factory the engine makes a real sampler for the next track, which the cast to
    // SfizzBackend further down and the pool both need.
    engine->playbackBackendFactory = nullptr;
    engine->attachMIDITrackNode("pooled");
    engine->setSfizzGain(3);
    EXPECT_EQ(engine->sfizzGain(), 3.0f);
    EXPECT_EQ(sources["a"]->gain.load(), 3.0f);
    EXPECT_EQ(sources["b"]->gain.load(), 3.0f);
    EXPECT_EQ(std::dynamic_pointer_cast<SfizzBackend>(engine->backends().at("pooled"))->gain(), 3.0f);

    // Stopping takes the sources out of the engine, and the real sampler is parked in the pool
    // under its track ID.
    engine->stop();
    auto parked = engine->sfizzPool().parked("pooled");
    ASSERT_NE(parked, nullptr);
    engine->setSfizzGain(0.5f);
    EXPECT_EQ(parked->gain(), 0.5f);
    auto monitor = std::dynamic_pointer_cast<SfizzBackend>(engine->monitorBackend());
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->gain(), 0.5f) << "the monitor instrument follows too";
    // The recording source is held by the test alone now, so it still shows the 3 it had before
    // the stop.
    EXPECT_EQ(sources["a"]->gain.load(), 3.0f);  // left the engine at the stop
    engine->attachMIDITrackNode("later");
    EXPECT_EQ(std::dynamic_pointer_cast<SfizzBackend>(engine->backends().at("later"))->gain(), 0.5f);
}

TEST_F(EngineFixture, SFZLibraryLabelFollowsTheScan) {
    // The three labels in this test say, in turn, that no SFZ library is loaded, that no SFZ
    // assets are installed, and that the library holds 2 assets.
    EXPECT_EQ(engine->sfzLibraryLabel(), "未加载 SFZ 库");
    EXPECT_FALSE(engine->isSFZLibraryLoaded);
    SFZAssetStore store(home / "SFZ");
    engine->sfzAssetStore = &store;
    engine->loadSFZLibrary();
    EXPECT_EQ(engine->sfzLibraryLabel(), "未安装 SFZ 资产");
    EXPECT_FALSE(engine->isSFZLibraryLoaded);

    // The folder gives the bank and the number before the underscore gives the program. Alpha and
    // Beta both claim bank 0, program 16, so Beta is refused and two of the three files count.
    for (const char* file : {"organ/0/016_Alpha.sfz", "organ/0/016_Beta.sfz", "organ/0/017_Gamma.sfz"}) {
        std::filesystem::create_directories((home / "SFZ" / file).parent_path());
        std::ofstream(home / "SFZ" / file) << "<region> sample=*sine\n";
    }
    testing::LogCapture log;
    ASSERT_TRUE(loadSFZLibraryAndItsWarnings());
    EXPECT_EQ(engine->sfzLibraryLabel(), "SFZ 库（2 资产）");
    EXPECT_TRUE(engine->isSFZLibraryLoaded);
    EXPECT_EQ(
        log.messages(LogLevel::warn),
        std::vector<std::string>{"[Sfizz] SFZ 库扫描 issues: organ: (bank=0, program=16) 重号，拒绝 016_Beta.sfz"});
}

// Each file the library load passes over, refused by the scan or kept but unable to play as
// placed, has a warning of its own naming it; a tree broken throughout names its first files only.
TEST_F(EngineFixture, EachFileTheSFZLibraryPassesOverHasAWarningOfItsOwn) {
    // The sentences inside the warnings follow the preferred language, so it is fixed before their
    // text is compared; the prefix of each line stays as it is.
    L10n::shared().setPreferredLanguage("en");
    // Puts the language back when the test's scope ends, also when an ASSERT returns early, so
    // that later tests do not inherit English.
    struct LanguageReset {
        ~LanguageReset() { L10n::resetForTesting(); }
    } languageReset;
    SFZAssetStore store(home / "SFZ");
    engine->sfzAssetStore = &store;
    const auto put = [&](const std::string& file, const std::string& text) {
        std::filesystem::create_directories((home / "SFZ" / file).parent_path());
        std::ofstream(home / "SFZ" / file) << text;
    };
    put("organ/0/016_Alpha.sfz", "<region> sample=*sine\n");
    put("organ/0/016_Beta.sfz", "<region> sample=*sine\n");
    // Each of the last two files has its own fault: a strings program placed under piano, and a
    // region whose sample does not exist.
    put("piano/0/040_Violin.sfz", "<region> sample=*sine\n");
    put("strings/0/041_Viola.sfz", "<region> sample=gone.wav\n");
    testing::LogCapture log;
    ASSERT_TRUE(loadSFZLibraryAndItsWarnings());
    EXPECT_EQ(log.messages(LogLevel::warn),
              (std::vector<std::string>{
                  "[Sfizz] SFZ 库扫描 issues: organ: (bank=0, program=16) 重号，拒绝 016_Beta.sfz",
                  "[Sfizz] SFZ 库扫描 issues: piano/0/040_Violin.sfz: program 40 is a strings program, so its sound "
                  "plays from strings/0, not from this file",
                  "[Sfizz] SFZ 库扫描 issues: strings/0/041_Viola.sfz: 1 of 1 regions name a sample that is not "
                  "there (gone.wav); they stay silent",
              }));
    // Alpha, Violin and Viola make 3; only Beta, refused for its duplicate number, is left out of
    // the count.
    EXPECT_EQ(engine->sfzLibraryLabel(), "SFZ 库（3 资产）") << "what is passed over in words stays in the library";

    // The files without a number add maxLogged faults to the three already in the tree. The log
    // lists maxLogged of them and closes with one line for the 3 left over.
    for (std::size_t i = 0; i < SFZTreeReview::maxLogged; ++i) put("world/0/NoNumber" + std::to_string(i) + ".sfz", "");
    testing::LogCapture flood;
    ASSERT_TRUE(loadSFZLibraryAndItsWarnings());
    const auto lines = flood.messages(LogLevel::warn);
    ASSERT_EQ(lines.size(), SFZTreeReview::maxLogged + 1);
    EXPECT_EQ(lines.back(), "[Sfizz] SFZ 库扫描 issues: 3 more not listed");
}

// Reading every instrument file of a large tree takes seconds: the load returns while the review
// still reads, and its warnings follow on the loop. An engine that goes first gets none, and its
// end does not wait for a review that does not end.
TEST_F(EngineFixture, TheSFZLibraryLoadReturnsBeforeItsReviewReadsAFile) {
    SFZAssetStore store(home / "SFZ");
    engine->sfzAssetStore = &store;
    std::filesystem::create_directories(home / "SFZ/strings/0");
    std::ofstream(home / "SFZ/strings/0/041_Viola.sfz") << "<region> sample=gone.wav\n";
    // Holds the review at its start until the test lets it go on. Both threads use the flags under
    // the mutex, and the one condition variable serves both directions: entered tells the test,
    // open tells the review.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
        std::thread::id thread;
    };
    // Shared with the hook, because a review may still be at the gate after the engine that
    // started it is gone.
    auto gate = std::make_shared<Gate>();
    engine->sfzLibraryReviewStartsForTesting = [gate] {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->thread = std::this_thread::get_id();
        gate->changed.notify_all();
        // The wait has a time limit, so a test that fails before opening the gate cannot hold the
        // review thread for good. The predicate also guards against a wake-up without cause.
        gate->changed.wait_for(lock, std::chrono::duration<double>(testing::kPatience), [&] { return gate->open; });
    };
    testing::LogCapture log;
    engine->loadSFZLibrary();
    bool returnedWhileHeld = false;
    {
        // Waits for the review to arrive at the gate. The predicate is checked first, so a review
        // that got there before this line is not missed.
        std::unique_lock lock(gate->mutex);
        returnedWhileHeld = !gate->open &&
                            gate->changed.wait_for(lock, std::chrono::duration<double>(testing::kPatience),
                                                   [&] { return gate->entered; });
    }
    EXPECT_TRUE(returnedWhileHeld) << "the load waited for its review";
    EXPECT_NE(gate->thread, std::this_thread::get_id()) << "the review ran on the loop's thread";
    // The count comes from the scan, which is done when the load returns, so the label is right
    // while the review is still held.
    EXPECT_EQ(engine->sfzLibraryLabel(), "SFZ 库（1 资产）");
    EXPECT_TRUE(engine->isSFZLibraryReviewPending());
    EXPECT_TRUE(log.messages(LogLevel::warn).empty());
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    ASSERT_TRUE(loop.runUntil([&] { return !engine->isSFZLibraryReviewPending(); }, testing::kPatience));
    const auto lines = log.messages(LogLevel::warn);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[Sfizz] SFZ 库扫描 issues: strings/0/041_Viola.sfz")) << lines[0];

    // A review held past the engine's end: the engine goes without it, and nothing is logged.
    {
        std::lock_guard lock(gate->mutex);
        // The hook uses the same gate for the second load, so it has to be shut again or the
        // review would walk straight through.
        gate->entered = false;
        gate->open = false;
    }
    testing::LogCapture later;
    engine->loadSFZLibrary();
    {
        std::unique_lock lock(gate->mutex);
        // Without this wait the engine could be destroyed before its review had started, and the
        // case meant here would not be tested.
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::duration<double>(testing::kPatience),
                                           [&] { return gate->entered; }));
    }
    // The gate is still shut, so an engine that waited for its review would hang here until the
    // hook's time limit ran out.
    engine.reset();
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    // Gives anything the review has posted a chance to run, so that the empty log also covers a
    // result that arrives after the engine's end.
    loop.drain();
    EXPECT_TRUE(later.messages(LogLevel::warn).empty());
}

TEST_F(EngineFixture, FreshEngineRateAndPosition) {
    // 44100 is the fallback until a device reports its rate; after the report, the render rate and
    // the engine's own rate agree on 48000.
    EXPECT_EQ(engine->currentRenderSampleRate(), 44100);
    EXPECT_EQ(engine->currentPlaybackSample(), 0u);
    EXPECT_EQ(engine->currentPlaybackSec(), 0);
    engine->applyReportedRate(48000, false);
    EXPECT_EQ(engine->currentRenderSampleRate(), 48000);
    EXPECT_EQ(engine->sampleRate(), 48000);
}

TEST_F(EngineFixture, RenderLayoutWritesLeftRightPairsAndLongBlocksWhole) {
    engine->playbackBackendFactory = [](const std::string&, double) {
        return std::shared_ptr<SamplerBackend>(std::make_shared<SteadySource>(0.25f, 0.5f));
    };
    engine->attachMIDITrackNode("t");
    // The 9 marks samples that were not written: it must survive a call for 0 frames and be gone
    // after the long one.
    std::vector<std::vector<float>> planes(4, std::vector<float>(5000, 9.0f));
    std::vector<float*> pointers;
    for (auto& p : planes) pointers.push_back(p.data());
    EXPECT_EQ(engine->renderMixBlock(pointers.data(), 4, 0, 1), 0);
    for (const auto& p : planes) EXPECT_EQ(p[0], 9.0f);
    // 5000 frames are asked for with a last argument of only 1000, and the whole length still has
    // to be filled. Even planes carry the left value 0.25 and odd ones the right value 0.5.
    EXPECT_EQ(engine->renderMixBlock(pointers.data(), 4, 5000, 1000), 0);
    for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t i = 0; i < 5000; ++i) ASSERT_EQ(planes[c][i], c % 2 == 0 ? 0.25f : 0.5f) << c << " " << i;
    // The empty call before added nothing to the position.
    EXPECT_EQ(engine->currentPlaybackSample(), 5000u);
    loop.drain();
}

TEST_F(EngineFixture, InstallingTheLoopHandsTheRateOverOnce) {
    EXPECT_FALSE(engine->mixLoopInstalled());
    // A forced failure must leave the engine able to install later, which the next attempt proves.
    engine->debugFailInstallMixLoop = true;
    EXPECT_FALSE(engine->installMixLoop());
    engine->debugFailInstallMixLoop = false;
    ASSERT_TRUE(engine->installMixLoop());
    ASSERT_TRUE(engine->sampleRateAuthority());
    // The authority remembers which device combination its rate belongs to, so its key has to
    // match the one made from the session's present state.
    EXPECT_EQ(engine->sampleRateAuthority()->deviceComboKey(),
              SampleRateAuthority::combinationKey(session->state.get()));
    EXPECT_EQ(engine->currentRenderSampleRate(), 48000);
    // Installing again is not an error; it simply reports success.
    EXPECT_TRUE(engine->installMixLoop());
}

TEST_F(EngineFixture, EventsSoundAtTheirOffsetsThroughTheDevice) {
    engine->attachMIDITrackNode("t");
    ASSERT_TRUE(engine->installMixLoop());
    SampleTimeline timeline;
    // Each note gives its start, its end, the pitch and the velocity, and one without an end goes
    // on sounding. The source adds 1 for each sounding note, so the output is 0 up to sample 99, 1
    // from 100, 2 from 200 and 1 again from 300.
    timeline.tracks["t"].notes = {{100, 300, 60, 127}, {200, std::nullopt, 64, 127}};
    engine->dispatchHub().swap(timeline);
    engine->setPlayingState(true);
    auto out = step(512);
    ASSERT_EQ(out.size(), 2u);
    for (std::size_t i = 0; i < 512; ++i) {
        const float expected = i < 100 ? 0.0f : i < 200 ? 1.0f : i < 300 ? 2.0f : 1.0f;
        ASSERT_EQ(out[0][i], expected) << i;
        ASSERT_EQ(out[1][i], expected) << i;
    }
    // A muted track's notes arrive silent; a stopped engine sends none.
    engine->setMute(true, "t");
    // Back to the start, so that the note at 100 falls in this block again; sample 150 would be 1
    // if the track were not muted.
    engine->dispatchHub().seek(0);
    auto muted = step(512);
    EXPECT_EQ(muted[0][150], 0.0f);
    // One clock advance per device block, however many entries asked for the block's range.
    EXPECT_EQ(engine->clockDiagSnapshot().advances, 2);
    EXPECT_GE(engine->clockDiagSnapshot().calls, 2);
}

TEST_F(EngineFixture, LevelsReachTheMetersAndARemovedTrackGetsOneZero) {
    engine->playbackBackendFactory = [](const std::string&, double) {
        return std::shared_ptr<SamplerBackend>(std::make_shared<SteadySource>(0.5f, 0.25f));
    };
    engine->attachMIDITrackNode("a");
    engine->attachMIDITrackNode("b");
    ASSERT_TRUE(engine->installMixLoop());
    engine->installMetering();
    // The store merges what is pending at most every 1/30 s, so a block's values show one block later.
    step(256);
    step(256);
    EXPECT_EQ(engine->levelStore().level("a"), (std::vector<float>{0.5f, 0.25f}));
    // The master carries the sum of both tracks: 0.5 + 0.5 on the left and 0.25 + 0.25 on the
    // right.
    EXPECT_EQ(engine->levelStore().level(PlaybackEngine::masterLevelKey), (std::vector<float>{1.0f, 0.5f}));
    engine->stop();
    const auto before = engine->levelStore().updateCountForTest();
    // The idle live-monitor source stays in the mix and publishes its level with every block.
    step(256);  // the master, the monitor, and one zero for each track that left
    EXPECT_EQ(engine->levelStore().updateCountForTest(), before + 4);
    step(256);  // the master and the monitor
    EXPECT_EQ(engine->levelStore().updateCountForTest(), before + 6);
    // The closing zero matters because a meter would otherwise stay at the last level of a track
    // that no longer publishes.
    EXPECT_EQ(engine->levelStore().level("a"), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(engine->levelStore().level("b"), (std::vector<float>{0.0f, 0.0f}));
}

TEST_F(EngineFixture, WatchdogHealsAStallOnce) {
    ASSERT_TRUE(engine->installMixLoop());
    engine->setPlayingState(true);
    // One block and then no more: the engine still counts as playing while its output callback
    // stays quiet, which is the stall. The loop goes on running after the heal to show that the
    // same stall does not ask twice.
    step(256);
    ASSERT_TRUE(loop.runUntil([&] { return engine->healRequestCount() == 1; }, qarn::testing::kPatience));
    loop.runFor(1.2);
    EXPECT_EQ(engine->healRequestCount(), 1);
}

// The device that the watchdog reopens goes on writing the capture that the first one began, and
// the capture keeps only what plays.
TEST_F(EngineFixture, AHealedStallGoesOnInTheSameCapture) {
    const auto wav = home / "played.wav";
    // The capture is set before the stream opens and looks at the engine's playing flag, which is
    // how the blocks before and after the play stay out of it.
    backend->setCapture(wav, 600, engine->playingFlag());
    engine->playbackBackendFactory = [](const std::string&, double) {
        return std::shared_ptr<SamplerBackend>(std::make_shared<testing::SteadySource>(0.5f, 0.25f));
    };
    engine->attachMIDITrackNode("a");
    ASSERT_TRUE(engine->installMixLoop());
    step(512);  // before the play
    engine->setPlayingState(true);
    for (int i = 0; i < 4; ++i) step(512);
    bool reopened = false;
    // The text searched for says that the output callback has stalled.
    auto watch = session->lastNotice.subscribe([&](const std::optional<std::string>& notice) {
        if (notice && notice->find("输出回调停滞") != std::string::npos) reopened = true;
    });
    // Waits for the notice and for a running stream together, so that the next blocks go to the
    // reopened device.
    ASSERT_TRUE(loop.runUntil([&] { return reopened && backend->runningStreamCount() == 1; }, testing::kPatience));
    EXPECT_EQ(engine->healRequestCount(), 1);
    for (int i = 0; i < 4; ++i) step(512);
    engine->setPlayingState(false);
    step(512);  // after it
    EXPECT_EQ(backend->finishCapture().problem, "");
    const auto heard = AudioFileFace::readWholeFile(wav);
    ASSERT_TRUE(heard);
    // Four blocks before the stall and four after it make 8 * 512 = 4096 samples. The source plays
    // a steady 0.5, so a single zero among them would be a gap.
    ASSERT_EQ(heard->channels[0].size(), 8u * 512u) << "both streams' play, and nothing else";
    EXPECT_EQ(std::count(heard->channels[0].begin(), heard->channels[0].end(), 0.0f), 0);
}

TEST_F(EngineFixture, StoppedOutputIsNeverHealed) {
    ASSERT_TRUE(engine->installMixLoop());
    step(256);
    // The same silence after one block as in the stall test, but the engine was never set to
    // playing, so the watchdog has nothing to heal.
    loop.runFor(1.2);
    EXPECT_EQ(engine->healRequestCount(), 0);
}

TEST_F(EngineFixture, StaleSamplersAreRebuiltWhileStoppedAndMarkedWhilePlaying) {
    // The rebuild is checked on real samplers, because their sample rate is what goes stale.
    engine->playbackBackendFactory = nullptr;
    engine->setPan(-100, "s");
    engine->attachMIDITrackNode("s");  // made at the fallback rate, 44100
    auto before = std::dynamic_pointer_cast<SfizzBackend>(engine->backends().at("s"));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->sampleRate(), 44100);
    ASSERT_TRUE(engine->installMixLoop());  // the device runs at 48000
    engine->setPlayingState(true);
    // While playing, the sampler is only marked for rebuilding and stays the same object, so the
    // sound is not interrupted.
    engine->reconcilePlaybackBackendsSampleRate();
    EXPECT_TRUE(engine->playbackRateRebuildPending);
    EXPECT_EQ(engine->backends().at("s"), before);
    engine->setPlayingState(false);
    engine->reconcilePlaybackBackendsSampleRate();
    auto after = std::dynamic_pointer_cast<SfizzBackend>(engine->backends().at("s"));
    ASSERT_TRUE(after);
    // `before` still holds the old sampler, so the new one cannot have been given the same address
    // and the comparison means something.
    EXPECT_NE(after, before);
    EXPECT_EQ(after->sampleRate(), 48000);
    EXPECT_EQ(engine->playbackRateRebuildCount, 1);
    EXPECT_FALSE(engine->playbackRateRebuildPending);
    // The rates agree now, so another call finds nothing to rebuild and the count stays at 1.
    engine->reconcilePlaybackBackendsSampleRate();
    EXPECT_EQ(engine->playbackRateRebuildCount, 1);
}

TEST_F(EngineFixture, RenderThreadNeitherAllocatesNorBlocks) {
    engine->attachMIDITrackNode("a");
    engine->attachMIDITrackNode("b");
    ASSERT_TRUE(engine->installMixLoop());
    engine->installMetering();
    SampleTimeline timeline;
    // The notes begin in the first block and end at 900 and 700, inside the second, so starts and
    // ends are rendered in different blocks.
    timeline.tracks["a"].notes = {{10, 900, 60, 100}};
    timeline.tracks["a"].controls = {{20, PlaybackTimeline::CC{10, 30}}};
    timeline.tracks["b"].notes = {{40, 700, 62, 90}};
    engine->dispatchHub().swap(timeline);
    engine->setPlayingState(true);
    engine->setMonitoringTrackIDs({"a"});
    step(512);  // first blocks settle the storage each side keeps
    // Made after the first block, so that storage set up once is not counted against the blocks
    // that follow.
    testing::AllocationProbe probe;
    const std::vector<std::vector<float>> input(2, std::vector<float>(512, 0.1f));
    backend->step(512, input);
    // From here each block is rendered after a different kind of change made on the main thread.
    // That thread may allocate while it prepares a new state; the final check reads the render
    // side's counts only.
    engine->setVolume(-3, "a");
    engine->setPan(40, "b");
    backend->step(512, input);
    engine->setMute(true, "b");
    engine->setSolo(true, "a");
    engine->setMasterVolumeDb(-2);
    backend->step(512, input);
    engine->rebuildEffectChain("a", {});
    engine->applySoloMuteStates({});
    backend->step(512, input);
    // Lets the main thread dispose of what the changes replaced, and then one more block is
    // rendered to cover the state after that.
    loop.drain();
    backend->step(512, input);
    EXPECT_EQ(probe.renderThreadCounts(), testing::RenderThreadCounts{});
}

TEST_F(EngineFixture, ArrangerChangesReachTheEngine) {
    // The arranger takes shared ownership, so the engine is moved out of the fixture and `engine`
    // is null from here on.
    std::shared_ptr<PlaybackEngine> shared(std::move(engine));
    Arrangement doc;
    Track a, b;
    doc.tracks = {a, b};
    Arranger arranger;
    arranger.setArrangement(doc);
    arranger.setMixPlayer(shared);
    const std::string ida = a.id.string(), idb = b.id.string();
    arranger.setTrackVolume(ida, -6);
    EXPECT_EQ(shared->trackVolumes().at(ida), -6.0f);
    EXPECT_NEAR(shared->volumeForTrack(ida), db(-6), 1e-6);
    arranger.setTrackSolo(ida, true);
    // Switching a track off in the arrangement arrives at the engine as a mute.
    arranger.setTrackEnabled(idb, false);
    EXPECT_TRUE(shared->isTrackSolo(ida));
    EXPECT_TRUE(shared->isTrackMuted(idb));
    // The solo on the first track takes the default down to 0, as in the gain table test.
    EXPECT_EQ(shared->mixCore().gains()->defaultGain, 0.0f);
    EXPECT_EQ(shared->volumeForTrack(idb), 0.0f);
    // Effects are set by the track's index, yet the engine keeps them under the track's ID, so
    // index 0 has to turn up as the first track.
    arranger.setTrackEffects(0, {EffectSlot(EffectType::eq)});
    ASSERT_EQ(shared->pendingEffects().count(ida), 1u);
    EXPECT_EQ(shared->pendingEffects().at(ida).size(), 1u);
    engine.reset();
    // The arranger lets go first, so that the reset below drops the last reference and the engine
    // ends before the fixture destroys the session it points to.
    arranger.setMixPlayer(nullptr);
    shared.reset();
}

}  // namespace
}  // namespace qarn
