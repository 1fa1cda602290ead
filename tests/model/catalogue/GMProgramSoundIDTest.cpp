/*
 * Checks the conversion between program numbers 0 to 127 and identifiers of the form "gm-" plus
 * the number, in both directions, with an empty optional for whatever does not fit.
 */
#include <gtest/gtest.h>

#include "model/catalogue/GMProgramSoundID.h"

namespace qarn {
namespace {

TEST(GMProgramSoundID, MakesIdentifiersForProgramsInRangeOnly) {
    EXPECT_EQ(GMProgramSoundID::soundID(0), "gm-0");
    EXPECT_EQ(GMProgramSoundID::soundID(127), "gm-127");
    EXPECT_EQ(GMProgramSoundID::soundID(128), std::nullopt);
    EXPECT_EQ(GMProgramSoundID::soundID(-1), std::nullopt);
    EXPECT_EQ(GMProgramSoundID::soundID(INT64_MIN), std::nullopt);
    for (int64_t p = 0; p <= 127; ++p) EXPECT_EQ(GMProgramSoundID::program(*GMProgramSoundID::soundID(p)), p);
}

// After the exact prefix comes an optional single sign and then digits to the very end, with no
// spaces. The value decides, not the length: many leading zeros before 1 still give 1, while a
// number too large for 64 bits gives nothing. "-0" is 0 and passes the range check.
TEST(GMProgramSoundID, ReadsProgramsByTheIntegerRules) {
    struct Case {
        const char* id;
        std::optional<int64_t> program;
    };
    const Case cases[] = {
        {"gm-0", 0},
        {"gm-127", 127},
        {"gm-128", std::nullopt},
        {"gm-007", 7},
        {"gm-+5", 5},
        {"gm--0", 0},
        {"gm--1", std::nullopt},
        {"gm-", std::nullopt},
        {"GM-5", std::nullopt},
        {"gm-5 ", std::nullopt},
        {"gm- 5", std::nullopt},
        {"gm-5a", std::nullopt},
        {"gm-+", std::nullopt},
        {"gm-+-1", std::nullopt},
        {"gm-99999999999999999999", std::nullopt},
        {"gm-9223372036854775807", std::nullopt},
        {"gm--9223372036854775808", std::nullopt},
        {"gm-00000000000000000000000000000000000000001", 1},
        {"drumkit-0", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(GMProgramSoundID::program(c.id), c.program) << c.id;
}

}  // namespace
}  // namespace qarn
