/*
 * Checks the ring of twelve colours and the lookup from instrument code to colour. A code first
 * maps to an optional ring index, and a code without an index gets the fallback grey.
 */
#include <gtest/gtest.h>

#include "model/settings/FunctionalColorRing.h"

namespace qarn {
namespace {

TEST(FunctionalColorRing, BandsAreWholeNumbersOf255ths) {
    // Going round the ring, each step changes one channel by 48, and the last entry leads back to
    // the first in the same way.
    const int expected[12][3] = {{196, 100, 100}, {196, 148, 100}, {196, 196, 100}, {148, 196, 100},
                                 {100, 196, 100}, {100, 196, 148}, {100, 196, 196}, {100, 148, 196},
                                 {100, 100, 196}, {148, 100, 196}, {196, 100, 196}, {196, 100, 148}};
    for (size_t i = 0; i < 12; ++i) {
        const RGBColor& c = FunctionalColorRing::band()[i];
        // The tolerant comparison is needed because dividing by 255 and multiplying again may not
        // return the exact whole number.
        EXPECT_DOUBLE_EQ(c.red * 255, expected[i][0]) << i;
        EXPECT_DOUBLE_EQ(c.green * 255, expected[i][1]) << i;
        EXPECT_DOUBLE_EQ(c.blue * 255, expected[i][2]) << i;
    }
    EXPECT_DOUBLE_EQ(FunctionalColorRing::fallbackGray.red * 255, 139);
    EXPECT_DOUBLE_EQ(FunctionalColorRing::fallbackGray.blue * 255, 163);
    // Indices wrap in both directions: 13 becomes 1 and -1 becomes 11.
    EXPECT_EQ(FunctionalColorRing::band(13), FunctionalColorRing::band()[1]);
    EXPECT_EQ(FunctionalColorRing::band(-1), FunctionalColorRing::band()[11]);
}

TEST(FunctionalColorRing, CodesPickTheirBandAndOthersGetGrey) {
    struct Case {
        const char* code;
        std::optional<int> band;
    };
    // Codes must match in full and in case, so "bar" and "Drum" find no band.
    const Case cases[] = {{"agt", 1},  {"bass", 7}, {"drum", 4},     {"egt", 1},   {"egt2", 1},
                          {"key", 9},  {"ep", 9},   {"strings", 11}, {"sgegt", 1}, {"pad", 6},
                          {"brass", 1}, {"sy", 7},  {"voice", 11},   {"bar", std::nullopt},
                          {"Drum", std::nullopt}, {"", std::nullopt}};
    for (const Case& c : cases) {
        EXPECT_EQ(FunctionalColorRing::index(c.code), c.band) << c.code;
        EXPECT_EQ(FunctionalColorRing::color(c.code),
                  c.band ? FunctionalColorRing::band()[size_t(*c.band)] : FunctionalColorRing::fallbackGray)
            << c.code;
    }
}

}  // namespace
}  // namespace qarn
