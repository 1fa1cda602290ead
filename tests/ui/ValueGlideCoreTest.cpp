/*
 * Drives the value glide logic with a hand-moved clock and counts its calls to the driver. A glide
 * call both sets the target for a key and returns the value to show now, so repeating it with the
 * same target samples the running animation. Finished glides stay listed until a frame retires
 * them, and the counters show when driving begins, when a redraw is requested and when driving
 * ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/ValueGlideCore.h"

namespace qarn {
namespace value_glide_core_test {

// Counts the driver hooks and reads a clock the test moves.
class CountingGlides : public ValueGlideCore {
public:
    // Replaces the real clock with the field below, so the age of a glide is exactly what a test
    // makes it.
    CountingGlides() {
        clock = [this] { return now; };
        onFrame = [this] { ++frames; };
    }
    void beginDriving() override { ++begins; }
    void endDriving() override { ++ends; }

    double now = 500;
    int begins = 0, ends = 0, frames = 0;
};

TEST(ValueGlideCore, FirstValueSettlesSmallChangesJumpAndLargeOnesGlide) {
    CountingGlides glides;
    EXPECT_EQ(glides.glide("vol", 0, 100), 0.0f) << "the first value settles without animating";
    EXPECT_EQ(glides.glide("far", 90, 100), 90.0f);
    EXPECT_FALSE(glides.hasActive());
    EXPECT_EQ(glides.begins, 0);

    // The limit is inclusive. With a range of 100, the steps of 3.9 up and down both jump, while a
    // step of exactly 4 starts a glide.
    EXPECT_EQ(glides.glide("vol", 3.9f, 100), 3.9f) << "below 4 % of the range shows at once";
    EXPECT_EQ(glides.glide("vol", 0, 100), 0.0f);
    EXPECT_EQ(glides.glide("vol", 4, 100), 0.0f) << "a glide starts where the control was";
    EXPECT_EQ(glides.begins, 1);

    // The values fit a cubic ease-out over 0.22 s: 4 * (1 - (1 - t / 0.22)^3). Halfway, at 0.11 s,
    // that is 4 * 0.875 = 3.5.
    const struct {
        double after;
        float value;
    } frames[] = {{0.05, 2.15f}, {0.11, 3.5f}, {0.22, 4.0f}, {0.3, 4.0f}};
    for (const auto& frame : frames) {
        glides.now = 500 + frame.after;
        EXPECT_NEAR(glides.glide("vol", 4, 100), frame.value, 0.01f) << frame.after;
    }
    // Puts the clock back from 0.3 s to the very end of the glide. Sampling does not remove a
    // finished glide; advanceFrame does.
    glides.now = 500.22;
    EXPECT_EQ(glides.glide("vol", 4, 100), 4.0f) << "exactly the target from 0.22 s on, before the frame retires it";
    EXPECT_TRUE(glides.hasActive());
}

TEST(ValueGlideCore, NegativeRangeAndValuesThatAreNotComparable) {
    CountingGlides glides;
    // The limit comes from the size of the range, 4 for -100, so the step to 10 glides.
    glides.glide("pan", 0, -100);
    EXPECT_EQ(glides.glide("pan", 10, -100), 0.0f) << "a negative range counts as its size";
    EXPECT_EQ(glides.begins, 1);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    glides.glide("x", 0, 100);
    EXPECT_TRUE(std::isnan(glides.glide("x", nan, 100)));
    EXPECT_EQ(glides.glide("x", 50, 100), 50.0f) << "no glide from a value that is not a number";
    // Still the one begin from "pan": neither the step to NaN nor the step away from it started a
    // glide.
    EXPECT_EQ(glides.begins, 1);
}

TEST(ValueGlideCore, RetargetingBendsFromTheShownValueUnlessTheTargetBarelyMoves) {
    CountingGlides glides;
    glides.glide("k", 0, 100);
    glides.glide("k", 50, 100);
    glides.now += 0.11;
    // Halfway in time this is about 43.75, 50 * 0.875. The target moved by 0.05, less than the 0.1
    // that counts as a move for this range, so target and start time stay.
    const float midway = glides.glide("k", 50.05f, 100);
    EXPECT_EQ(glides.active().at("k").to, 50.0f) << "within 0.1 % of the range the glide goes on";
    EXPECT_EQ(glides.active().at("k").start, 500.0);

    // The clock has not moved since the last sample, so the new start value can be compared
    // exactly.
    const float shown = glides.glide("k", 60, 100);
    EXPECT_EQ(shown, midway) << "the new glide starts from the value shown now";
    EXPECT_EQ(glides.active().at("k"), (ValueGlideCore::Glide{midway, 60, glides.now}));
    EXPECT_EQ(glides.begins, 1) << "retargeting does not announce driving again";
    glides.now += 0.2;
    // 0.31 s after the first start, the old glide would be over; measured from the retarget only
    // 0.2 s have passed.
    EXPECT_LT(glides.glide("k", 60, 100), 60.0f) << "a full 0.22 s from the retarget";
    glides.now += 0.02;
    EXPECT_EQ(glides.glide("k", 60, 100), 60.0f);
}

TEST(ValueGlideCore, FramesRetireFinishedGlidesAndTheLastFrameOnlyEndsDriving) {
    CountingGlides glides;
    glides.glide("a", 0, 10);
    glides.glide("b", 0, 10);
    glides.glide("a", 10, 10);
    glides.now += 0.1;
    glides.glide("b", 10, 10);
    // Each new glide announces driving, even while another one runs.
    EXPECT_EQ(glides.begins, 2);

    // Now a is 0.25 s old and b 0.15 s, against a length of 0.22 s.
    glides.now += 0.15;  // a done, b not
    glides.advanceFrame();
    EXPECT_EQ(glides.frames, 1);
    EXPECT_EQ(glides.ends, 0);
    EXPECT_EQ(glides.active().count("a"), 0u);
    // The target outlives the glide, as the next change of this key is measured from it.
    EXPECT_EQ(glides.lastTarget().at("a"), 10.0f);

    glides.now += 0.1;
    glides.advanceFrame();
    EXPECT_EQ(glides.frames, 1) << "no redraw request on the frame in which the last glide ends";
    EXPECT_EQ(glides.ends, 1);
    glides.advanceFrame();
    EXPECT_EQ(glides.ends, 2) << "an idle frame ends driving again";
}

TEST(ValueGlideCore, CancelAndSnapStopGlides) {
    CountingGlides glides;
    glides.glide("a", 0, 100);
    glides.glide("a", 80, 100);
    glides.now += 0.05;
    glides.cancel("a");
    EXPECT_FALSE(glides.hasActive());
    // The cancelled glide was the last one running, so driving ends.
    EXPECT_EQ(glides.ends, 1);
    EXPECT_EQ(glides.glide("a", 80, 100), 80.0f) << "cancel leaves the control at the glide's target";

    glides.glide("b", 0, 100);
    glides.glide("b", 90, 100);
    glides.snap("a", 33);
    EXPECT_EQ(glides.ends, 1) << "another glide still runs";
    EXPECT_EQ(glides.lastTarget().at("a"), 33.0f);
    glides.snap("b", 5);
    EXPECT_EQ(glides.ends, 2);
    // Measured from the snapped 5 the step is 1, below the limit of 4, so it shows at once. A
    // glide towards 90 left in place would have bent instead.
    EXPECT_EQ(glides.glide("b", 6, 100), 6.0f);
    glides.snap("idle", 1);
    EXPECT_EQ(glides.ends, 3) << "snapping a key that is not gliding still ends driving";
}

TEST(ValueGlideCore, DefaultClockIsMonotonic) {
    // The base class itself, with its own clock and hooks in place of the counting ones.
    ValueGlideCore glides;
    const double first = glides.clock();
    EXPECT_GE(glides.clock(), first);
    glides.glide("k", 0, 1);
    // The call that starts a glide returns the start value, so real time passing between the calls
    // does not matter.
    EXPECT_EQ(glides.glide("k", 1, 1), 0.0f) << "a glide starts on the default clock";
}

}  // namespace value_glide_core_test
}  // namespace qarn
