/*
 * Drives an AudioSession through activation, failure, healing and device changes on a backend
 * stepped by hand. Each activation reports its steps to an observer, and the tests compare that
 * list, the returned state and the last notice with what they expect. Changes of devices are
 * noticed on the event loop, so those tests run the loop until the state follows. The closing
 * tests add a SampleRateAuthority, fed from the render source, to measure a device whose clock
 * runs off its nominal rate.
 */
#include "audio/devices/AudioSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "audio/devices/SampleRateAuthority.h"
#include "platform/EventLoop.h"
#include "platform/NullAudioBackend.h"
#include "platform/RetireQueue.h"
#include "platform/UserDefaults.h"
#include "support/AllocationProbe.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

// The devices the session lands on when it follows the system or falls back from a missing choice.
constexpr const char* nullOut = "null:Null Output";
constexpr const char* nullIn = "null:Null Input";

AudioBackendDevice sessionDevice(std::string id, int outputs, int inputs, std::uint32_t bufferFrames = 512) {
    AudioBackendDevice d = NullAudioBackend::defaultDevices()[0];
    d.id = id;
    // The name is the part behind the colon, so "null:USB" is called "USB". Without a colon, find
    // returns npos, adding 1 wraps to 0, and the whole id is used.
    d.name = id.substr(id.find(':') + 1);
    d.outputChannels = outputs;
    d.inputChannels = inputs;
    d.bufferFrames = bufferFrames;
    return d;
}

// Each test gets its own session, with observers attached before the first activation, so steps
// and changes miss nothing.
struct SessionFixture : ::testing::Test {
    testing::TempDir home{true};
    EventLoop loop;
    RetireQueue retire{loop};
    std::shared_ptr<NullAudioBackend> backend = std::make_shared<NullAudioBackend>(NullAudioBackend::Mode::stepped);
    std::unique_ptr<AudioSession> session = std::make_unique<AudioSession>(backend, loop, retire, 0.005);
    std::vector<ActivationStep> steps;
    std::vector<SessionChangeKind> changes;
    Subscription changeWatch = session->sessionDidChange.subscribe(
        [this](SessionChangeKind k) { changes.push_back(k); });

    SessionFixture() {
        session->activationObserver = [this](const ActivationStep& step) { steps.push_back(step); };
    }
    // The session is declared before steps and changes, so those vectors would otherwise be
    // destroyed first. Ending it here means that a callback fired while it shuts down still finds
    // them alive.
    ~SessionFixture() override { session.reset(); }

    AudioSessionState activate(AudioDeviceSelection selection, std::optional<double> rate = std::nullopt,
                               std::optional<std::uint32_t> buffer = std::nullopt, bool startNow = true) {
        // Leaves only this activation's steps for the test to compare. The list of changes is not
        // cleared here and keeps growing across calls.
        steps.clear();
        return session->activate(std::move(selection), rate, buffer, startNow);
    }
};

TEST(BufferPreferencePolicy, Resolve) {
    struct Case {
        std::optional<std::uint32_t> preference;
        std::optional<std::uint32_t> inherited;
        std::uint32_t expected;
    };
    // An explicit preference is passed on untouched, even 0. Without one, the inherited size is
    // used but raised to at least 256: 128 becomes 256, while 257 stays. With neither, the result
    // is 256.
    const Case cases[] = {
        {std::nullopt, 128, 256}, {std::nullopt, 512, 512},          {64, 512, 64},     {std::nullopt, 256, 256},
        {std::nullopt, 257, 257}, {std::nullopt, std::nullopt, 256}, {8192, 128, 8192}, {0, 512, 0},
    };
    // In the failure text a missing value prints as 4294967295, because -1 is converted to an
    // unsigned 32-bit number.
    for (const auto& c : cases)
        EXPECT_EQ(BufferPreferencePolicy::resolve(c.preference, c.inherited), c.expected)
            << c.preference.value_or(-1) << " " << c.inherited.value_or(-1);
}

TEST(SessionHealPolicy, ShouldHeal) {
    // Healing needs both flags and a known stall that has reached the limit: 500 against 500
    // heals, 499 does not. An unknown stall time never heals.
    EXPECT_TRUE(SessionHealPolicy::shouldHeal(true, true, 1000, 500));
    EXPECT_TRUE(SessionHealPolicy::shouldHeal(true, true, 500, 500));
    EXPECT_FALSE(SessionHealPolicy::shouldHeal(true, true, 499, 500));
    EXPECT_FALSE(SessionHealPolicy::shouldHeal(true, true, std::nullopt, 500));
    EXPECT_FALSE(SessionHealPolicy::shouldHeal(true, false, 1000, 500));
    EXPECT_FALSE(SessionHealPolicy::shouldHeal(false, true, 1000, 500));
}

TEST_F(SessionFixture, BufferSizesFollowThePreferencePolicy) {
    struct Case {
        std::uint32_t deviceFrames;
        std::optional<std::uint32_t> preference;
        std::uint32_t expected;
    };
    const Case cases[] = {{128, std::nullopt, 256}, {512, std::nullopt, 512}, {512, 64, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deviceFrames);
        // The id holds both the frame count and the preference, because two rows share 512 frames
        // and must not share a device.
        std::string id = "null:Card" + std::to_string(c.deviceFrames) + "-" + std::to_string(c.preference.value_or(0));
        backend->addDevice(sessionDevice(id, 2, 0, c.deviceFrames));
        auto state = activate({id, id}, std::nullopt, c.preference);
        // The comparison also fixes the order: the old unit is torn down, the buffer size applied,
        // and only then is the stream started. Output and input are the same device, so no pairing
        // step appears.
        EXPECT_EQ(steps, (std::vector<ActivationStep>{ActivationStep::teardownCompleted(),
                                                      ActivationStep::bufferApplied(c.expected),
                                                      ActivationStep::ioStarted(true)}));
        EXPECT_EQ(state.bufferFrames, c.expected);
        EXPECT_TRUE(state.running);
        EXPECT_EQ(state.activeOutputUID, id);
        EXPECT_EQ(state.sampleRate, 48000);
        EXPECT_FALSE(state.sampleRateIsAuthoritative) << "the null device's clock may run off its rate";
        EXPECT_EQ(session->bufferPreference(), c.preference);
        EXPECT_EQ(session->lastNotice.get(), std::nullopt);
    }
    EXPECT_EQ(changes.back(), SessionChangeKind::configurationRestarted);
}

TEST_F(SessionFixture, DifferentDevicesArePairedAndEachActivationBuildsAFreshPairing) {
    // Two different devices need an aggregate, built after the teardown and before the buffer size
    // is applied to it.
    auto state = activate({nullOut, nullIn});
    EXPECT_EQ(steps,
              (std::vector<ActivationStep>{ActivationStep::teardownCompleted(), ActivationStep::aggregateRebuilt(),
                                           ActivationStep::bufferApplied(512), ActivationStep::ioStarted(true)}));
    EXPECT_TRUE(state.isAggregate);
    EXPECT_EQ(state.activeOutputUID, nullOut);
    EXPECT_EQ(state.activeInputUID, nullIn);
    EXPECT_EQ(state.inputChannels, (std::vector<AudioChannelInfo>{{0, "Input 1"}, {1, "Input 2"}}));
    EXPECT_EQ(state.outputChannels, (std::vector<AudioChannelInfo>{{0, "Output 1"}, {1, "Output 2"}}));
    // 512 frames at 48 frames per millisecond, about 10.667 ms.
    EXPECT_NEAR(state.inputLatencyMs(), 512 / 48.0, 1e-9);
    ASSERT_TRUE(session->aggregate());
    // Copied as a string, because the next activation replaces the aggregate it comes from.
    std::string first = session->aggregate()->uid;
    // rfind starting at position 0 can only match at the front, so this tests for the prefix.
    EXPECT_EQ(first.rfind(AudioAggregateBuilder::uidPrefix, 0), 0u);
    activate({nullOut, nullIn});
    ASSERT_TRUE(session->aggregate());
    // Even the same pair of devices gets a new UID, so an aggregate is never carried over from one
    // activation to the next.
    EXPECT_NE(session->aggregate()->uid, first);

    // One device carrying both directions needs no pairing; input only where it has inputs.
    backend->addDevice(sessionDevice("null:Duplex", 2, 1));
    state = activate({"null:Duplex", "null:Duplex"});
    EXPECT_FALSE(state.isAggregate);
    EXPECT_FALSE(session->aggregate());
    EXPECT_EQ(session->io().format()->inputChannels, 1);
    EXPECT_EQ(state.inputChannels.size(), 1u);
    backend->addDevice(sessionDevice("null:OutOnly", 2, 0));
    activate({"null:OutOnly", "null:OutOnly"});
    // Naming a device as input is not enough; without input channels the unit opens for output
    // only.
    EXPECT_EQ(session->io().format()->inputChannels, 0);
}

// One session goes through all the failures in turn, so each part also shows that the session
// recovered from the one before. A failure switched on must be switched off again before the next
// part.
TEST_F(SessionFixture, FailuresAreNoticesAndState) {
    // A refused pairing falls back to the output device alone.
    session->aggregateCreator = [](const Json&) { return std::pair<std::int32_t, std::uint32_t>{-10, 0}; };
    auto state = activate({nullOut, nullIn});
    EXPECT_EQ(session->lastNotice.get(), "聚合设备创建失败，已降级单设备模式：聚合设备创建失败 (OSStatus -10)");
    EXPECT_FALSE(state.isAggregate);
    EXPECT_TRUE(state.running);
    session->aggregateCreator = nullptr;

    // A rate the device refuses is noted and the activation goes on at the device's own rate.
    struct RateCase {
        double asked;
        bool refuse;
        std::optional<std::string> notice;
        double running;
    };
    // The rows build on each other and must keep their order. 96000 is refused by the switch and
    // 22050 by the device itself, so both stay at 48000. 44100 is accepted, and the last row finds
    // it still in force because a rate of 0 writes nothing. The space at the front belongs to the
    // notice.
    const RateCase rates[] = {
        {96000, true, " 采样率 96000Hz 写入失败（设备当前 48000Hz）", 48000},
        {22050, false, " 采样率 22050Hz 写入失败（设备当前 48000Hz）", 48000},
        {44100, false, std::nullopt, 44100},
        {0, false, std::nullopt, 44100},  // not asked: the device keeps what was written
    };
    for (const auto& c : rates) {
        SCOPED_TRACE(c.asked);
        backend->setFailure(NullAudioBackend::Failure::rate, c.refuse);
        state = activate({nullOut, std::nullopt}, c.asked);
        EXPECT_EQ(session->lastNotice.get(), c.notice);
        EXPECT_TRUE(state.running);
        EXPECT_EQ(state.sampleRate, c.running);
    }
    backend->setFailure(NullAudioBackend::Failure::rate, false);
    // A device that no longer takes the rate written before runs at its own, without a notice.
    AudioBackendDevice only48 = NullAudioBackend::defaultDevices()[0];
    // It keeps the default output's id, so the next activation meets the same device with 44100 no
    // longer on offer.
    only48.supportedRates = {48000};
    backend->addDevice(only48);
    EXPECT_EQ(activate({nullOut, std::nullopt}).sampleRate, 48000);
    EXPECT_EQ(session->lastNotice.get(), std::nullopt);

    // A stream that cannot open: no unit, not running, and no restart reported.
    changes.clear();
    backend->setFailure(NullAudioBackend::Failure::open, true);
    state = activate({nullOut, std::nullopt});
    EXPECT_EQ(session->lastNotice.get(), "IO 单元创建失败：CurrentDevice 绑定失败 (device refused to open)");
    EXPECT_FALSE(state.running);
    EXPECT_FALSE(session->io().hasInstance());
    // No unit came into being, so listeners have nothing new to attach to and must not be told of
    // a restart.
    EXPECT_TRUE(changes.empty());
    backend->setFailure(NullAudioBackend::Failure::open, false);

    // A start that fails still reports the restart.
    backend->setFailure(NullAudioBackend::Failure::start, true);
    state = activate({nullOut, std::nullopt});
    // A failed start is still reported as a step, with false, after the unit has been built.
    EXPECT_EQ(steps.back(), ActivationStep::ioStarted(false));
    EXPECT_FALSE(state.running);
    EXPECT_EQ(changes.back(), SessionChangeKind::configurationRestarted);
    backend->setFailure(NullAudioBackend::Failure::start, false);

    // No output device at all: the unit in place is left alone.
    activate({nullOut, std::nullopt});
    // Makes sure a unit exists before the devices disappear; otherwise the later check that it is
    // left alone would prove nothing.
    ASSERT_TRUE(session->io().hasInstance());
    backend->setFailure(NullAudioBackend::Failure::noDevices, true);
    state = activate({nullOut, std::nullopt});
    EXPECT_EQ(session->lastNotice.get(), "输出设备不可用（无音频输出设备？）");
    EXPECT_FALSE(state.running);
    // Not even the teardown ran: the activation gives up before touching the current unit.
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(session->io().hasInstance());
    backend->setFailure(NullAudioBackend::Failure::noDevices, false);

    // Not started on request: the next ensureActive starts it with the stored choice.
    state = activate({nullOut, std::nullopt}, std::nullopt, 1024, false);
    EXPECT_EQ(steps.back(), ActivationStep::ioStarted(false));
    EXPECT_FALSE(state.running);
    // No device or buffer size is passed, so the 1024 frames checked below can only come from the
    // stored choice.
    state = session->ensureActive(true);
    EXPECT_TRUE(state.running);
    EXPECT_EQ(state.bufferFrames, 1024u);
    // Calling it again while the stream runs returns an equal state.
    EXPECT_EQ(session->ensureActive(true), state);
}

TEST_F(SessionFixture, AStaleChosenDeviceFallsBackToTheDefaultsAndKeepsTheChoice) {
    // Both UIDs are unknown to the backend, so output and input must each fall back on their own.
    auto state = activate({"alsa:Edited Away", "alsa:Also Gone"});
    EXPECT_TRUE(state.running) << "never a failure to start";
    EXPECT_EQ(state.activeOutputUID, nullOut);
    EXPECT_EQ(state.activeInputUID, nullIn);
    // Healed means that the session runs on something other than the stored choice. The choice is
    // kept so that the device can be taken back later, and the fallback raises no notice.
    EXPECT_TRUE(session->isHealed());
    EXPECT_EQ(session->currentSelection().outputUID, "alsa:Edited Away");
    EXPECT_EQ(session->lastNotice.get(), std::nullopt);
}

TEST_F(SessionFixture, AVanishedOutputHealsToTheDefaultAndReturnsWhenItComesBack) {
    backend->addDevice(sessionDevice("null:USB", 2, 0));
    auto state = activate({"null:USB", std::nullopt});
    ASSERT_EQ(state.activeOutputUID, "null:USB");
    backend->removeDevice("null:USB");
    // The session reacts on the loop, not inside removeDevice. The condition waits for the flag
    // and the new device together, so a state halfway through cannot end the wait.
    ASSERT_TRUE(loop.runUntil(
        [&] {
            return session->isHealed() && session->state.get().activeOutputUID == std::optional<std::string>(nullOut);
        },
        testing::kPatience));
    EXPECT_TRUE(session->state.get().running);
    EXPECT_EQ(session->currentSelection().outputUID, "null:USB");
    EXPECT_TRUE(session->isHealed());

    // The return needs no call to the session: the stored choice matches a listed device again,
    // and that ends the healed state.
    backend->addDevice(sessionDevice("null:USB", 2, 0));
    ASSERT_TRUE(
        loop.runUntil([&] { return session->state.get().activeOutputUID == std::optional<std::string>("null:USB"); },
                      testing::kPatience));
    EXPECT_TRUE(session->state.get().running);
    EXPECT_FALSE(session->isHealed());
    EXPECT_FALSE(backend->step(512).empty()) << "the stream on the returned device runs";
}

TEST_F(SessionFixture, AStallHealsOnTheDefaultsOnlyWhilePlayingAndKeepsTheChoice) {
    backend->addDevice(sessionDevice("null:USB", 2, 0));
    activate({"null:USB", std::nullopt});
    std::vector<std::optional<std::string>> notices;
    // Subscribed after the activation, so that only notices from the healing attempts are
    // collected.
    auto watch = session->lastNotice.subscribe([&](const auto& notice) { notices.push_back(notice); });

    steps.clear();
    // Three refusals: no stall time known, nothing playing, and the stream stopped. None of them
    // may re-activate or publish a notice, as the empty lists show.
    EXPECT_FALSE(session->healStalledPlayback(true, std::nullopt, 500));
    EXPECT_FALSE(session->healStalledPlayback(false, 1000, 500));
    session->stop();
    EXPECT_FALSE(session->healStalledPlayback(true, 1000, 500)) << "not running";
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(notices.empty());

    session->start();
    ASSERT_TRUE(session->state.get().running);
    // The USB device is still present here. A stall moves the stream to the default all the same,
    // since being listed does not prove that its callbacks run.
    EXPECT_TRUE(session->healStalledPlayback(true, 1000, 500));
    ASSERT_GE(notices.size(), 2u);
    // The notice is published first and then cleared by the activation that follows, so reading
    // lastNotice afterwards would find nothing. Only a subscriber sees both values in this order.
    EXPECT_EQ(notices[0], "输出回调停滞 1000ms，已自愈重激活（走当前默认设备）");
    EXPECT_EQ(notices[1], std::nullopt);
    EXPECT_EQ(session->state.get().activeOutputUID, nullOut);
    EXPECT_TRUE(session->state.get().running);
    EXPECT_EQ(session->currentSelection().outputUID, "null:USB");

    // The next device change brings the stored choice back.
    backend->addDevice(sessionDevice("null:Other", 2, 0));
    // The added device is neither the chosen one nor the default. Its arrival merely makes the
    // session look at the devices again, and then the stored choice is present and wins.
    ASSERT_TRUE(
        loop.runUntil([&] { return session->state.get().activeOutputUID == std::optional<std::string>("null:USB"); },
                      testing::kPatience));
}

TEST_F(SessionFixture, DeviceChangesAreReportedWithoutRestartingTheUnit) {
    // Neither direction is named, so the session picks the current default at this moment.
    activate({std::nullopt, std::nullopt});
    steps.clear();
    changes.clear();
    backend->addDevice(sessionDevice("null:Second", 2, 0));
    ASSERT_TRUE(loop.runUntil([&] { return !changes.empty(); }, testing::kPatience));
    // Comparing the whole list also shows that no second kind of change, such as a restart, came
    // along with it.
    EXPECT_EQ(changes, std::vector<SessionChangeKind>{SessionChangeKind::deviceList});
    changes.clear();
    // Changing the default must be reported as its own kind. The running stream stays on the
    // device it was opened with, even though the selection follows the system.
    backend->setDefaultOutputDevice(std::string("null:Second"));
    ASSERT_TRUE(loop.runUntil([&] { return !changes.empty(); }, testing::kPatience));
    EXPECT_EQ(changes, std::vector<SessionChangeKind>{SessionChangeKind::defaultDevice});
    EXPECT_TRUE(steps.empty()) << "a device change never re-activates by itself";
    EXPECT_TRUE(session->state.get().running);
    EXPECT_EQ(session->state.get().activeOutputUID, nullOut) << "the state names the device the stream runs on";
}

TEST_F(SessionFixture, RenderSourceAndInputConsumersRunThroughTheSession) {
    std::atomic<int> inputs{0};
    auto token = session->addInputConsumer([&](const float* const*, int, std::uint32_t, std::uint64_t) { ++inputs; });
    session->setRenderSource([](float* const* planes, int channels, std::uint32_t frames, std::uint64_t) {
        // 0.25 is exact in binary, so the output can be compared for equality.
        for (int c = 0; c < channels; ++c) std::fill_n(planes[c], frames, 0.25f);
        return std::int32_t{0};
    });
    activate({nullOut, nullIn});
    auto output = backend->step(512);
    EXPECT_EQ(output[0], std::vector<float>(512, 0.25f));
    EXPECT_EQ(inputs.load(), 1);
    session->removeInputConsumer(token);
    session->setRenderSource({});
    // Source and consumer are taken away while the stream runs: the next block must be silent and
    // the input count must stay at 1.
    output = backend->step(512);
    EXPECT_EQ(output[1], std::vector<float>(512, 0.0f));
    EXPECT_EQ(inputs.load(), 1);
}

// The engine's side of the measurement, as the render loop drives it: every block feeds the probe,
// and a finished window is applied on the main thread.
struct MeasuredRun : SessionFixture {
    // Members of the base class are constructed first, so the temporary directory already exists
    // when its path is used here.
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(home.path());
    std::unique_ptr<SampleRateAuthority> authority;

    // Call after an activation, because the starting rate and the device key are read from the
    // session's state. The authority must exist before the render source is set, as the source
    // uses it in each block.
    void install() {
        auto state = session->state.get();
        // The clock is the backend's own host time, turned from nanoseconds into seconds. Seconds
        // of playback therefore pass as fast as blocks can be stepped, and the result does not
        // depend on the speed of the machine.
        authority = std::make_unique<SampleRateAuthority>(state.sampleRate, SampleRateAuthority::combinationKey(state),
                                                          defaults, [this] { return backend->nextHostTime() / 1e9; });
        session->setRenderSource([this](float* const*, int, std::uint32_t frames, std::uint64_t hostTime) {
            authority->accumulate(frames, hostTime);
            return std::int32_t{0};
        });
    }

    // The engine's rate hand-off after an activation.
    void reported() {
        auto state = session->state.get();
        // The device key comes first, then the probe is cleared, so that frames counted on the
        // previous stream cannot enter the new measurement; the rate follows last. A rate the
        // state does not call authoritative goes through applyReported, which may answer with a
        // measured rate remembered for this key.
        authority->setDeviceCombination(SampleRateAuthority::combinationKey(state));
        authority->resetProbe();
        if (state.sampleRateIsAuthoritative) authority->adoptAuthoritative(state.sampleRate);
        else authority->applyReported(state.sampleRate);
    }

    // Turns time into whole blocks: 3.5 s at 48000 Hz are 168000 frames, or 328 blocks of 512 with
    // the rest dropped. The rate is the one the session reports, not the skewed one.
    void play(double seconds) {
        auto rate = session->state.get().sampleRate;
        auto blocks = static_cast<int>(seconds * rate / 512);
        for (int i = 0; i < blocks; ++i) {
            backend->step(512);
            // Polled after each block: the render source only gathers frames, and a finished
            // measurement is applied here, outside the callback.
            if (auto pending = authority->takePendingMeasurement()) authority->applyMeasured(*pending);
        }
    }
};

TEST_F(MeasuredRun, ASkewedDeviceMeasuresItsTrueRateEndToEnd) {
    // The clock delivers 0.99375 of the nominal rate, so a device reporting 48000 Hz really runs
    // at 47700.
    backend->setClockSkew(0.99375);
    activate({nullOut, std::nullopt});
    install();
    reported();
    std::vector<double> corrected;
    // Attached after the reported rate was handed over, so the list holds only corrections that
    // come from measuring.
    authority->onCorrection = [&](double rate) { corrected.push_back(rate); };
    backend->step(512);  // the stream's first block warms its thread
    {
        // The block limits the probe to the playback itself, before the checks that read the
        // stored value.
        testing::AllocationProbe probe;
        play(3.5);
        EXPECT_EQ(probe.renderThreadCounts(), testing::RenderThreadCounts{}) << "the render path with the probe";
    }
    // Exactly one correction: once the rate is settled, later blocks must not trigger another.
    ASSERT_EQ(corrected.size(), 1u);
    EXPECT_NEAR(corrected[0], 47700, 1);
    EXPECT_NEAR(authority->effective(), 47700, 1);
    // The measured rate must also have reached the defaults, since a later start has nothing else
    // to learn it from.
    EXPECT_NEAR(defaults->get(authority->rememberedKey())->get<double>(), 47700, 1);

    // The next start on the same devices at the same reported rate begins with the measured rate.
    auto next = std::make_unique<SampleRateAuthority>(48000, authority->deviceComboKey(), defaults);
    // A new authority with the same key and defaults, which has not seen a single block, answers a
    // reported 48000 with the remembered rate.
    EXPECT_NEAR(next->applyReported(48000), 47700, 1);
}

TEST_F(MeasuredRun, SwitchingTheDeviceRatePlaysAtTheNewRateAtOnce) {
    backend->setClockSkew(0.99375);
    activate({nullOut, std::nullopt});
    install();
    reported();
    play(3.5);
    // The test only means something if a measured rate is already in force at 48000, hence the
    // ASSERT.
    ASSERT_NEAR(authority->effective(), 47700, 1);

    // The user switches the device to 44.1 kHz; its clock now runs true.
    backend->setClockSkew(1);
    auto state = activate({nullOut, std::nullopt}, 44100);
    // The switch must have been accepted; otherwise the checks below would compare against the
    // wrong rate.
    ASSERT_EQ(state.sampleRate, 44100);
    // What was measured at 48000 must not be applied to 44100, although the devices are the same.
    reported();
    EXPECT_EQ(authority->effective(), 44100) << "not 47,700: about 147 cents sharp";
    std::vector<double> corrected;
    authority->onCorrection = [&](double rate) { corrected.push_back(rate); };
    play(3.5);
    // 3.5 s at 44100 Hz are 301 whole blocks. With a true clock the measurement agrees with the
    // reported rate, so no correction is sent and the rate stays exactly 44100.
    EXPECT_TRUE(corrected.empty());
    EXPECT_EQ(authority->effective(), 44100);
}

}  // namespace
}  // namespace qarn
