/*
 * Checks how a track's optional attack and release times and its reverse flag become the envelope
 * and flag of a sound injection, and that a default track yields a neutral one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "audio/playback/ArrangerPlayer.h"

namespace qarn {
namespace {

TEST(ArrangerPlayer, SoundInjectionRoundsAndClampsTheEnvelope) {
    struct Case {
        std::optional<double> attack;
        std::optional<double> release;
        std::optional<int64_t> attackMs;
        std::optional<int64_t> releaseMs;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Attack is held to 0..2000 ms and release to 0..5000 ms, so 2500 becomes 2000 and 6000
    // becomes 5000. Values in range are rounded: 12.5 gives 13, 99.4 gives 99. NaN and infinity
    // count as unset rather than as the nearest limit.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {12.5, 99.4, 13, 99},
        {-12.5, -1, 0, 0},
        {2500, 6000, 2000, 5000},
        {nan, inf, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Track track;
        track.soundAttackMs = c.attack;
        track.soundReleaseMs = c.release;
        const auto injection = ArrangerPlayer::soundInjectionFor(track);
        EXPECT_EQ(injection.envelope.attackMs, c.attackMs);
        EXPECT_EQ(injection.envelope.releaseMs, c.releaseMs);
        EXPECT_FALSE(injection.reversesSamples);
    }
    Track reversed;
    reversed.reverseSound = true;
    EXPECT_TRUE(ArrangerPlayer::soundInjectionFor(reversed).reversesSamples);
    EXPECT_FALSE(ArrangerPlayer::soundInjectionFor(reversed).isNeutral());
    EXPECT_TRUE(ArrangerPlayer::soundInjectionFor(Track()).isNeutral());
}

}  // namespace
}  // namespace qarn
