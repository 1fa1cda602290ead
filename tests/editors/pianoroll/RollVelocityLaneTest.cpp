/*
 * Pins down how a pointer position in the velocity lane becomes notes to edit. A bar near the
 * pointer is looked for first, and bars on one tick form a tie; without one, a covering or nearby
 * note is taken. Painting and smearing are checked at the same kinds of spots, and the anchor
 * maths decides how a selection's bars share a change. Document x has to be converted to
 * block-local ticks: here a tick is one point and a bar is 1920.
 */
#include <gtest/gtest.h>

#include "editors/pianoroll/RollTestSupport.h"

namespace qarn {
namespace {

using testing::modelAtBar;
using testing::rollNote;

std::vector<UUID> idList(const std::vector<MIDINote>& notes) {
    std::vector<UUID> ids;
    for (const auto& n : notes) ids.push_back(n.id);
    return ids;
}

TEST(RollVelocityLane, BarsAtOneTickTieTopmostFirstAndTheSelectedOneIsTargeted) {
    const MIDINote a = rollNote(100, 240);
    const MIDINote b = rollNote(100, 480, 64);
    const MIDINote c = rollNote(103, 480, 67);
    RollDocumentModel model = modelAtBar(1, {a, b, c});
    const double x = 1920 + 99;  // document x, one point before the shared bar
    // The pointer is 1 point from the bars at 100 and 4 from the one at 103. Both are within
    // reach, yet c stays out: a tie holds the bars at the nearest tick.
    EXPECT_EQ(idList(model.velocityBarTie(x)), (std::vector<UUID>{b.id, a.id}));

    auto target = model.velocityLaneTarget(x, 99);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->target.id, b.id);
    EXPECT_EQ(target->tie.size(), 2u);
    EXPECT_FALSE(model.velocityBarHitsSelected(x));

    model.selectedNoteIDs = {a.id};
    target = model.velocityLaneTarget(x, 99);
    EXPECT_EQ(target->target.id, a.id);
    EXPECT_TRUE(model.velocityBarHitsSelected(x));
    EXPECT_EQ(idList(model.velocityBarTie(1920 + 102)), std::vector<UUID>{c.id});
}

TEST(RollVelocityLane, ABarIsHitWithinSixPoints) {
    const RollDocumentModel model = modelAtBar(0, {rollNote(100, 10)});
    // The reach is inclusive on both sides: 106 and 94 are exactly 6 from the bar at 100.
    EXPECT_EQ(model.velocityBarTie(106).size(), 1u);
    EXPECT_EQ(model.velocityBarTie(94).size(), 1u);
    EXPECT_TRUE(model.velocityBarTie(106.01).empty());
}

TEST(RollVelocityLane, WithoutABarTheLaneFindsACoveringOrNearbyNote) {
    const MIDINote early = rollNote(500, 10);
    const MIDINote late = rollNote(900, 10);
    RollDocumentModel model = modelAtBar(0, {early, late});
    EXPECT_EQ(model.velocityLaneHit(700)->id, late.id);  // equal distance: the later note
    // Nearness is measured to the note's start and reaches 240 ticks: 1140 - 900 = 240 hits and
    // 1141 misses, although the note ends at 910. On the left, 500 - 240 = 260 is the last hit.
    EXPECT_EQ(model.velocityLaneHit(1140)->id, late.id);
    EXPECT_FALSE(model.velocityLaneHit(1141));
    EXPECT_EQ(model.velocityLaneHit(260)->id, early.id);
    EXPECT_FALSE(model.velocityLaneHit(259));

    const MIDINote wide = rollNote(0, 2000, 40);
    const MIDINote top = rollNote(400, 400, 41);
    model.setNotes({wide, top});
    EXPECT_EQ(model.velocityLaneHit(500)->id, top.id);
    model.selectedNoteIDs = {wide.id};
    EXPECT_EQ(model.velocityLaneHit(500)->id, wide.id);
    EXPECT_FALSE(model.velocityLaneHit(2000 + 241));

    // The bars stand at 0 and 400, out of reach of 500, so the target comes from the lane hit and
    // its tie is empty.
    const auto target = model.velocityLaneTarget(500, 500);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->target.id, wide.id);
    EXPECT_TRUE(target->tie.empty());
    EXPECT_FALSE(model.velocityLaneTarget(3000, 3000));
}

TEST(RollVelocityLane, PaintingClampsAndReportsChanges) {
    const MIDINote n = rollNote(0, 480);
    RollDocumentModel model = modelAtBar(0, {n});
    EXPECT_TRUE(model.paintVelocities(100, 0));
    EXPECT_EQ(model.notes()[0].velocity, 1);
    EXPECT_TRUE(model.paintVelocities(100, 200));
    EXPECT_EQ(model.notes()[0].velocity, 127);
    const auto before = model.notes();
    EXPECT_FALSE(model.paintVelocities(100, 127));
    EXPECT_EQ(model.notes(), before);
    EXPECT_FALSE(model.paintVelocities(1000, 50));  // nothing under the pointer
    EXPECT_FALSE(modelAtBar(0).paintVelocities(0, 50));
}

TEST(RollVelocityLane, ASmearPaintsTiedBarsThenCoveringNotes) {
    const MIDINote covering = rollNote(0, 1000, 50);
    const MIDINote bar = rollNote(302, 10, 60);
    const MIDINote other = rollNote(600, 100, 70);
    const RollDocumentModel model = modelAtBar(0, {covering, bar, other});
    // The bar at 302 is 2 points away and comes first, though its note does not sound at 300. At
    // 650 no bar is within reach, so both notes are there because they cover the tick.
    EXPECT_EQ(idList(model.velocityNotes(300)), (std::vector<UUID>{bar.id, covering.id}));
    EXPECT_EQ(idList(model.velocityNotes(650)), (std::vector<UUID>{covering.id, other.id}));
}

TEST(RollVelocityLane, AFastDragPaintsWhatItsSegmentSwept) {
    const MIDINote start = rollNote(100, 10);
    const MIDINote jumped = rollNote(300, 5);
    const MIDINote justPast = rollNote(606, 10);
    const MIDINote tooFar = rollNote(607, 10);
    const MIDINote before = rollNote(0, 60);     // ends before the segment
    const MIDINote reaching = rollNote(10, 80);  // starts before it, sounds into it
    RollDocumentModel model = modelAtBar(2, {start, jumped, justPast, tooFar, before, reaching});
    // The segment spans local 70 to 600 and reaches 6 points past its end: 606 is painted, 607
    // keeps its 100. The note at 10 ends at 90, past 70, so it counts as swept.
    EXPECT_TRUE(model.paintVelocities(3840 + 600, 3840 + 70, 20));  // right to left
    const std::vector<uint8_t> velocities = {20, 20, 20, 100, 100, 20};
    for (size_t i = 0; i < velocities.size(); ++i) EXPECT_EQ(model.notes()[i].velocity, velocities[i]) << i;
    EXPECT_FALSE(model.paintVelocities(3840 + 70, 3840 + 600, 20));
}

TEST(RollVelocityLane, TheSmearThresholdAndVelocityClamp) {
    EXPECT_TRUE(RollDocumentModel::isVelocitySmear(0, 6));
    EXPECT_TRUE(RollDocumentModel::isVelocitySmear(10, 4));
    EXPECT_FALSE(RollDocumentModel::isVelocitySmear(0, 5.99));
    EXPECT_EQ(RollDocumentModel::clampedVelocity(0), 1);
    EXPECT_EQ(RollDocumentModel::clampedVelocity(64), 64);
    EXPECT_EQ(RollDocumentModel::clampedVelocity(255), 127);
}

TEST(VelocityAnchorMath, BandsByWhereTheAnchorLies) {
    // The order of xs does not matter: the span runs from 0 to 200. An anchor at 50, a quarter of
    // the way, tilts; 60 (0.3) and 140 (0.7) are uniform; 150 (0.75) tilts again.
    const std::vector<double> xs = {200, 0, 100};
    const std::pair<double, VelocityAnchorBand> cases[] = {
        {50, VelocityAnchorBand::tiltLeft},   {60, VelocityAnchorBand::uniform},    {140, VelocityAnchorBand::uniform},
        {150, VelocityAnchorBand::tiltRight}, {-500, VelocityAnchorBand::tiltLeft}, {100, VelocityAnchorBand::uniform},
    };
    for (const auto& [anchor, band] : cases) EXPECT_EQ(VelocityAnchorMath::band(xs, anchor), band) << anchor;
    EXPECT_EQ(VelocityAnchorMath::band({100}, 0), VelocityAnchorBand::uniform);
    EXPECT_EQ(VelocityAnchorMath::band({100, 100}, 0), VelocityAnchorBand::uniform);

    EXPECT_DOUBLE_EQ(*VelocityAnchorMath::anchorFraction(xs, 50), 0.25);
    // 500 / 200 = 2.5 is clamped to 1. Bars without any width between them give no span to divide
    // by, so the result is empty.
    EXPECT_DOUBLE_EQ(*VelocityAnchorMath::anchorFraction(xs, 500), 1);
    EXPECT_FALSE(VelocityAnchorMath::anchorFraction({5}, 5));
    EXPECT_FALSE(VelocityAnchorMath::anchorFraction({5, 5}, 5));
}

TEST(VelocityAnchorMath, WeightsFallAwayFromTheAnchor) {
    struct Case {
        std::vector<double> xs;
        double anchor;
        std::vector<double> weights;
    };
    // Weights form a line that is 1 at the bar nearest the anchor and 0 at the far end of the
    // span. Anchor 20 picks bar 0, so it gives the same weights as anchor 0. With 250 the line
    // reaches 1 at 200, and the bar beyond it gets 300 / 200 = 1.5.
    const Case cases[] = {
        {{0, 100, 200}, 0, {1, 0.5, 0}},
        {{0, 100, 200}, 20, {1, 0.5, 0}},
        {{0, 100, 200}, 200, {0, 0.5, 1}},
        {{0, 100, 200}, 100, {1, 1, 1}},              // uniform
        {{0, 100, 200, 300}, 250, {0, 0.5, 1, 1.5}},  // nearest on a tie: the first, 200
        {{300, 0}, 0, {0, 1}},
        {{42}, 0, {1}},
        {{7, 7, 7}, 0, {1, 1, 1}},
        {{}, 0, {}},
    };
    for (const auto& c : cases) {
        const auto weights = VelocityAnchorMath::weights(c.xs, c.anchor);
        ASSERT_EQ(weights.size(), c.weights.size());
        for (size_t i = 0; i < weights.size(); ++i)
            EXPECT_NEAR(weights[i], c.weights[i], 1e-12) << c.anchor << " " << i;
    }
}

TEST(RollVelocityLane, TheSelectionsBandUsesBlockLocalBars) {
    const MIDINote a = rollNote(0, 10);
    const MIDINote b = rollNote(100, 10);
    const MIDINote c = rollNote(200, 10);
    // Bar 3.5 begins at 3.5 * 1920 = 6720, which must come off the anchor first. The unselected
    // note at 5000 must not widen the span, or 140 would lie near its left end and tilt.
    RollDocumentModel model = modelAtBar(3.5, {a, b, c, rollNote(5000, 10)});
    model.selectedNoteIDs = {a.id, b.id, c.id};
    EXPECT_EQ(model.velocityAnchorBand(6720 + 50), VelocityAnchorBand::tiltLeft);
    EXPECT_EQ(model.velocityAnchorBand(6720 + 140), VelocityAnchorBand::uniform);
    EXPECT_EQ(model.velocityAnchorBand(6720 + 150), VelocityAnchorBand::tiltRight);
}

}  // namespace
}  // namespace qarn
