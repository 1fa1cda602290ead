/*
 * Checks the numeric conversions: a whole double to `int64_t`, text to integer, text to real, and
 * reals and floats to text. Each test feeds literal cases through one function and compares
 * exactly. Input that cannot be represented or parsed must come back as an empty optional, not as
 * a clamped or partial value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/Numeric.h"

namespace qarn {
namespace {

constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
constexpr int64_t highest = std::numeric_limits<int64_t>::max();

TEST(Numeric, Int64FromWholeAcceptsExactlyTheSignedRange) {
    EXPECT_EQ(int64FromWhole(0.0), 0);
    EXPECT_EQ(int64FromWhole(-9223372036854775808.0), lowest);
    // Doubles just below 2^63 are 1024 apart, so the next one up is 2^63 itself, one past
    // `highest`. Comparing against `highest` converted to double would round the bound up to 2^63
    // and let that value through.
    EXPECT_EQ(int64FromWhole(9223372036854774784.0), 9223372036854774784);  // largest double below 2^63
    EXPECT_EQ(int64FromWhole(9223372036854775808.0), std::nullopt);
    EXPECT_EQ(int64FromWhole(std::nextafter(-9223372036854775808.0, -INFINITY)), std::nullopt);
    EXPECT_EQ(int64FromWhole(NAN), std::nullopt);
    EXPECT_EQ(int64FromWhole(INFINITY), std::nullopt);
    EXPECT_EQ(int64FromWhole(-INFINITY), std::nullopt);
}

TEST(Numeric, ParseSignedDecimal) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    // The limits differ by sign: magnitude 2^63 is valid only after a minus. 18446744073709551616
    // is 2^64, which would wrap to 0 in unchecked 64-bit arithmetic.
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-0", 0},
        {"-15", -15},
        {"007", 7},
        {"9223372036854775807", highest},
        {"-9223372036854775808", lowest},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"١٢", std::nullopt},  // digits of other scripts are not decimal here
    };
    for (const Case& c : cases) EXPECT_EQ(parseSignedDecimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(Numeric, ParseDecimalReal) {
    // Too small and too large differ: 1e-400 becomes 0.0, while 1e400 is refused rather than
    // turned into infinity.
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        // clang-format off
        {"0", 0.0},       {"+1.5", 1.5},     {"-2", -2.0},     {".5", 0.5},       {"5.", 5.0},
        {"1e3", 1000.0},  {"1E-2", 0.01},    {"-1.25e+2", -125.0}, {"1e-400", 0.0},
        {"", std::nullopt},    {".", std::nullopt},    {"+", std::nullopt},   {"e5", std::nullopt},
        {"1e", std::nullopt},  {"1e+", std::nullopt},  {" 1", std::nullopt},  {"1 ", std::nullopt},
        {"1x", std::nullopt},  {"0x10", std::nullopt}, {"inf", std::nullopt}, {"-infinity", std::nullopt},
        {"nan", std::nullopt}, {"1e400", std::nullopt}, {"--1", std::nullopt}, {"1,5", std::nullopt},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_EQ(parseDecimalReal(c.text), c.value) << '"' << c.text << '"';
}

TEST(Numeric, RealTextIsShortestWithAFraction) {
    // Whole values gain ".0" only in plain notation; 1e+17, nan and inf stay bare. Comparing text
    // also tells -0.0 from 0.0, which compare equal as numbers.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {4.0, "4.0"}, {-6.0, "-6.0"},    {0.0, "0.0"},        {-0.0, "-0.0"},     {2.5, "2.5"},
        {0.1, "0.1"}, {1e17, "1e+17"},   {1e-5, "1e-05"},     {0.0001, "0.0001"}, {123456.75, "123456.75"},
        {NAN, "nan"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(realText(c.value), c.text) << c.text;
}

TEST(Numeric, FloatTextUsesTheFloatsOwnShortestDigits) {
    // Widened to double, 0.1f is about 0.100000001490116, so formatting it as a double would
    // expose those extra digits.
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.1f, "0.1"},
        {0.995f, "0.995"},
        {1.0f, "1.0"},
        {-0.0f, "-0.0"},
        {16777216.0f, "1.6777216e+07"},
        {16777215.0f, "16777215.0"},
        {1e-5f, "1e-05"},
        {NAN, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(floatText(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace qarn
