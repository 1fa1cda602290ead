/*
 * Checks the small value types and rules the mixer is built on, without rendering any audio. The
 * gate checks call static functions with literal flags and routes, and the box and clock checks
 * work on local objects, so the tests share no state and can run in any order. Results are
 * compared exactly, because even a difference in the last place matters here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/mix/GainControl.h"
#include "audio/mix/MixCore.h"
#include "audio/mix/PanControl.h"
#include "audio/mix/PlaybackClock.h"
#include "audio/sources/EqualPowerPan.h"
#include "model/mixer/MixGate.h"

namespace qarn {
namespace {

TEST(MixGateTest, MuteWinsOverSoloAndBusSoloSilencesWhatReachesNoSoloedBus) {
    struct Case {
        bool anySolo, isSolo, isMuted, audible;
    };
    for (const Case& c :
         {Case{true, true, true, false}, Case{false, false, false, true}, Case{false, false, true, false},
          Case{true, false, false, false}, Case{true, true, false, true}}) {
        EXPECT_EQ(MixGate::isAudible(c.anySolo, c.isSolo, c.isMuted), c.audible) << c.anySolo << c.isSolo << c.isMuted;
    }
    EXPECT_TRUE(MixGate::isAudibleUnderBusSolo(false, false));
    EXPECT_TRUE(MixGate::isAudibleUnderBusSolo(true, true));
    EXPECT_FALSE(MixGate::isAudibleUnderBusSolo(true, false));

    const std::set<std::string, std::less<>> soloed{"B2"};
    EXPECT_FALSE(MixGate::routesToSoloBus(std::nullopt, {}, soloed));
    const BusSend quiet("B2", -120);  // even a send at its lowest level reaches the bus
    // The output B1 is not soloed, so the send alone makes this true.
    EXPECT_TRUE(MixGate::routesToSoloBus(std::string("B1"), {quiet}, soloed));
    // An empty soloed set matches nothing, even though both the output and the send name B2.
    EXPECT_FALSE(MixGate::routesToSoloBus(std::string("B2"), {quiet}, {}));
}

TEST(MixValueBoxesTest, GainAndPanBoxesClampWhatTheyAreGivenAndStoreNaNAsTheLowerBound) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float given, gain, pan;
    };
    // 1.5 tells the two upper bounds apart: gain keeps it, pan stops at 1.
    for (const Case& c : {Case{-1, 0, 0}, Case{3, 2, 1}, Case{0.25f, 0.25f, 0.25f}, Case{1.5f, 1.5f, 1},
                          Case{nan, 0, 0}, Case{inf, 2, 1}, Case{-inf, 0, 0}}) {
        GainControl gain;
        PanControl pan;
        gain.set(c.given);
        pan.set(c.given);
        EXPECT_EQ(gain.value(), c.gain) << c.given;
        EXPECT_EQ(pan.value(), c.pan) << c.given;
    }
    EXPECT_EQ(GainControl().value(), 1.0f);
    EXPECT_EQ(PanControl().value(), 0.5f);
}

TEST(MixValueBoxesTest, ThePlaybackClockSeeksAndAdvancesFromTheBlockStart) {
    PlaybackClock clock;
    EXPECT_EQ(clock.position(), 0u);
    // advance returns the position before the step, so 512 then 256 return 0 and 512 and leave
    // 768.
    EXPECT_EQ(clock.advance(512), 0u);
    EXPECT_EQ(clock.advance(256), 512u);
    EXPECT_EQ(clock.position(), 768u);
    // 2^40 does not fit in 32 bits, so a narrowed position would fail here.
    clock.seek(std::uint64_t(1) << 40);
    EXPECT_EQ(clock.advance(1), std::uint64_t(1) << 40);
    EXPECT_EQ(clock.position(), (std::uint64_t(1) << 40) + 1);
}

TEST(MixValueBoxesTest, TheCentreBusPanIsTheEqualPowerLawWithItsOwnPiAndDiffersInTheLastPlace) {
    // The two values are neighbouring floats, which EXPECT_FLOAT_EQ would accept as equal.
    EXPECT_EQ(MixCore::BusPan::center.panL, 0.70710683f);
    EXPECT_EQ(MixCore::BusPan::center.panR, 0.70710677f);
    EXPECT_NE(MixCore::BusPan::center.panL, MixCore::BusPan::center.panR);
    const auto law = EqualPowerPan::at(0.5f);
    EXPECT_EQ(law.left, MixCore::BusPan::center.panL);
    EXPECT_EQ(law.right, MixCore::BusPan::center.panR);
}

}  // namespace
}  // namespace qarn
