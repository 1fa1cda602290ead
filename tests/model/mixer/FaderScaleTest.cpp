/*
 * Checks the conversions behind the volume fader and the pan control: position to decibels and
 * back, amplitude, MIDI values and display text. Both scales clamp input that is out of range, and
 * most conversions send NaN to the low end, with amplitude as the exception. Expected values are
 * worked out by hand, so changing a breakpoint of a curve means recalculating the rows here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/mixer/FaderScale.h"
#include "model/mixer/PanScale.h"

namespace qarn {
namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

TEST(FaderScaleTest, DbAtPosition) {
    // The points fit straight segments that meet at 0.04, 0.2 and 0.75. For example, 0.1 lies 0.06
    // into the 0.16 wide stretch from -70 to -40 dB, giving -70 + 30 * 0.06 / 0.16 = -58.75.
    const std::pair<float, float> cases[] = {
        {-1, -120},        {nan, -120}, {0, -120},   {0.02f, -95}, {0.04f, -70}, {0.1f, -58.75f}, {0.2f, -40},
        {0.5f, -18.1818f}, {0.75f, 0},  {0.875f, 3}, {1, 6},       {2, 6},       {inf, 6},
    };
    for (auto [position, db] : cases) EXPECT_NEAR(FaderScale::db(position), db, 1e-3f) << position;
    // Unity gain must be exact, not merely within the tolerance used above.
    EXPECT_EQ(FaderScale::db(0.75f), 0.0f);
}

TEST(FaderScaleTest, PositionOfDb) {
    const std::pair<float, float> cases[] = {
        {-200, 0},     {nan, 0},   {-120, 0},   {-70, 0.04f}, {-60, 0.09333f}, {-40, 0.2f}, {-20, 0.475f},
        {-6, 0.6675f}, {0, 0.75f}, {3, 0.875f}, {6, 1},       {12, 1},         {inf, 1},
    };
    for (auto [db, position] : cases) EXPECT_NEAR(FaderScale::position(db), position, 1e-4f) << db;
    EXPECT_EQ(FaderScale::position(0), 0.75f);
    // The two directions have to stay inverses across the whole travel, so a change to one curve
    // needs the matching change in the other.
    for (float p = 0; p <= 1; p += 0.01f) EXPECT_NEAR(FaderScale::position(FaderScale::db(p)), p, 1e-4f) << p;
}

TEST(FaderScaleTest, AmplitudeClampAndDisplay) {
    // The bottom of the range is true silence; the usual formula would give 10^(-120/20), a
    // millionth, instead of 0.
    EXPECT_EQ(FaderScale::amplitude(-120), 0);
    EXPECT_EQ(FaderScale::amplitude(-500), 0);
    EXPECT_EQ(FaderScale::amplitude(0), 1);
    EXPECT_NEAR(FaderScale::amplitude(6), 1.99526f, 1e-4f);
    // NaN passes through amplitude, so a caller that needs a number has to clamp first, which
    // gives -120.
    EXPECT_TRUE(std::isnan(FaderScale::amplitude(nan)));
    EXPECT_EQ(FaderScale::clamped(nan), -120);
    EXPECT_EQ(FaderScale::clamped(9), 6);
    EXPECT_EQ(FaderScale::display(-60), "-\u221E");
    EXPECT_EQ(FaderScale::display(-120), "-\u221E");
    // The infinity sign depends on the value before rounding: -59.96 lies above -60, so it is
    // shown as a number even though it rounds to -60.0.
    EXPECT_EQ(FaderScale::display(-59.96f), "-60.0");
    EXPECT_EQ(FaderScale::display(0), "0.0");
    EXPECT_EQ(FaderScale::display(3.5f), "3.5");
    EXPECT_EQ(FaderScale::display(-6), "-6.0");
    EXPECT_EQ(std::string(FaderScale::aiMinDbText), "-60");
    EXPECT_EQ(FaderScale::tickMarksDb.size(), 10u);
}

TEST(PanScaleTest, FractionsAndMidi) {
    EXPECT_EQ(PanScale::pan01(-100), 0);
    EXPECT_EQ(PanScale::pan01(0), 0.5f);
    EXPECT_EQ(PanScale::fraction(100), 1);
    EXPECT_EQ(PanScale::pan01(250), 1);
    EXPECT_EQ(PanScale::pan01(nan), 0);
    EXPECT_EQ(PanScale::posFromFraction(0.25f), -50);
    EXPECT_EQ(PanScale::posFromFraction(0.5f), 0);
    EXPECT_EQ(PanScale::posFromFraction(2), 100);
    EXPECT_EQ(PanScale::posFromFraction(nan), -100);

    // The pan fraction is multiplied by 127 and rounded: -50 gives 0.25 * 127 = 31.75, so 32, and
    // the centre gives 63.5, so 64.
    const std::pair<float, int> midi[] = {{-100, 0}, {-50, 32}, {0, 64}, {50, 95}, {100, 127}, {300, 127}, {nan, 0}};
    for (auto [pan, value] : midi) EXPECT_EQ(PanScale::midi(pan), value) << pan;

    // 127 steps have no exact middle, so 63 and 64 both map to the centre. Other values are
    // linear: 96 gives 96 / 127 * 200 - 100, about 51.18.
    const std::pair<std::int64_t, float> fromMidi[] = {{0, -100},  {127, 100}, {63, 0},       {64, 0},
                                                       {-5, -100}, {200, 100}, {96, 51.1811f}};
    for (auto [value, pan] : fromMidi) EXPECT_NEAR(PanScale::posFromMIDI(value), pan, 1e-3f) << value;
    EXPECT_EQ(PanScale::posFromMIDI(64), 0.0f);
    EXPECT_EQ(PanScale::posFromMIDI(63), 0.0f);
}

TEST(PanScaleTest, Display) {
    // The value is rounded before a side is chosen, with halves going away from zero. So 0.49 is
    // still the centre, 0.5 becomes R1 and -33.5 becomes L34.
    const std::pair<float, const char*> cases[] = {
        {0, "C"},      {0.49f, "C"},   {-0.49f, "C"}, {0.5f, "R1"},    {-0.5f, "L1"},  {99.6f, "R100"},
        {150, "R100"}, {-150, "L100"}, {nan, "L100"}, {-33.5f, "L34"}, {12.4f, "R12"}, {100, "R100"},
    };
    for (auto [pan, text] : cases) EXPECT_EQ(PanScale::display(pan), text) << pan;
}

}  // namespace
}  // namespace qarn
