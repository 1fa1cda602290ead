/*
 * Checks the model's velocity edits: random spread, offset, weighted change, scaling around the
 * mean and drawn line shapes. Results are held to 1...127 throughout. Edits that take originals
 * compute from those starting values instead of the notes' present ones, so repeated calls during
 * a drag do not add up. Random edits draw from the model's random source, which the tests replace
 * with a script that supplies the values and records the integer bounds asked for.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "editors/pianoroll/RollScriptedRandom.h"
#include "editors/pianoroll/RollTestSupport.h"

namespace qarn {
namespace {

using testing::modelAtBar;
using testing::rollNote;
using testing::ScriptedRandom;

// Lists velocities in the order of the model's notes, so the expected vectors line up with the
// notes as each test created them.
std::vector<uint8_t> velocities(const RollDocumentModel& model) {
    std::vector<uint8_t> result;
    for (const auto& n : model.notes()) result.push_back(n.velocity);
    return result;
}

TEST(RollVelocityEdits, RandomSpreadDrawsFromZeroToTwiceTheClampedRangePerSelectedNote) {
    struct Case {
        uint8_t range;
        int64_t r;
    };
    // The range is clamped to 1...40, so 0 acts as 1 and 200 as 40; r is the range expected to
    // take effect.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{25, 25}, Case{200, 40}}) {
        SCOPED_TRACE(int(c.range));
        const std::vector<MIDINote> notes{rollNote(0, 10, 60, 64), rollNote(10, 10, 60, 1), rollNote(20, 10, 60, 127),
                                          rollNote(30, 10, 60, 90)};
        RollDocumentModel model = modelAtBar(0, notes);
        // A draw of d means an offset of d - r, so 2r gives +r and 0 gives -r. The script holds
        // three values for the three selected notes, with none for the fourth.
        ScriptedRandom script{{2 * c.r, 0, 2 * c.r}, {}, {}};
        model.random = script.source();
        model.selectedNoteIDs = {notes[0].id, notes[1].id, notes[2].id};
        model.randomizeSelectedVelocity(c.range);
        const std::vector<std::pair<int64_t, int64_t>> drawn(3, {0, 2 * c.r});
        EXPECT_EQ(script.bounds, drawn);
        // +r on 64, -r on 1 stays at 1, +r on 127 stays at 127, the unselected note untouched.
        EXPECT_EQ(velocities(model), (std::vector<uint8_t>{static_cast<uint8_t>(64 + c.r), 1, 127, 90}));
    }
}

TEST(RollVelocityEdits, SelectionEditsDoNothingWithoutASelection) {
    RollDocumentModel model = modelAtBar(0, {rollNote(0, 10, 60, 64)});
    // The script holds no values, and its recorded bounds must stay empty, which shows that the
    // edit returned before drawing.
    ScriptedRandom script;
    model.random = script.source();
    model.randomizeSelectedVelocity(10);
    model.adjustSelectedVelocity(5);
    EXPECT_TRUE(script.bounds.empty());
    EXPECT_EQ(velocities(model), std::vector<uint8_t>{64});
    EXPECT_FALSE(model.selectionStats());

    // A selection that names no existing note counts as empty for the statistics.
    model.selectedNoteIDs = {UUID::random()};
    EXPECT_FALSE(model.selectionStats());
}

TEST(RollVelocityEdits, OffsetOfTheSelectionClampsAndStatsDescribeIt) {
    const std::vector<MIDINote> notes{rollNote(0, 10, 60, 120), rollNote(10, 10, 60, 3), rollNote(20, 10, 60, 50)};
    RollDocumentModel model = modelAtBar(0, notes);
    model.selectedNoteIDs = {notes[0].id, notes[1].id};
    model.adjustSelectedVelocity(0);
    EXPECT_EQ(velocities(model), (std::vector<uint8_t>{120, 3, 50}));
    model.adjustSelectedVelocity(10);
    EXPECT_EQ(velocities(model), (std::vector<uint8_t>{127, 13, 50}));
    // The offset applies to the velocities already clamped: 127 - 100 = 27, not 120 + 10 - 100 =
    // 30. The second note would fall below 1 and stops there.
    model.adjustSelectedVelocity(-100);
    EXPECT_EQ(velocities(model), (std::vector<uint8_t>{27, 1, 50}));
    // The expected values are two notes, lowest 1, highest 27 and mean (27 + 1) / 2 = 14.
    EXPECT_EQ(model.selectionStats(), (RollSelectionStats{2, 1, 27, 14.0}));
}

TEST(RollVelocityEdits, WeightedAdjustmentStartsFromTheOriginalsEveryTime) {
    const std::vector<MIDINote> notes{rollNote(0, 10, 60, 100), rollNote(960, 10, 60, 100),
                                      rollNote(1920, 10, 60, 100)};
    RollDocumentModel model = modelAtBar(0, notes);
    // The starting values differ from the notes' own 100, so a result based on the notes would
    // show. The last entry belongs to no note and must be passed over.
    const RollVelocityOriginals originals{
        {notes[0].id, 60}, {notes[1].id, 70}, {notes[2].id, 80}, {UUID::random(), 90}};
    const std::vector<double> weights = VelocityAnchorMath::weights({0, 960, 1920}, 0);
    ASSERT_EQ(weights.size(), 3u);
    ASSERT_NE(weights[0], weights[2]);  // the anchor at the left end tilts the change

    model.adjustVelocitiesWeightedFromOriginals(originals, 0, 10);
    // The second call must replace the first: the change is 20 times the weight from 60, 70 and
    // 80, not 30 times it.
    model.adjustVelocitiesWeightedFromOriginals(originals, 0, 20);
    const uint8_t starts[] = {60, 70, 80};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(model.notes()[i].velocity, static_cast<uint8_t>(starts[i] + std::round(weights[i] * 20))) << i;

    model.adjustVelocitiesWeightedFromOriginals(originals, 0, -500);
    const std::vector<uint8_t> clamped = velocities(model);
    for (size_t i = 0; i < 3; ++i) {
        const double wanted = starts[i] + std::round(weights[i] * -500);
        // The lower limit is tested before the cast, because converting a negative double to
        // uint8_t is undefined.
        EXPECT_EQ(clamped[i], wanted < 1 ? 1 : static_cast<uint8_t>(wanted)) << i;
    }
    EXPECT_EQ(clamped[0], 1);
    model.adjustVelocitiesWeightedFromOriginals({}, 0, 30);
    EXPECT_EQ(velocities(model), clamped);
}

TEST(RollVelocityEdits, ScalingAroundTheMeanClampsTheFactorAndCountsUnknownIDs) {
    struct Case {
        double factor;
        std::vector<uint8_t> expected;
    };
    // The notes start at velocity 1, so the expected values can only come from the originals 100
    // and 60. At factor 0.5 their distance of 20 from the mean halves to 10, which gives 90 and
    // 70.
    const std::vector<MIDINote> notes{rollNote(0, 10, 60, 1), rollNote(10, 10, 60, 1)};
    const RollVelocityOriginals originals{{notes[0].id, 100}, {notes[1].id, 60}};
    // Mean 80: factor 0 acts as 0.1 (82, 78), 10 as 3 (127 clamped, 20), 1 gives the originals.
    for (const Case& c : {Case{0, {82, 78}}, Case{1, {100, 60}}, Case{10, {127, 20}}, Case{0.5, {90, 70}}}) {
        RollDocumentModel model = modelAtBar(0, notes);
        model.scaleVelocitiesAroundMeanFromOriginals(originals, c.factor);
        EXPECT_EQ(velocities(model), c.expected) << c.factor;
    }
    // A starting velocity of a missing note still counts: mean (100 + 60 + 20) / 3 = 60.
    RollDocumentModel model = modelAtBar(0, notes);
    RollVelocityOriginals withMissing = originals;
    // Around the mean of 60, the distances 40 and 0 halve to 20 and 0, which gives 80 and 60.
    // Leaving the missing note out would give a mean of 80 and the result 90 and 70.
    withMissing[UUID::random()] = 20;
    model.scaleVelocitiesAroundMeanFromOriginals(withMissing, 0.5);
    EXPECT_EQ(velocities(model), (std::vector<uint8_t>{80, 60}));
}

TEST(RollVelocityEdits, NearestSelectedVelocityPrefersTheEarlierNoteOnATie) {
    const std::vector<MIDINote> notes{rollNote(300, 10, 60, 90), rollNote(100, 10, 60, 40), rollNote(500, 10, 60, 70),
                                      rollNote(200, 10, 60, 10)};
    RollDocumentModel model = modelAtBar(0, notes);
    EXPECT_FALSE(model.nearestSelectedVelocity(200));
    model.selectedNoteIDs = {notes[0].id, notes[1].id, notes[2].id};
    // The notes at 300 and 100 are equally far from 200. The one at 300 wins because it comes
    // first in the list, not in time. The note exactly at 200 is not selected and does not count.
    EXPECT_EQ(model.nearestSelectedVelocity(200), (RollNearestVelocity{notes[0].id, 90}));
    EXPECT_EQ(model.nearestSelectedVelocity(480), (RollNearestVelocity{notes[2].id, 70}));
}

TEST(RollVelocityEdits, LineShapesGiveTheirValuesAtEachNote) {
    struct Case {
        CCWaveform::Shape shape;
        std::vector<uint8_t> expected;  // notes at 0, 100, 200, 300, 400 over a line 0...400
    };
    // From 0.0 to 1.0: v = s, velocity = round(127 s), at least 1; the note at 500 lies outside.
    const std::vector<Case> cases{
        {CCWaveform::Shape::linear, {1, 32, 64, 95, 127}},   {CCWaveform::Shape::sine, {64, 127, 64, 1, 64}},
        {CCWaveform::Shape::square, {127, 127, 1, 1, 127}},  {CCWaveform::Shape::sawtooth, {1, 32, 64, 95, 1}},
        {CCWaveform::Shape::triangle, {1, 64, 127, 64, 1}},  {CCWaveform::Shape::easeIn, {1, 8, 32, 71, 127}},
        {CCWaveform::Shape::easeOut, {1, 56, 95, 119, 127}}, {CCWaveform::Shape::easeInOut, {1, 20, 64, 107, 127}},
        {CCWaveform::Shape::step, {1, 1, 1, 1, 1}},
    };
    // The notes sit at s = 0, 0.25, 0.5, 0.75 and 1. Sine, square and sawtooth are periodic and
    // begin a new cycle at s = 1, so their last value equals their first. Ease-in is s squared:
    // 0.75 gives 0.5625 and velocity 71. Step keeps the line's starting value throughout.
    for (const Case& c : cases) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(std::string(toString(c.shape)) + (reversed ? " reversed" : ""));
            RollDocumentModel model = modelAtBar(
                0, {rollNote(0, 10, 60, 50), rollNote(100, 10, 60, 50), rollNote(200, 10, 60, 50),
                    rollNote(300, 10, 60, 50), rollNote(400, 10, 60, 50), rollNote(500, 10, 60, 50)});
            // The same line is drawn from right to left, with the values swapped along with the
            // ticks. The expected velocities do not change, so shapes run from the earlier tick to
            // the later one whichever end comes first.
            if (reversed) model.applyVelocityLine(400, 1.0f, 0, 0.0f, c.shape);
            else model.applyVelocityLine(0, 0.0f, 400, 1.0f, c.shape);
            std::vector<uint8_t> expected = c.expected;
            // The note at 500 lies past the end of the line and keeps its velocity of 50.
            expected.push_back(50);
            EXPECT_EQ(velocities(model), expected);
        }
    }
}

TEST(RollVelocityEdits, LineNoiseDrawsPerNoteAndEqualTicksChangeNothing) {
    RollDocumentModel model = modelAtBar(0, {rollNote(0, 10, 60, 50), rollNote(100, 10, 60, 50)});
    // The second note sits exactly on this tick, but a line without length has no slope to work
    // with and leaves it alone.
    model.applyVelocityLine(100, 0.0f, 100, 1.0f, CCWaveform::Shape::linear);
    EXPECT_EQ(velocities(model), (std::vector<uint8_t>{50, 50}));

    ScriptedRandom script{{}, {1.0, 0.25}, {}};
    model.random = script.source();
    model.applyVelocityLine(0, 0.2f, 200, 0.6f, CCWaveform::Shape::noise);
    // 0.2 + 0.4 × 1.0 = 0.6 → 76; 0.2 + 0.4 × 0.25 = 0.3 → 38.
    EXPECT_EQ(velocities(model), (std::vector<uint8_t>{76, 38}));
    // An empty script shows that each of the two notes used up one value.
    EXPECT_TRUE(script.units.empty());

    // A line at 0.0 still gives velocity 1, since a MIDI note-on with velocity 0 means note off.
    model.applyVelocityLine(0, 0.0f, 200, 0.0f, CCWaveform::Shape::linear);
    EXPECT_EQ(velocities(model), (std::vector<uint8_t>{1, 1}));
}

}  // namespace
}  // namespace qarn

namespace qarn {
namespace {

// Draws repeatedly from the real random source. The integer bounds are both inclusive, as the
// spread edit needs to reach -r and +r, and the unit value may be anything from 0.0 to 1.0.
TEST(RollRandomSource, SystemDrawsStayWithinTheirBounds) {
    const RollRandomSource random = RollRandomSource::system();
    for (int i = 0; i < 200; ++i) {
        const int64_t u = random.integer(0, 4);
        EXPECT_GE(u, 0);
        EXPECT_LE(u, 4);
        const double unit = random.unit();
        EXPECT_GE(unit, 0.0);
        EXPECT_LE(unit, 1.0);
    }
    // Equal bounds leave a single possible result.
    EXPECT_EQ(random.integer(7, 7), 7);
}

}  // namespace
}  // namespace qarn
