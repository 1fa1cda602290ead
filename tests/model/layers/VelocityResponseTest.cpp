/*
 * Pins down how a played velocity is reshaped by an optional 127-entry curve and a tilt across the
 * keyboard, and how that curve is drawn and edited. Curves are normalised first, so the identity
 * is stored as no curve and equality stays simple. Mapping then reads the curve and adds the
 * tilt's offset. The painter edits entries by column and hands back a normalised response, and the
 * geometry converts between plot positions and the same columns and values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "model/layers/VelocityCurvePainter.h"
#include "model/layers/VelocityPlotGeometry.h"
#include "model/layers/VelocityResponse.h"

namespace qarn {
namespace {

using Curve = std::vector<std::uint8_t>;

Curve identity() { return VelocityResponse::identityCurve(); }

TEST(VelocityResponseTest, NormalizedCurve) {
    EXPECT_EQ(VelocityResponse::normalizedCurve(std::nullopt), std::nullopt);
    // A curve needs exactly 127 entries, one for each velocity from 1 to 127, so velocity v sits
    // at index v - 1. Another length counts as no curve and is neither padded nor cut.
    EXPECT_EQ(VelocityResponse::normalizedCurve(Curve(126, 64)), std::nullopt);
    EXPECT_EQ(VelocityResponse::normalizedCurve(Curve(128, 64)), std::nullopt);
    EXPECT_EQ(VelocityResponse::normalizedCurve(Curve()), std::nullopt);
    // Entries out of range are clamped to 1..127, and the curve is kept.
    EXPECT_EQ(VelocityResponse::normalizedCurve(Curve(127, 0)), Curve(127, 1));
    EXPECT_EQ(VelocityResponse::normalizedCurve(Curve(127, 255)), Curve(127, 127));
    EXPECT_EQ(VelocityResponse::normalizedCurve(identity()), std::nullopt);
    Curve changed = identity();
    // Index 40 holds 41 in the identity, so 90 is a real change and the curve survives.
    changed[40] = 90;
    EXPECT_EQ(VelocityResponse::normalizedCurve(changed), changed);
    // Clamping can turn a curve into the identity: 0 in the first entry reads as 1.
    Curve nearly = identity();
    nearly[0] = 0;
    EXPECT_EQ(VelocityResponse::normalizedCurve(nearly), std::nullopt);
}

TEST(VelocityResponseTest, ConstructionTiltAndIdentity) {
    const VelocityResponse nan(std::nullopt, NAN);
    EXPECT_EQ(nan.keyTilt, 0);
    EXPECT_TRUE(nan.isIdentity());
    // A finite tilt is clamped to its limit, but a NaN or infinite one becomes 0, so infinity does
    // not end up as full tilt.
    EXPECT_EQ(VelocityResponse(std::nullopt, 2.5).keyTilt, 1);
    EXPECT_EQ(VelocityResponse(std::nullopt, -INFINITY).keyTilt, 0);
    EXPECT_FALSE(VelocityResponse(std::nullopt, 0.1).isIdentity());
    EXPECT_FALSE(VelocityResponse(Curve(127, 64)).isIdentity());
    EXPECT_EQ(VelocityResponse(identity()).curve(), std::nullopt);
    EXPECT_EQ(VelocityResponse().effectiveCurve(), identity());
    EXPECT_TRUE(VelocityResponse::none().isIdentity());
    EXPECT_EQ(VelocityResponse::clampVelocity(0), 1);
    EXPECT_EQ(VelocityResponse::clampVelocity(1000), 127);

    // Equality and hashing: 0 and -0 alike; a curve differs from none.
    VelocityResponse a(std::nullopt, 0.0);
    // The two zeros compare equal but differ in their bits, so hashing the raw bits would break
    // the rule that equal values hash alike.
    VelocityResponse b(std::nullopt, -0.0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<VelocityResponse>{}(a), std::hash<VelocityResponse>{}(b));
    EXPECT_NE(a, VelocityResponse(Curve(127, 64)));
    EXPECT_NE(std::hash<VelocityResponse>{}(VelocityResponse(Curve(127, 64))),
              std::hash<VelocityResponse>{}(VelocityResponse(Curve(127, 65))));
    a.keyTilt = 5;  // direct assignment stores the value as given
    EXPECT_EQ(a.keyTilt, 5);
}

TEST(VelocityResponseTest, MapAtTheEdges) {
    for (int v = 1; v <= 127; ++v)
        ASSERT_EQ(VelocityResponse::map(64, static_cast<std::uint8_t>(v), std::nullopt, 0), v);
    EXPECT_EQ(VelocityResponse::map(64, 0, std::nullopt, 0), 1);
    EXPECT_EQ(VelocityResponse::map(64, 255, std::nullopt, 0), 127);

    struct Case {
        std::uint8_t note;
        std::uint8_t velocity;
        std::optional<Curve> curve;
        double tilt;
        std::uint8_t expected;
    };
    // The offset is (note - 60) / 60 * tilt * 32, with the key distance capped at 1. Note 120 at
    // tilt 0.5 adds 16, so 100 becomes 116. Note 127 lies 67 keys above the pivot but still moves
    // by no more than 32, so 127 at tilt -1 gives 95. The sum is rounded and then held to 1..127.
    const Case cases[] = {
        {60, 100, std::nullopt, 1, 100},  // the pivot ignores any tilt
        {60, 100, std::nullopt, -1, 100},     {120, 100, std::nullopt, 0.5, 116},
        {120, 100, std::nullopt, 1, 127},     {90, 50, std::nullopt, 1, 66},
        {0, 20, std::nullopt, 1, 1},  // never 0
        {0, 50, std::nullopt, 1, 18},         {0, 50, std::nullopt, -1, 82},
        {127, 100, Curve(127, 127), 0, 127},  {127, 100, Curve(127, 127), -1, 95},
        {127, 1, Curve(127, 127), -1, 95},    {64, 100, Curve(126, 1), 0, 100},  // a curve of another length is ignored
        {64, 0, Curve(127, 50), 0, 50},                                          // velocity 0 reads the first entry
        {75, 100, std::nullopt, 5, 108},  // the tilt is clamped to 1: 15/60 * 32 = 8
        {75, 100, std::nullopt, NAN, 100},    {75, 100, std::nullopt, INFINITY, 100},
        {75, 100, std::nullopt, 0.0625, 101},  // 100 + 0.5 rounds away from zero
        {45, 100, std::nullopt, 0.0625, 100},  // 100 - 0.5 is 99.5, which rounds up
    };
    for (const auto& c : cases)
        EXPECT_EQ(VelocityResponse::map(c.note, c.velocity, c.curve, c.tilt), c.expected)
            << "note " << int(c.note) << " velocity " << int(c.velocity) << " tilt " << c.tilt;

    const VelocityResponse response(Curve(127, 64), 0.5);
    // The curve comes first and the tilt second: velocity 10 reads 64, then note 120 at tilt 0.5
    // adds 16.
    EXPECT_EQ(response.mappedVelocity(120, 10), 80);
}

TEST(VelocityResponseTest, Lookup) {
    Curve curve = identity();
    curve[0] = 10;
    curve[126] = 90;
    // The tilt of 1 must not show in any result below, because lookup reads the curve alone.
    const VelocityResponse response(curve, 1);
    EXPECT_EQ(response.lookup(0), 10);
    // Velocities 0 and 1 share the first entry, and anything above 127 reads the last.
    EXPECT_EQ(response.lookup(1), 10);
    EXPECT_EQ(response.lookup(500), 90);
    EXPECT_EQ(response.lookup(64), 64);
    EXPECT_EQ(VelocityResponse().lookup(-3), 1);
    EXPECT_EQ(VelocityResponse().lookup(77), 77);
}

TEST(VelocityCurvePainterTest, Segments) {
    Curve curve = identity();
    // Both end columns are written. The end value 0 is raised to 1 before interpolating; from a
    // raw 0 the middle column would be 10 and not 11. The return value tells whether any entry
    // changed.
    EXPECT_TRUE(VelocityCurvePainter::apply(10, 20, 0, 0, curve));
    EXPECT_EQ(curve[0], 1);
    EXPECT_EQ(curve[10], 20);
    EXPECT_EQ(curve[5], 11);   // 1 + 19 * 0.5 = 10.5 rounds away from zero
    EXPECT_EQ(curve[11], 12);  // untouched
    Curve reversed = identity();
    VelocityCurvePainter::apply(0, 0, 10, 20, reversed);
    EXPECT_EQ(reversed, curve);  // the direction does not change the entries

    // Writing what is stored changes nothing.
    EXPECT_FALSE(VelocityCurvePainter::apply(10, 20, 0, 0, curve));
    // A stroke of one column: index 50 of the identity already holds 51.
    EXPECT_FALSE(VelocityCurvePainter::apply(50, 51, 50, 51, curve));

    // Columns beyond the plot are clamped: the segment covers all 127 entries.
    Curve flat = identity();
    EXPECT_TRUE(VelocityCurvePainter::apply(-5, 64, 300, 64, flat));
    EXPECT_EQ(flat, Curve(127, 64));

    Curve shortCurve(10, 5);
    // A curve of the wrong length is refused as a whole, even though columns 0 to 9 exist in it.
    EXPECT_FALSE(VelocityCurvePainter::apply(0, 100, 9, 100, shortCurve));
    EXPECT_EQ(shortCurve, Curve(10, 5));
}

TEST(VelocityCurvePainterTest, PaintKeepsTiltAndReturnsToIdentity) {
    // With no stored curve, painting starts from the identity, so column 39 keeps its value of 40.
    const VelocityResponse painted = VelocityCurvePainter::paint(VelocityResponse(std::nullopt, 0.25), 40, 100);
    ASSERT_TRUE(painted.curve());
    EXPECT_EQ((*painted.curve())[40], 100);
    EXPECT_EQ((*painted.curve())[39], 40);
    EXPECT_EQ(painted.keyTilt, 0.25);
    // Putting 41 back at column 40 restores the identity, which is stored as no curve again.
    const VelocityResponse back = VelocityCurvePainter::paint(painted, 40, 41);
    EXPECT_EQ(back.curve(), std::nullopt);
    const VelocityResponse ramp = VelocityCurvePainter::paint(VelocityResponse(), 0, 127, 126, 1);
    EXPECT_EQ((*ramp.curve())[0], 127);
    // Column 63 is halfway along: 127 - 126 * 63 / 126 = 64.
    EXPECT_EQ((*ramp.curve())[63], 64);
    EXPECT_EQ((*ramp.curve())[126], 1);
}

TEST(VelocityPlotGeometryTest, CellsAndPoints) {
    using G = VelocityPlotGeometry;
    // A width of 63.5 would make columns 0.5 wide and give column 20; with the minimum width of 1,
    // x = 10 is column 10.
    EXPECT_EQ(G::columnValue(G::Point{10, 0}, G::Size{63.5, 100}).first, 10);  // column width held at 1
    EXPECT_EQ(G::columnValue(G::Point{10, 0}, G::Size{254, 100}).first, 5);
    EXPECT_EQ(G::columnValue(G::Point{10, 0}, G::Size{254, 100}).second, 127);  // the top edge
    EXPECT_EQ(G::columnValue(G::Point{10, 100}, G::Size{254, 100}).second, 1);  // the bottom edge reads 0, shown as 1
    EXPECT_EQ(G::columnValue(G::Point{10, 50}, G::Size{254, 100}).second, 64);  // 63.5 rounds up
    EXPECT_EQ(G::columnValue(G::Point{-40, 500}, G::Size{254, 100}), (std::pair<std::int64_t, std::int64_t>{0, 1}));
    EXPECT_EQ(G::columnValue(G::Point{1e9, -1e9}, G::Size{254, 100}),
              (std::pair<std::int64_t, std::int64_t>{126, 127}));
    // NaN must be caught before the conversion to an integer, which is undefined for it. It lands
    // on column 0 and the lowest value.
    EXPECT_EQ(G::columnValue(G::Point{NAN, NAN}, G::Size{254, 100}), (std::pair<std::int64_t, std::int64_t>{0, 1}));
    // An empty plot still answers: columns keep their minimum width, so x = 3 is column 3, and a
    // height of 0 gives value 1 without dividing by it.
    EXPECT_EQ(G::columnValue(G::Point{3, 0.5}, G::Size{0, 0}), (std::pair<std::int64_t, std::int64_t>{3, 1}));

    const G::Rect plot{{100, 20}, {254, 127}};
    EXPECT_EQ(G::columnValue(plot, G::Point{110, 20}), (std::pair<std::int64_t, std::int64_t>{5, 127}));
    auto near = [](G::Point a, G::Point b) { return std::fabs(a.x - b.x) < 1e-9 && std::fabs(a.y - b.y) < 1e-9; };
    // Points sit at the centre of their column. Columns here are 2 wide, so column 0 is drawn at
    // 100 + 1 and column 126 at 100 + 253.
    EXPECT_TRUE(near(G::point(0, 127, plot), G::Point{101, 20}));
    EXPECT_TRUE(near(G::point(126, 1, plot), G::Point{353, 146}));
    // Negative extents are read as the rectangle they span: its left edge is 10 - 127 = -117, so
    // the first column's centre is -116.5, and its bottom edge is 10. The value 0 is drawn on that
    // edge and not raised to 1.
    EXPECT_TRUE(near(G::point(0, 0, G::Rect{{10, 10}, {-127, -127}}), G::Point{-116.5, 10}));
    // A cell's drawn point reads back as that cell.
    for (std::int64_t column : {0, 17, 126})
        for (std::int64_t value : {1, 64, 127})
            EXPECT_EQ(G::columnValue(plot, G::point(column, value, plot)),
                      (std::pair<std::int64_t, std::int64_t>{column, value}));
}

}  // namespace
}  // namespace qarn
