#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

// A whole double as a 64-bit integer; nothing when it is NaN, infinite or outside [-2^63, 2^63).
// Both bounds are exact doubles, so the check is exact and the conversion always defined.
inline std::optional<int64_t> int64FromWhole(double whole) {
    constexpr double twoTo63 = 9223372036854775808.0;
    if (!(whole >= -twoTo63 && whole < twoTo63)) return std::nullopt;
    return static_cast<int64_t>(whole);
}

// A decimal integer with an optional "+" or "-" and nothing else, within 64 bits
// ("-9223372036854775808" included); nothing otherwise.
std::optional<int64_t> parseSignedDecimal(std::string_view text);

// The value of one hexadecimal digit of either case; -1 for any other character.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A complete decimal literal: optional "+" or "-", digits with an optional fraction (at least one
// digit in all), optional exponent ("e" or "E", optional sign, digits). No white space, no
// hexadecimal form, no "inf" or "nan"; nothing when the value does not fit a finite double.
std::optional<double> parseDecimalReal(std::string_view text);

// A number as its shortest text that reads back exactly, whole numbers with ".0" (12 gives
// "12.0"); very large and very small magnitudes in exponent form ("1e+16", "1e-05"); "nan",
// "inf" and "-inf" for the rest.
std::string realText(double value);
// realText for a 32-bit real, with the float's own shortest digits (0.1f gives "0.1", not the
// double's "0.10000000149011612"); exponent form from 2^24 on.
std::string floatText(float value);

}  // namespace qarn
