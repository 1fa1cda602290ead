/*
 * Checks the helpers that read numbers from text and from JSON values, mostly through tables of
 * input and expected result. An empty optional means the input gives no number. Whole numbers
 * taken from JSON values or reals are held at the 64-bit limits when too large, whereas integer
 * text beyond those limits is refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "edit/LooseJson.h"
#include "platform/Json.h"

namespace qarn {
namespace {

using namespace loose_json;

TEST(LooseJsonTest, RealTexts) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const Case cases[] = {
        // clang-format off
        {"1", 1},           {"-2.5", -2.5},      {"+3", 3},         {".5", 0.5},           {"5.", 5},
        {"1e3", 1000},      {"1E-2", 0.01},      {"0x10", 16},      {"0x1p3", 8},          {"-0", 0},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"\t1", std::nullopt}, {"", std::nullopt}, {"1,5", std::nullopt},
        {"abc", std::nullopt}, {"1e", std::nullopt}, {"--1", std::nullopt}, {"1x", std::nullopt},
        // clang-format on
    };
    // The whole text has to form the number: 1e and 1x are refused, not read as 1, and so is any
    // surrounding space.
    for (const Case& c : cases) EXPECT_EQ(parseReal(c.text), c.value) << '"' << c.text << '"';
    EXPECT_TRUE(std::isinf(*parseReal("inf")));
    EXPECT_TRUE(std::isinf(*parseReal("-Infinity")));
    // NaN is unequal to itself, so it cannot be a row in the table compared with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(*parseReal("nan")));
    // clang-format off
    EXPECT_EQ(parseReal(std::string_view("1\0" "2", 3)), std::nullopt);
    // clang-format on
}

TEST(LooseJsonTest, IntegerTexts) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        // clang-format off
        {"0", 0},  {"+7", 7}, {"-7", -7}, {"007", 7},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"1.0", std::nullopt}, {" 1", std::nullopt},
        {"1e2", std::nullopt}, {"٣", std::nullopt},
        // clang-format on
    };
    for (const Case& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << '"' << c.text << '"';
}

TEST(LooseJsonTest, NumbersAndWholeNumbers) {
    struct Case {
        const char* json;
        std::optional<double> real;
        std::optional<int64_t> whole;
    };
    const Case cases[] = {
        // clang-format off
        {"3", 3, 3},          {"-3.9", -3.9, -3},   {"true", 1, 1},        {"false", 0, 0},
        {"\"3\"", std::nullopt, std::nullopt},      {"null", std::nullopt, std::nullopt},
        // clang-format on
        {"18446744073709551615", 18446744073709551615.0, INT64_MAX},
        {"-1e300", -1e300, INT64_MIN},
        {"[]", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const Json value = json::parse(c.json);
        EXPECT_EQ(number(&value), c.real) << c.json;
        // The fraction is cut toward zero, so -3.9 gives -3. Booleans count as 1 and 0, but a
        // string holding a digit is not converted.
        EXPECT_EQ(wholeNumber(&value), c.whole) << c.json;
    }
    // JSON text has no way to write NaN, so the value is built directly.
    const Json nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(wholeNumber(&nan), std::nullopt);
}

TEST(LooseJsonTest, RoundingAndTrimming) {
    // Halves round away from zero in both directions.
    EXPECT_EQ(rounded(2.5), 3);
    EXPECT_EQ(rounded(-2.5), -3);
    EXPECT_EQ(rounded(2.4999), 2);
    EXPECT_EQ(rounded(NAN), std::nullopt);
    EXPECT_EQ(rounded(INFINITY), INT64_MAX);
    EXPECT_EQ(truncated(-INFINITY), INT64_MIN);
    EXPECT_EQ(truncated(-0.9), 0);
    EXPECT_EQ(trimSpacesAndTabs(" \t x y\t "), "x y");
    // Line breaks are not trimmed, only spaces and tabs.
    EXPECT_EQ(trimSpacesAndTabs("\nx\n"), "\nx\n");
    const Json object = json::parse(R"({"a":null})");
    // Must be fatal because the next line dereferences the pointer. A key holding null counts as
    // found, unlike a missing key.
    ASSERT_NE(find(object, "a"), nullptr);
    EXPECT_TRUE(find(object, "a")->is_null());
    EXPECT_EQ(find(object, "b"), nullptr);
    // Looking up a key in something that is not an object gives a null pointer, not an exception.
    EXPECT_EQ(find(json::parse("[1]"), "a"), nullptr);
}

}  // namespace
}  // namespace qarn
