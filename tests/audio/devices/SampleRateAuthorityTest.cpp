/*
 * Checks how the real sample rate of a device is worked out from callback times and when it
 * replaces the rate the device reports. Blocks go into accumulate(), finished windows come out of
 * takePendingMeasurement(), and the caller hands them to applyMeasured(), where two agreeing
 * windows are needed for a correction. A correction locks the rate, notifies onCorrection and is
 * stored in UserDefaults under the device combination and reported rate, where applyReported()
 * looks it up later. The tests drive a manual clock for the spacing of windows and pass host times
 * in nanoseconds for the measuring itself.
 */
#include "audio/devices/SampleRateAuthority.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "audio/devices/AudioSessionModels.h"
#include "foundation/AIDebug.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

constexpr const char* combo = "null:Out|null:In";
// The key joins the device combination and the reported rate, so one pair of devices can hold a
// separate measurement for each rate it reports.
const std::string key44 = "td1023.measuredRate.null:Out|null:In|44100";
const std::string key48 = "td1023.measuredRate.null:Out|null:In|48000";

// Member order matters: defaults is built from home.path(), so home must come first. Authorities
// made here write into corrections through a captured this and must not outlive the fixture.
struct AuthorityFixture : ::testing::Test {
    testing::TempDir home{true};
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(home.path());
    testing::ManualClock clock{100};
    std::vector<double> corrections;

    std::unique_ptr<SampleRateAuthority> make(double reported) {
        auto authority = std::make_unique<SampleRateAuthority>(reported, combo, defaults, clock.function());
        authority->onCorrection = [this](double rate) { corrections.push_back(rate); };
        return authority;
    }

    std::optional<double> remembered(const std::string& key) {
        auto value = defaults->get(key);
        // A missing key and a value that is not a number both read as nothing remembered.
        if (!value || !value->is_number()) return std::nullopt;
        return value->get<double>();
    }
};

// Blocks of `block` frames whose host times follow a clock running at `rate`; returns the windows
// the probe finished, in order.
std::vector<double> feedSteady(SampleRateAuthority& authority, double rate, double seconds, std::uint64_t& host,
                               std::uint32_t block = 512) {
    std::vector<double> windows;
    // Whole blocks only: 0.9 s at 48,000 Hz gives 84 blocks of 512, or 0.896 s.
    auto blocks = static_cast<int>(seconds * rate / block);
    double position = 0;
    std::uint64_t start = host;
    for (int i = 0; i < blocks; ++i) {
        // Each time is computed from the start instead of adding a rounded step, so rounding
        // errors do not build up over the run.
        host = start + static_cast<std::uint64_t>(std::llround(position / rate * 1e9));
        authority.accumulate(block, host);
        if (auto pending = authority.takePendingMeasurement()) windows.push_back(*pending);
        position += block;
    }
    // Leaves host where the next block would be due, so a second call continues the same steady
    // stream without a gap.
    host = start + static_cast<std::uint64_t>(std::llround(position / rate * 1e9));
    return windows;
}

TEST_F(AuthorityFixture, SmallDeviationsConfirmButDoNotCorrect) {
    auto authority = make(48000);
    authority->applyMeasured(48031);
    EXPECT_EQ(authority->pendingCandidate(), 48031) << "a first window only becomes the candidate";
    clock.advance(1.0);
    authority->applyMeasured(48040);
    EXPECT_EQ(authority->pendingCandidate(), std::nullopt) << "confirmed";
    // 48,040 against 48,000 is only 1.44 cents, so the confirmed pair leaves the effective rate
    // alone, and nothing is locked or stored.
    EXPECT_NEAR(1200 * std::log2(48040.0 / 48000.0), 1.44, 0.01);
    EXPECT_EQ(authority->effective(), 48000);
    EXPECT_EQ(authority->lockedMeasured(), std::nullopt);
    EXPECT_TRUE(corrections.empty());
    EXPECT_EQ(remembered(authority->rememberedKey()), std::nullopt);
}

TEST_F(AuthorityFixture, TwoAgreeingWindowsCorrectOnceThenCoolDown) {
    // The switch is static and outlives this test, hence the reset at its end.
    AIDebug::enabled = true;
    testing::LogCapture log;
    auto authority = make(48000);
    authority->applyMeasured(47700);
    clock.advance(0.5);
    authority->applyMeasured(47702);
    EXPECT_EQ(authority->effective(), 48000) << "windows closer than 0.8 s do not confirm";
    EXPECT_EQ(authority->pendingCandidate(), 47702) << "the second window became the candidate";
    clock.advance(1.0);
    // 47,700 now meets the candidate 47,702 a full second later, close enough and late enough to
    // confirm. The newer value wins, 10.9 cents below the reported rate.
    authority->applyMeasured(47700);
    EXPECT_EQ(authority->effective(), 47700);
    EXPECT_EQ(authority->lockedMeasured(), 47700);
    EXPECT_EQ(corrections, std::vector<double>{47700});
    EXPECT_EQ(remembered(key48), 47700);
    EXPECT_TRUE(log.contains("偏差=-10.9音分"));
    EXPECT_TRUE(log.contains("[SampleRate] 真值锁定 48000→47700——持久化+通知对齐"));

    // Another correction 3 s later is ignored.
    clock.advance(1.0);
    authority->applyMeasured(47000);
    clock.advance(1.0);
    // This window confirms 47,000, but only 2 s after the correction, inside the cooldown of 10 s,
    // so the effective rate stays at 47,700.
    authority->applyMeasured(47001);
    EXPECT_EQ(authority->effective(), 47700);
    EXPECT_EQ(corrections.size(), 1u);
    EXPECT_TRUE(log.contains("[SampleRate] 矫正冷却中（2s < 10s）——本窗忽略"));
    AIDebug::resetForTesting();
}

TEST_F(AuthorityFixture, DisagreeingWindowReplacesTheCandidate) {
    auto authority = make(48000);
    authority->applyMeasured(47000);
    // One second is enough spacing to confirm, so only the distance between the two values stops a
    // correction here.
    clock.advance(1.0);
    authority->applyMeasured(47300);  // 0.64 % away
    EXPECT_EQ(authority->pendingCandidate(), 47300);
    EXPECT_TRUE(corrections.empty());
}

TEST_F(AuthorityFixture, MeasurementsOutsideTheRangeAreDropped) {
    auto authority = make(48000);
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), 7999.0, 192001.0, std::numeric_limits<double>::infinity()}) {
        // 7999 and 192,001 lie just outside the accepted limits. A rejected value must not even
        // become the candidate, or the next window could confirm it.
        authority->applyMeasured(bad);
        EXPECT_EQ(authority->pendingCandidate(), std::nullopt) << bad;
    }
}

TEST_F(AuthorityFixture, ReportedRatesAgainstRememberedOnes) {
    // Each case stores a value under the 44.1 kHz key before the device reports 44,100. The result
    // is the rate then in effect and whether the stored entry survives.
    struct Case {
        const char* name;
        Json stored;
        double expected;
        bool keyKept;
    };
    const Case cases[] = {
        {"close remembered value", Json(44150.0), 44150, true},
        {"a device reporting 44.1 kHz that runs at 48 kHz", Json(48000.0), 48000, true},
        {"too far off", Json(96000.0), 44100, false},
        {"within a hertz", Json(44100.5), 44100, true},
        {"below the range", Json(5000.0), 44100, false},
        {"above the range", Json(500000.0), 44100, false},
        {"not a number", Json("48000"), 44100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& key = key44;
        defaults->set(key, c.stored);
        auto authority = make(44100);
        EXPECT_EQ(authority->applyReported(44100), c.expected);
        EXPECT_EQ(authority->effective(), c.expected);
        // Unusable entries are erased and not merely ignored. The entry half a hertz away is kept
        // although the reported rate stays in effect.
        EXPECT_EQ(defaults->get(key).has_value(), c.keyKept);
        // Keeps an entry that survived from leaking into the next case.
        defaults->remove(key);
    }
}

TEST_F(AuthorityFixture, ARateRememberedAtOneReportedRateDoesNotCarryToAnother) {
    // Measured 47,700 on a device that reported 48 kHz; the user then switches it to 44.1 kHz.
    defaults->set(key48, Json(47700.0));
    auto fresh = make(44100);
    // The entry sits under the key ending in 48000, so a look-up for 44,100 finds nothing and the
    // reported rate stands.
    EXPECT_EQ(fresh->applyReported(44100), 44100) << "a new run at 44.1 kHz";

    auto running = make(48000);
    EXPECT_EQ(running->applyReported(48000), 47700);
    EXPECT_EQ(running->applyReported(44100), 44100) << "the lock taken at 48 kHz is dropped";
    EXPECT_EQ(running->lockedMeasured(), std::nullopt);
    EXPECT_EQ(running->applyReported(48000), 47700) << "back at 48 kHz the memory applies again";
}

TEST_F(AuthorityFixture, ADeviceChangeDropsTheLockAndRemembersUnderTheNewDevices) {
    auto authority = make(48000);
    authority->applyMeasured(47700);
    clock.advance(1);
    authority->applyMeasured(47700);
    ASSERT_EQ(authority->lockedMeasured(), 47700);
    authority->setDeviceCombination("null:USB|none");
    EXPECT_EQ(authority->lockedMeasured(), std::nullopt);
    // Nothing is stored under the new combination, so the device's own rate applies again.
    EXPECT_EQ(authority->applyReported(48000), 48000);
    // No cooldown carries over to the new devices either.
    authority->applyMeasured(47500);
    clock.advance(1);
    authority->applyMeasured(47500);
    // The earlier correction is only 1 s old. Had its cooldown survived the device change, this
    // pair would have been ignored.
    EXPECT_EQ(authority->effective(), 47500);
    EXPECT_EQ(remembered("td1023.measuredRate.null:USB|none|48000"), 47500);
    // Changing devices drops the lock but keeps what was stored for the old ones.
    EXPECT_EQ(remembered(key48), 47700);

    AudioSessionState state;
    // Without active devices the key falls back to fixed words, so it still has both parts.
    EXPECT_EQ(SampleRateAuthority::combinationKey(state), "default|none");
    state.activeOutputUID = "a";
    state.activeInputUID = "b";
    EXPECT_EQ(SampleRateAuthority::combinationKey(state), "a|b");
}

TEST_F(AuthorityFixture, AuthoritativeRatesClearTheMemory) {
    auto authority = make(48000);
    authority->applyMeasured(47700);
    clock.advance(1);
    authority->applyMeasured(47700);
    authority->adoptAuthoritative(5000);
    EXPECT_EQ(authority->effective(), 47700) << "out of range: ignored";
    // An authoritative rate overrules the measurement, so the stored entry goes too. Otherwise the
    // next applyReported(48000) would bring 47,700 back.
    authority->adoptAuthoritative(48000);
    EXPECT_EQ(authority->effective(), 48000);
    EXPECT_EQ(authority->lockedMeasured(), std::nullopt);
    EXPECT_EQ(remembered(key48), std::nullopt);
}

TEST_F(AuthorityFixture, SteadyClockWindowsMeasureItsRate) {
    auto authority = make(48000);
    std::uint64_t host = 1'000'000'000;
    auto windows = feedSteady(*authority, 47700, 3.2, host);
    ASSERT_GE(windows.size(), 2u);
    // The authority was told 48,000 but must find 47,700, which shows that the windows rely on
    // host times and not on the reported rate.
    for (double rate : windows) EXPECT_NEAR(rate, 47700, 0.5);
    EXPECT_EQ(authority->droppedWindows(), 0);
}

TEST_F(AuthorityFixture, AGapRestartsTheWindow) {
    auto authority = make(48000);
    std::uint64_t host = 1'000'000'000;
    // 0.896 s of blocks is too short to finish a window.
    EXPECT_TRUE(feedSteady(*authority, 48000, 0.9, host).empty());
    host += 40'000'000;  // 40 ms without a block: more than three blocks of 10.7 ms
    EXPECT_TRUE(feedSteady(*authority, 48000, 0.9, host).empty()) << "the frames before the gap are lost";
    // Since the gap 0.896 s and another 0.299 s have come in, about 1.19 s, enough for exactly one
    // window. Frames from before the gap would have finished one already in the previous call.
    auto windows = feedSteady(*authority, 48000, 0.3, host);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_NEAR(windows[0], 48000, 0.5);

    // About 0.2 s is left over from the window just finished. Without the reset it would join the
    // next 0.9 s and complete another.
    authority->resetProbe();
    EXPECT_TRUE(feedSteady(*authority, 48000, 0.9, host).empty());
    EXPECT_EQ(authority->takePendingMeasurement(), std::nullopt);
}

// Callback times of a sound server: 1024-frame blocks handed out two at a time, each burst up to
// 20 ms late, so the ends of a one-second window can each be off by 40 ms. Taken from the first and
// last block alone, as a plain frames ÷ seconds estimate does, these windows come out between
// 47,300 and 48,700 Hz, and within two minutes three pairs of neighbours agree within 0.5 % on a
// rate more than 10 cents off.
TEST_F(AuthorityFixture, BurstyCallbackTimesNeverAgreeOnAFalseRate) {
    auto authority = make(48000);
    std::uint64_t host = 1'000'000'000;
    const double rate = 48000;
    const std::uint32_t block = 1024;
    // A fixed seed makes the lateness the same on every run. The unsigned arithmetic wraps by
    // definition, and the upper 24 bits divided by 2^24 stay below 1.
    std::uint32_t seed = 12345;
    auto jitter = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);  // 0…1
    };
    std::uint64_t burstAt = 0;
    // 5625 blocks of 1024 frames, exactly 120 s at 48,000 Hz.
    for (int i = 0; i < 48000 * 120 / 1024; ++i) {
        // A burst goes out when its last block is due, up to 20 ms late; its blocks follow at once.
        if (i % 2 == 0) {
            // For i = 0 the burst is due at 21.3 ms, for i = 2 at 64 ms. With lateness of up to 20
            // ms, bursts lie between 22.7 and 62.7 ms apart.
            double due = (i + 1) * static_cast<double>(block) / rate + jitter() * 0.020;
            burstAt = host + static_cast<std::uint64_t>(due * 1e9);
        }
        // The second block follows 1000 ns after the first, so host times keep rising within a
        // burst.
        std::uint64_t at = burstAt + static_cast<std::uint64_t>(i % 2) * 1000;
        authority->accumulate(block, at);
        if (auto pending = authority->takePendingMeasurement()) {
            authority->applyMeasured(*pending);
            // Moves on a full second per window, so the spacing rule never blocks a confirmation
            // and only the quality of the windows prevents a false one.
            clock.advance(1.0);
        }
    }
    // Two minutes hold about 120 one-second windows. Dropping more than 100 shows that the uneven
    // times are recognised, not that the values merely happened to disagree.
    EXPECT_GT(authority->droppedWindows(), 100);
    EXPECT_TRUE(corrections.empty());
    EXPECT_EQ(authority->effective(), 48000);
}

}  // namespace
}  // namespace qarn
