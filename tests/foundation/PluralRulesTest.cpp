/*
 * Checks how a rule code and a signed 64-bit count map to a plural category, and which rule codes
 * are recognised. Table rows drive the category checks, while separate tests cover the two ends of
 * the integer range and the exact matching of codes. An unrecognised code, such as "xx" or the
 * upper-case "EN", still gives a category: "other".
 */
#include <gtest/gtest.h>

#include <limits>

#include "foundation/PluralRules.h"

namespace qarn {
namespace {

struct Expect {
    const char* rule;
    const char* category;
    std::vector<std::int64_t> counts;
};

TEST(PluralRules, CategoriesByRule) {
    // Russian counts sit on both sides of the teens exception: 1, 21 and 101 are "one", but 11 and
    // 111 are "other", so the last two digits matter before the last one. The row with -21 shows
    // that the sign is ignored.
    const std::vector<Expect> table = {
        {"ru", "one", {1, 21, 101, -21}},
        {"ru", "few", {2, 3, 4, 22, 104}},
        {"ru", "other", {0, 5, 11, 12, 14, 25, 111, 112}},
        {"uk", "one", {1, 31}},
        {"uk", "few", {23}},
        {"uk", "other", {13, 5}},
        {"pl", "one", {1}},
        {"pl", "few", {2, 22, 24}},
        {"pl", "other", {0, 5, 12, 21, 25}},
        {"ar", "zero", {0}},
        {"ar", "one", {1}},
        {"ar", "two", {2}},
        {"ar", "few", {3, 10, 103}},
        {"ar", "many", {11, 99, 111}},
        {"ar", "other", {100, 101, 102}},
        {"en", "one", {1, -1}},
        {"en", "other", {0, 2, 21}},
        {"fr", "other", {0}},
        {"zh", "other", {0, 1, 2}},
        {"ja", "other", {1}},
        {"EN", "other", {1}},
        {"", "other", {1}},
        {"xx", "other", {1, 2}},
    };
    for (const auto& row : table)
        for (std::int64_t n : row.counts)
            EXPECT_EQ(PluralRules::category(row.rule, n), row.category) << row.rule << " " << n;
}

TEST(PluralRules, ExtremeCountsDoNotOverflow) {
    // The magnitude of this minimum does not fit in a signed 64-bit integer, so plain negation
    // would overflow.
    EXPECT_EQ(PluralRules::category("en", std::numeric_limits<std::int64_t>::min()), "other");
    // |INT64_MIN| = 9223372036854775808: ends in 08, so "few" in Arabic.
    EXPECT_EQ(PluralRules::category("ar", std::numeric_limits<std::int64_t>::min()), "few");
    EXPECT_EQ(PluralRules::category("ru", std::numeric_limits<std::int64_t>::max()), "other");  // ...807
}

TEST(PluralRules, KnownCodesAreExact) {
    for (const char* code : {"zh", "ja", "ko", "th", "vi", "id", "ms", "en", "de", "fr", "es",
                             "pt", "it", "nl", "sv", "tr", "he", "hi", "ru", "uk", "pl", "ar"})
        EXPECT_TRUE(PluralRules::isKnown(code)) << code;
    for (const char* code : {"EN", "", "zh-Hans", "en ", "cs"}) EXPECT_FALSE(PluralRules::isKnown(code)) << code;
}

}  // namespace
}  // namespace qarn
