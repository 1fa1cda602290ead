/*
 * Checks how a session turns recorded control samples into automation points. record compares a
 * finite sample with the previous one and remembers it as lastValue and lastTick even when it adds
 * no point. addFinalPoint closes the pass: it compares with the last stored point instead and
 * leaves the remembered sample alone. Both stop adding at maxPoints and ignore values that are not
 * finite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/AutomationWriteSession.h"

namespace qarn {
namespace automation_write_session_test {

using Point = AutomationPoint;
constexpr auto linear = AutomationPoint::Interpolation::linear;
constexpr float threshold = AutomationWriteSession::normalizedChangeThreshold;

TEST(AutomationWriteSession, ThinsByTheChangeSinceThePreviousSample) {
    AutomationWriteSession session;
    const struct {
        std::uint32_t tick;
        float value;
        bool added;
    } samples[] = {{0, 0.5f, true}, {10, 0.502f, false}, {20, 0.504f, false}, {30, 0.51f, true}};
    // The last step is 0.51 - 0.504 = 0.006, enough to pass; the two before it are 0.002 each. The
    // rejected samples still move the base of the comparison.
    for (const auto& sample : samples)
        EXPECT_EQ(session.record(sample.tick, sample.value, threshold), sample.added) << sample.tick;
    EXPECT_EQ(session.points, (std::vector<Point>{{0, 0.5f, linear}, {30, 0.51f, linear}}));
    EXPECT_EQ(session.lastValue, 0.51f);
    EXPECT_EQ(session.lastTick, 30u);

    // A control creeping below the threshold on every sample adds nothing, however far it goes.
    AutomationWriteSession creeping;
    for (int i = 0; i < 100; ++i)
        creeping.record(static_cast<std::uint32_t>(i), 0.004f * static_cast<float>(i), threshold);
    EXPECT_EQ(creeping.points.size(), 1u);
}

TEST(AutomationWriteSession, KeepsOnePointPerTickInRecordingOrder) {
    AutomationWriteSession session;
    EXPECT_TRUE(session.record(5, 0.1f, threshold));
    EXPECT_TRUE(session.record(10, 0.2f, threshold));
    EXPECT_TRUE(session.record(10, 0.8f, threshold));
    EXPECT_EQ(session.points, (std::vector<Point>{{5, 0.1f, linear}, {10, 0.8f, linear}}));
    // A tick written again moves to the end.
    EXPECT_TRUE(session.record(5, 0.3f, threshold));
    // The list is therefore in order of writing, not of tick, and the last element is the latest
    // point written.
    EXPECT_EQ(session.points, (std::vector<Point>{{10, 0.8f, linear}, {5, 0.3f, linear}}));
}

TEST(AutomationWriteSession, CapsThePassAndNotesIt) {
    AutomationWriteSession session;
    // Swinging between 0 and 1 gets every sample past the threshold, and a fresh tick each time
    // makes the list grow by one per call.
    for (std::uint32_t tick = 0; tick < AutomationWriteSession::maxPoints; ++tick)
        ASSERT_TRUE(session.record(tick, (tick % 2) ? 1.0f : 0.0f, threshold));
    EXPECT_FALSE(session.loggedCap);
    // The value differs by 0.5 from the sample before, so it is the cap that refuses it, not the
    // thinning. A list that is exactly full does not set loggedCap; the first refused point does.
    EXPECT_FALSE(session.record(9000, 0.5f, threshold));
    EXPECT_TRUE(session.loggedCap);
    EXPECT_EQ(session.points.size(), AutomationWriteSession::maxPoints);
    EXPECT_EQ(session.lastValue, 0.5f) << "the previous sample still follows the calls";
    EXPECT_EQ(session.lastTick, 9000u);

    const auto before = session.points;
    session.addFinalPoint(9001, 0.9f, threshold);
    EXPECT_EQ(session.points, before) << "a full pass takes no final point either";
}

TEST(AutomationWriteSession, FinalPointReplacesOrAppendsUnlessItRepeatsTheLastPoint) {
    AutomationWriteSession base;
    base.record(100, 0.5f, threshold);
    // A final point counts as a repeat when both tick and value match: 0.503 on tick 100 is within
    // the threshold and is dropped. The same value on tick 200 is kept, which holds the level up
    // to the end of the pass.
    const struct {
        std::uint32_t tick;
        float value;
        std::vector<Point> expected;
    } cases[] = {{100, 0.503f, {{100, 0.5f, linear}}},
                 {100, 0.6f, {{100, 0.6f, linear}}},
                 {200, 0.5f, {{100, 0.5f, linear}, {200, 0.5f, linear}}}};
    for (const auto& c : cases) {
        AutomationWriteSession session = base;
        session.addFinalPoint(c.tick, c.value, threshold);
        EXPECT_EQ(session.points, c.expected) << c.tick << " " << c.value;
        EXPECT_EQ(session.lastValue, 0.5f) << "the final point is not a sample";
        EXPECT_EQ(session.lastTick, 100u);
    }
    AutomationWriteSession empty;
    empty.addFinalPoint(7, 0.25f, AutomationWriteSession::volumeChangeThresholdDb);
    EXPECT_EQ(empty.points, (std::vector<Point>{{7, 0.25f, linear}}));
}

TEST(AutomationWriteSession, RefusesValuesThatAreNotFinite) {
    AutomationWriteSession session;
    session.record(0, 0.5f, threshold);
    const AutomationWriteSession before = session;
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_FALSE(session.record(10, bad, threshold));
        session.addFinalPoint(20, bad, threshold);
        // The whole session is compared, not just its points. A NaN kept as the previous sample
        // would spoil later differences, since any arithmetic with it gives NaN.
        EXPECT_EQ(session, before);
    }
}

}  // namespace automation_write_session_test
}  // namespace qarn
