/*
 * Drives mixdown automation block by block and checks what arrives at the mixer's gains, the
 * sources' pans, the effect chains and the master gain. A test fills the fixture's members,
 * start() turns them into a running control, and runBlock(start, end) must have applied the
 * block's values by the time it returns, since the checks follow directly. finish() ends the
 * thread, and the control's destructor also has to cope without it. The last test covers the
 * conversion from samples to ticks on which the expected values rest.
 */
#include "audio/mix/MixdownControlThread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "audio/mix/EffectTestSupport.h"
#include "audio/mix/MixTestSources.h"
#include "audio/sources/AudioClipBackend.h"
#include "model/mixer/AutomationSampler.h"
#include "platform/MainLoop.h"

namespace qarn {
namespace {

using testing::builtinSlot;
using testing::CallLog;
using I = AutomationPoint::Interpolation;

// Records each pan it is given and the thread that gave it.
class PanWatchingSource : public testing::QuietSource {
public:
    // Each call adds one entry to both vectors, so equal indices belong to the same call. The lock
    // is needed because the control thread writes here while the test's thread reads.
    void setPan(float pan) override {
        std::lock_guard guard(lock);
        pans.push_back(pan);
        threads.push_back(Thread::currentName());
    }
    std::mutex lock;
    std::vector<float> pans;
    std::vector<std::string> threads;
};

AutomationLane controlLane(AutomationTarget target, std::vector<AutomationPoint> points) {
    AutomationLane lane;
    lane.target = std::move(target);
    lane.points = std::move(points);
    return lane;
}

// With one point the level is the same at every tick, so expected values do not depend on where a
// block starts.
AutomationLane heldLane(AutomationTarget target, float value) {
    return controlLane(std::move(target), {{0, value, I::linear}});
}

// Decibels to amplitude: -6 gives about 0.501. -120 gives 0.000001 and not 0, so the tests for
// silence compare with a literal 0.
float linearOf(float level) { return std::pow(10.0f, level / 20.0f); }

class MixdownControlThreadTest : public ::testing::Test {
protected:
    // The call log is one object shared by all tests, so it is cleared on both sides of each test
    // to keep counts apart.
    void SetUp() override {
        CallLog::shared().clear();
        // At 48000 Hz, 20 ms is 960 samples, so a block of 4096 spans a little over four marks.
        request.sampleRate = 48000;
        request.blockSize = 4096;
    }
    void TearDown() override { CallLog::shared().clear(); }

    // Processors are built here, on the test's thread, which never processes a chain.
    std::unique_ptr<MixdownControlThread> start() {
        // The control gets its own copy of the request. Changing the fixture's request afterwards
        // takes effect only at the next start().
        auto shared = std::make_shared<const MixdownRequest>(request);
        // The fixture keeps a share of the processors so that a test can look up the same chains
        // the control drives.
        effects = std::make_shared<MixdownRenderer::PreparedEffects>(
            MixdownRenderer::makeProcessors(*shared, hosts, testing::watchedEngine()));
        MixdownControlThread::Setup setup;
        setup.request = shared;
        setup.effects = effects;
        setup.baseGains = baseGains;
        setup.busPans = busPans;
        // The mixer and the master gain are passed by address, so the fixture must outlive the
        // control. Tests hold the control in a local variable, which is destroyed first.
        setup.mixer = &mixer;
        setup.backendsByTrack = backends;
        setup.clipBackendsByTrack = clips;
        setup.masterVolumeLane = masterLane;
        setup.masterGain = &masterGain;
        return std::make_unique<MixdownControlThread>(std::move(setup));
    }

    // Before any gains are published this returns NaN, which equals nothing, so a comparison fails
    // instead of dereferencing null. A key that is absent makes at() throw.
    float gainOf(const std::string& key) const {
        const auto state = mixer.gains();
        return state ? state->gains.at(key) : std::numeric_limits<float>::quiet_NaN();
    }

    MixdownRequest request;
    std::shared_ptr<MixdownRenderer::PreparedEffects> effects;
    std::map<std::string, float, std::less<>> baseGains;
    std::map<std::string, MixCore::BusPan, std::less<>> busPans;
    // Must stay above the mixer, whose initialiser uses it: members are built in declaration
    // order.
    RetireQueue retire{MainLoop::shared()};
    MixCore mixer{4096, retire};
    std::map<std::string, std::shared_ptr<SamplerBackend>> backends;
    std::map<std::string, std::shared_ptr<AudioClipBackend>> clips;
    std::optional<std::vector<AutomationPoint>> masterLane;
    GainControl masterGain;
    std::shared_ptr<testing::FakeHosts> hosts = std::make_shared<testing::FakeHosts>();
};

TEST_F(MixdownControlThreadTest, EffectLanesApplyAtEveryTwentyMillisecondMark) {
    const EffectSlot gain = builtinSlot(EffectType::gain);
    const EffectSlot limiter = builtinSlot(EffectType::limiter);
    request.trackEffects = {{"T", {gain}}};
    request.masterEffects = {limiter};
    // 960 ticks (one second at the default 120 BPM) from 0 to 1.
    request.automation = {
        {"T",
         {controlLane(AutomationTarget::effectParam(gain.id, "gain_db"), {{0, 0, I::linear}, {960, 1, I::linear}}),
          controlLane(AutomationTarget::effectMix(gain.id), {}),  // no points: skipped
          heldLane(AutomationTarget::effectMix(gain.id), 0.4f)}},
        {"__master__", {heldLane(AutomationTarget::effectParam(limiter.id, "ceiling"), 0.5f)}},
    };
    auto control = start();
    zfx_chain* track = effects->trackProcessors.at("T")->chain();
    zfx_chain* master = effects->master->chain();
    // Drops whatever was logged during set-up, so the counts below cover runBlock alone.
    CallLog::shared().clear();

    // Both chains write to the same log, so pushes are told apart by chain.
    const auto pushesTo = [](zfx_chain* chain) {
        std::vector<float> values;
        for (const auto& call : CallLog::shared().calls("pushParam"))
            if (call.chain == chain) values.push_back(call.value);
        return values;
    };
    // The lane's 0 to 1 stands for -60 to 24 dB. Tick 96 is a tenth of the ramp: -60 + 8.4 =
    // -51.6.
    const auto valueAt = [](double tick) { return static_cast<float>(-60 + tick / 960 * 84); };

    // Marks 0, 960, 1920, 2880 and 3840 are ticks 0, 19, 38, 58 and 77 (a tick is 50 samples).
    control->runBlock(0, 4096);
    const std::vector<double> firstTicks = {0, 19, 38, 58, 77};
    auto pushed = pushesTo(track);
    ASSERT_EQ(pushed.size(), firstTicks.size());
    for (std::size_t i = 0; i < pushed.size(); ++i) EXPECT_NEAR(pushed[i], valueAt(firstTicks[i]), 1e-4);
    // The value never changes, yet it is pushed at all five marks.
    EXPECT_EQ(pushesTo(master), std::vector<float>(5, -6.0f));  // -12 ... 0 at 0.5
    // Five and not ten: the lane without points adds no calls.
    EXPECT_EQ(CallLog::shared().calls("setMix").size(), 5u);

    // The second block starts at mark 4800 (tick 96).
    CallLog::shared().clear();
    control->runBlock(4096, 8192);
    pushed = pushesTo(track);
    // Marks lie on a grid counted from sample 0, not from the block's start: 4800, 5760, 6720 and
    // 7680 fall before 8192.
    ASSERT_EQ(pushed.size(), 4u);
    EXPECT_NEAR(pushed[0], valueAt(96), 1e-4);
    for (const auto& call : CallLog::shared().calls("setMix")) {
        EXPECT_EQ(call.chain, track);
        EXPECT_FLOAT_EQ(call.value, 0.4f);  // a single point holds on every block
    }
    control->finish();
}

TEST_F(MixdownControlThreadTest, VolumeAutomationFollowsEachTrackKindsAudibility) {
    request.respectSolo = true;
    AudioTrackItem soloAudio("solo audio");
    soloAudio.isSolo = true;
    AudioTrackItem otherAudio("other audio");
    Track soloVocal = Track::vocalSynth("solo vocal");
    soloVocal.isSolo = true;
    request.audioTracks = {soloAudio, otherAudio};
    request.vocalSynthTracks = {soloVocal};
    // Soloed and explicitly not muted, so its gain of 0 below can only come from the -120 level.
    request.trackSolos = {{"solo midi", true}};
    request.trackMutes = {{"muted", true}, {"solo midi", false}};
    const auto vol = AutomationTarget::volume();
    const std::string audioID = soloAudio.id.string();
    const std::string otherID = otherAudio.id.string();
    const std::string vocalID = soloVocal.id.string();
    request.automation = {
        {audioID, {heldLane(vol, -6)}},       {otherID, {heldLane(vol, -6)}},     {vocalID, {heldLane(vol, 0)}},
        {"solo midi", {heldLane(vol, -120)}}, {"plain midi", {heldLane(vol, 3)}}, {"muted", {heldLane(vol, 0)}},
    };
    // The audio track's 0.9 must give way to its lane, while "unnamed" has no lane and keeps 0.5.
    baseGains = {{"unnamed", 0.5f}, {audioID, 0.9f}};
    busPans = {{"bus", MixCore::BusPan{0.25f, 0.75f}}};
    auto control = start();

    // The second pass shows that set-up gains and bus pans survive a further block.
    for (std::uint64_t block = 0; block < 2; ++block) {
        SCOPED_TRACE(block);
        control->runBlock(block * 4096, (block + 1) * 4096);
        const auto state = mixer.gains();
        ASSERT_TRUE(state);
        EXPECT_FLOAT_EQ(state->gains.at(audioID), linearOf(-6));  // soloed audio track: audible
        EXPECT_FLOAT_EQ(state->gains.at(vocalID), 1.0f);          // soloed vocal track: audible
        EXPECT_EQ(state->gains.at(otherID), 0.0f);                // not soloed while a solo is on
        EXPECT_EQ(state->gains.at("plain midi"), 0.0f);
        EXPECT_EQ(state->gains.at("solo midi"), 0.0f);  // -120 dB is silence
        EXPECT_EQ(state->gains.at("muted"), 0.0f);
        EXPECT_EQ(state->gains.at("unnamed"), 0.5f);  // set-up gains stay
        EXPECT_EQ(state->defaultGain, 1.0f);
        EXPECT_EQ(state->busPans.at("bus"), (MixCore::BusPan{0.25f, 0.75f}));
    }
    control->finish();

    // Without solo the same lanes sound, a mute still holds.
    request.respectSolo = false;
    // "muted" was also silent for want of a solo in the first run. Here the mute is the only
    // reason left.
    control = start();
    control->runBlock(0, 4096);
    EXPECT_FLOAT_EQ(gainOf(otherID), linearOf(-6));
    EXPECT_FLOAT_EQ(gainOf("plain midi"), linearOf(3));
    EXPECT_EQ(gainOf("muted"), 0.0f);
}

// Each block's gains and pans are those of its own first sample, whether the blocks follow each
// other (the thread works the next one out while a block renders) or the loop jumps.
TEST_F(MixdownControlThreadTest, EveryBlockTakesTheValuesAtItsOwnStart) {
    // 48000 ticks are 50 seconds, or 2400000 samples, so every start below lies inside the ramp
    // and has its own level.
    const std::vector<AutomationPoint> ramp{{0, 0, I::linear}, {48000, -40, I::linear}};
    const std::vector<AutomationPoint> sweep{{0, 0, I::linear}, {48000, 1, I::linear}};  // left to right
    request.automation = {
        {"t", {controlLane(AutomationTarget::volume(), ramp), controlLane(AutomationTarget::pan(), sweep)}}};
    auto source = std::make_shared<PanWatchingSource>();
    backends = {{"t", source}};
    auto control = start();
    // After 12288 the next block in line would be 16384. The jump to 409600 (tick 8192, about -6.8
    // dB) makes any value worked out ahead unusable, and the later jumps go backwards.
    const std::uint64_t starts[] = {0, 4096, 8192, 12288, 409600, 4096, 8192, 0};
    for (std::size_t block = 0; block < std::size(starts); ++block) {
        SCOPED_TRACE(block);
        const std::uint64_t start = starts[block];
        control->runBlock(start, start + 4096);
        // The expected values use the same conversion and sampler as the renderer, so this checks
        // which sample is taken, not the arithmetic. 4096 is tick 82, while the block's end would
        // be tick 164.
        const std::uint32_t tick = *MixdownRenderer::tickAtSample(start, request.sampleRate, request.tempoSlots);
        EXPECT_FLOAT_EQ(gainOf("t"), linearOf(*AutomationSampler::sample(ramp, tick, true)));
        std::lock_guard guard(source->lock);
        // One pan per block: a pan worked out ahead must not reach the source before its block
        // runs. Stopping here also keeps back() off an empty vector.
        ASSERT_EQ(source->pans.size(), block + 1);
        EXPECT_NEAR(source->pans.back(), *AutomationSampler::sample(sweep, tick, true), 1e-6f);
    }
    control->finish();
}

TEST_F(MixdownControlThreadTest, LayersTakeTheirParentsVolumeAndPan) {
    request.aggregateLayers = {{"P", {"L1", "L2"}}};
    request.manualTrackVolumes = {{"L1", -3}, {"L2", 0}};
    request.manualTrackPans = {{"L1", 10}, {"L2", -100}};
    request.automation = {{"P", {heldLane(AutomationTarget::volume(), -6), heldLane(AutomationTarget::pan(), 0.75f)}}};
    auto layer = std::make_shared<PanWatchingSource>();
    backends = {{"L1", layer}};
    auto control = start();
    control->runBlock(0, 512);
    // Levels add in decibels: -3 of the layer and -6 of the parent.
    EXPECT_FLOAT_EQ(gainOf("L1"), linearOf(-9));
    EXPECT_FLOAT_EQ(gainOf("L2"), linearOf(-6));
    // The parent's lane acts only through its layers, so the parent gets no gain entry.
    EXPECT_EQ(mixer.gains()->gains.count("P"), 0u);
    // Manual pans run from -100 to 100, lanes from 0 to 1. The lane's 0.75 is +50, and the sum +60
    // becomes (60 + 100) / 200 = 0.8.
    EXPECT_EQ(layer->pans, std::vector<float>{0.8f});  // 10 + 50 = +60
}

TEST_F(MixdownControlThreadTest, PansAreClampedAndNormalisedOnTheControlThread) {
    request.automation = {{"wide", {heldLane(AutomationTarget::pan(), 1.25f)}},  // +150
                          {"left", {heldLane(AutomationTarget::pan(), 0.25f)}},  // -50
                          {"clip", {heldLane(AutomationTarget::pan(), 0.0f)}}};
    auto wide = std::make_shared<PanWatchingSource>();
    auto left = std::make_shared<PanWatchingSource>();
    auto clip = std::make_shared<AudioClipBackend>(48000, std::vector<AudioClipBackend::TimelineClip>{});
    backends = {{"wide", wide}, {"left", left}};
    // "wide" has a backend of both kinds, and its one lane must set the pan on both.
    clips = {{"clip", clip},
             {"wide", std::make_shared<AudioClipBackend>(48000, std::vector<AudioClipBackend::TimelineClip>{})}};
    auto control = start();
    const auto before = mixer.gains();
    control->runBlock(0, 4096);
    EXPECT_EQ(wide->pans, std::vector<float>{1.0f});
    EXPECT_EQ(wide->threads, std::vector<std::string>{"mixdown-control"});
    EXPECT_EQ(left->pans, std::vector<float>{0.25f});
    EXPECT_EQ(clip->pan(), 0.0f);
    EXPECT_EQ(clips.at("wide")->pan(), 1.0f);
    // No volume lane: the mixer's gain state is left as it was.
    EXPECT_EQ(mixer.gains(), before);
}

TEST_F(MixdownControlThreadTest, MasterVolumeLaneSetsTheMasterGain) {
    struct Case {
        const char* name;
        float level;
        bool muted;
        float expected;
    };
    const std::vector<Case> cases = {
        {"+12 dB is held at +6", 12, false, linearOf(6)},
        {"-6 dB", -6, false, linearOf(-6)},
        {"-120 dB is silence", -120, false, 0},
        {"a muted master stays at 0", 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        request.masterMuted = c.muted;
        // Starts from the gain that fits the mute. In the muted case the lane's 0 dB would
        // otherwise raise it to 1.
        masterGain.set(c.muted ? 0.0f : 1.0f);
        masterLane = std::vector<AutomationPoint>{{0, c.level, I::linear}};
        // No finish() in this loop: each control is ended by its destructor.
        auto control = start();
        control->runBlock(0, 4096);
        EXPECT_FLOAT_EQ(masterGain.value(), c.expected);
    }
    // Pins the helper to a known number, since the expected values above are computed with it.
    EXPECT_NEAR(linearOf(6), 1.995f, 1e-3);
}

TEST_F(MixdownControlThreadTest, FinishingEndsTheThreadAfterAnyNumberOfBlocks) {
    masterLane = std::vector<AutomationPoint>{{0, -6, I::linear}};
    {
        auto control = start();
        control->finish();  // before any block
        // The lane would set about 0.501, so a gain still at 1 shows that runBlock after finish()
        // applies nothing.
        masterGain.set(1);
        control->runBlock(0, 4096);  // nothing after the end
        EXPECT_EQ(masterGain.value(), 1.0f);
        // A second finish() must return as well, not wait for a thread that has ended.
        control->finish();
    }
    auto control = start();
    control->runBlock(0, 4096);  // an aborted render: one block, then the end
    EXPECT_FLOAT_EQ(masterGain.value(), linearOf(-6));
    control->finish();
    control.reset();  // the destructor after finish does nothing more
}

TEST(MixdownTickTest, SamplePositionsBecomeThirtyTwoBitTicks) {
    const std::vector<TempoSlot> oneTempo = {TempoSlot(0, 120)};
    struct Case {
        std::uint64_t sample;
        double rate;
        std::optional<std::uint32_t> tick;
    };
    // At 120 BPM a tick is sample / rate * 960, rounded to the nearest: 960 / 48000 * 960 = 19.2
    // gives 19. Positions beyond 32 bits of ticks and a rate of 0 give no value, while a NaN rate
    // gives tick 0.
    const std::vector<Case> cases = {
        {0, 48000, 0u},
        {960, 48000, 19u},   // 19.2
        {2880, 48000, 58u},  // 57.6
        {25, 48000, 1u},     // 0.5 rounds away from zero
        {48000, 48000, 960u},
        // 2^32 - 1 ticks at 960 a second, and one second beyond.
        {4294967295ull * 50, 48000, 4294967295u},
        {4294967295ull * 50 + 48000, 48000, std::nullopt},
        {std::numeric_limits<std::uint64_t>::max(), 48000, std::nullopt},
        {4800, 0, std::nullopt},
        {4800, std::numeric_limits<double>::quiet_NaN(), 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        // Compares optionals, so "no tick" and tick 0 count as different results.
        EXPECT_EQ(MixdownRenderer::tickAtSample(c.sample, c.rate, oneTempo), c.tick);
    }
}

}  // namespace
}  // namespace qarn
