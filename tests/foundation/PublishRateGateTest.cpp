/*
 * Exercises a gate that lets an event through when a minimum interval has passed since the last
 * one that went through. Asking with shouldFire leaves the state alone, markFired records a time,
 * and admit does both when the answer is yes. Times are passed in as plain numbers, so nothing
 * here waits.
 */
#include <gtest/gtest.h>

#include "foundation/PublishRateGate.h"

namespace qarn {
namespace {

TEST(PublishRateGate, FirstEventPassesAtAnyTime) {
    // The time of -5.0 shows that a new gate does not measure from zero.
    for (double t : {0.0, -5.0, 1e9}) {
        PublishRateGate gate(0.5);
        EXPECT_TRUE(gate.shouldFire(t));
        EXPECT_TRUE(gate.admit(t));
        EXPECT_EQ(gate.lastFire(), t);
    }
}

TEST(PublishRateGate, AdmitsOncePerInterval) {
    PublishRateGate gate(0.1);
    EXPECT_TRUE(gate.admit(1.0));
    EXPECT_FALSE(gate.shouldFire(1.05));
    EXPECT_EQ(gate.lastFire(), 1.0);
    EXPECT_FALSE(gate.admit(1.05));
    EXPECT_EQ(gate.lastFire(), 1.0);
    // 1.1 - 1.0 is 0.10000000000000009 here, but an accumulated clock can land a hair short.
    EXPECT_TRUE(gate.admit(1.1));
    EXPECT_EQ(gate.lastFire(), 1.1);
}

TEST(PublishRateGate, ToleranceIsOneNanosecond) {
    PublishRateGate gate(0.1);
    gate.markFired(10.0);
    EXPECT_TRUE(gate.shouldFire(10.0 + 0.1 - 0.5e-9));
    EXPECT_FALSE(gate.shouldFire(10.0 + 0.1 - 2e-9));

    // 0.7 - 0.6 falls just below 0.1 in binary; the gate still lets it through.
    PublishRateGate rounding(0.1);
    rounding.markFired(0.6);
    ASSERT_LT(0.7 - 0.6, 0.1);
    EXPECT_TRUE(rounding.admit(0.7));
}

TEST(PublishRateGate, ZeroIntervalAdmitsSameOrLaterTimes) {
    PublishRateGate gate(0);
    EXPECT_TRUE(gate.admit(3));
    EXPECT_TRUE(gate.admit(3));
    EXPECT_TRUE(gate.admit(4));
    // 3.5 lies half a second before the last admitted time, 4, so even a zero interval refuses it.
    EXPECT_FALSE(gate.admit(3.5));
}

TEST(PublishRateGate, ResetAndEquality) {
    PublishRateGate a(0.25), b(0.25);
    EXPECT_EQ(a, b);
    a.markFired(1);
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.admit(1.1));
    a.reset();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a.admit(1.1));
    // Both gates now hold 1.1 as their last time, so the interval alone makes them differ.
    b.minInterval = 1;
    b.markFired(1.1);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qarn
