/*
 * Pins how a point on the chord pad and the strict flag become a recommender configuration, and
 * checks the named reference points. The expected rows cover the corners, interior points,
 * rounding ties and points outside the unit square.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "theory/ChordRecommender.h"

namespace qarn {
namespace {

using ChordRecommender::Cfg;
using Extras = std::optional<std::vector<std::string>>;

const std::vector<std::string> fiveExtras = {"9", "13", "7b9", "7#11", "alt"};
const std::vector<std::string> twoExtras = {"9", "13"};

TEST(ChordPad, ConfigurationAtPadPoints) {
    struct Case {
        double x, y;
        bool strict;
        Cfg expected;
    };
    // Most fields are rounded from formulas in x and y. Along y = 0, triadBonus drops by 7 per
    // unit of x: 15 at 0, 11.5 rounded to 12 at 0.5, 8 at 1 and 1 at 2. At the origin, strict
    // changes only chromaBonus (-25 to -35), funcWeight (1.5 to 2.4) and cadenceBonus (10 to 28).
    const Case cases[] = {
        {0, 0, false, {15, -10, -25, 1.5, 10, 1, 8, 0, std::nullopt, true}},
        {1, 1, false, {-5, 12, 12, 0.6, 0, 8, 15, 0, fiveExtras, false}},
        {0, 1, false, {-5, 12, -10, 0.8, 0, 6, 12, 0, fiveExtras, false}},
        {1, 0, false, {8, -5, 8, 1.0, 5, 2, 12, 0, std::nullopt, false}},
        {0, 0, true, {15, -10, -35, 2.4, 28, 1, 8, 0, std::nullopt, true}},
        // Halves round away from zero: -8.5 gives -9 (floor(x + 0.5) and banker's rounding give -8).
        {0.5, 0, false, {12, -8, -9, 1.25, 8, 2, 10, 7, std::nullopt, false}},
        // 2.5 gives 3 (banker's 2) and -20.5 gives -21 (both others -20).
        {0, 0.3, false, {9, -3, -21, 1.29, 7, 3, 9, 0, std::nullopt, true}},
        {0.72, 0.2, false, {7, -3, 0, 1.04, 5, 3, 12, 4, std::nullopt, false}},
        {0.4, 0.2, false, {9, -4, -10, 1.18, 6, 2, 10, 0, std::nullopt, false}},
        // 4.5 gives 5 and -14.5 gives -15 (banker's 4 and -14).
        {0, 0.7, false, {1, 5, -15, 1.01, 3, 5, 11, 0, twoExtras, false}},
        {0, 0.5, false, {5, 1, -18, 1.15, 5, 4, 10, 0, std::nullopt, false}},
        {0.3, 0, false, {13, -9, -15, 1.35, 9, 1, 9, 0, std::nullopt, false}},
        {0, 0.4, false, {7, -1, -19, 1.22, 6, 3, 10, 0, std::nullopt, false}},
        // Outside the square the same formulas extrapolate; nothing is clamped.
        {2, 0, false, {1, 0, 41, 0.5, 0, 3, 16, -13, std::nullopt, false}},
        {-1, -1, false, {49, -42, -84, 3.0, 30, -4, -1, 0, std::nullopt, true}},
    };
    for (const Case& c : cases) {
        const Cfg cfg = ChordRecommender::cfgFromXY(c.x, c.y, c.strict);
        // Names the pad point in each failure message, since the loop runs all rows through the
        // same expectations.
        const std::string at = "(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")";
        EXPECT_EQ(cfg.triadBonus, c.expected.triadBonus) << at;
        EXPECT_EQ(cfg.extBonus, c.expected.extBonus) << at;
        EXPECT_EQ(cfg.chromaBonus, c.expected.chromaBonus) << at;
        // funcWeight is an unrounded double, so a value such as 1.29 needs a comparison that
        // tolerates the last few bits.
        EXPECT_DOUBLE_EQ(cfg.funcWeight, c.expected.funcWeight) << at;
        EXPECT_EQ(cfg.cadenceBonus, c.expected.cadenceBonus) << at;
        EXPECT_EQ(cfg.maxExts, c.expected.maxExts) << at;
        EXPECT_EQ(cfg.maxRecs, c.expected.maxRecs) << at;
        EXPECT_EQ(cfg.susBonus, c.expected.susBonus) << at;
        EXPECT_EQ(cfg.extraExts, c.expected.extraExts) << at;
        EXPECT_EQ(cfg.dimWelcome, c.expected.dimWelcome) << at;
    }
}

TEST(ChordPad, ReferencePoints) {
    const auto& points = ChordRecommender::refPoints();
    // Stops the test on a wrong size, because the loop and the checks below index the list
    // directly.
    ASSERT_EQ(points.size(), 6u);
    // The order is part of the expectation: ids are compared by position, and index 3 is the pop
    // point.
    const char* ids[] = {"minimal", "classic", "standard", "pop", "jazzStd", "modernJazz"};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(points[i].id, ids[i]);
    // The same coordinates appear as a row in the configuration table above, so moving this point
    // calls for a new row there to keep it covered.
    EXPECT_EQ(points[3].x, 0.72);
    EXPECT_EQ(points[3].y, 0.2);
    EXPECT_EQ(ChordRecommender::corners().size(), 4u);
}

}  // namespace
}  // namespace qarn
