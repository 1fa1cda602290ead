/*
 * Converts between numbers and decimal text without depending on the process locale. Both parsers
 * accept a text only when it is consumed to its last character, and give nothing otherwise. For
 * writing, one template serves both widths: it takes the shortest round-trip digits from
 * std::to_chars and lays them out in plain or exponent form itself.
 */
#include "platform/Numeric.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qarn {

std::optional<int64_t> parseSignedDecimal(std::string_view text) {
    bool negative = false;
    // The sign is taken off here because std::from_chars accepts no "+", and no "-" for an
    // unsigned type. A second sign, as in "--5", therefore fails below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // The magnitude is read unsigned (digits only) so that the most negative value fits.
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr uint64_t largest = std::numeric_limits<int64_t>::max();
    // The negative side reaches one further: "-9223372036854775808" has magnitude largest + 1 and
    // passes, while the same digits without the sign are refused.
    if (magnitude > largest + (negative ? 1 : 0)) return std::nullopt;
    if (!negative) return static_cast<int64_t>(magnitude);
    // The magnitude 2^63 has no positive int64_t to negate, so that one case is returned directly.
    return magnitude == largest + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
}

std::optional<double> parseDecimalReal(std::string_view text) {
    std::size_t i = 0;
    const auto digitsFrom = [&](std::size_t from) {
        std::size_t end = from;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        return end - from;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Counted over both sides of the point, so "5." and ".5" pass but "." alone does not.
    std::size_t mantissaDigits = digitsFrom(i);
    i += mantissaDigits;
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction = digitsFrom(i + 1);
        mantissaDigits += fraction;
        i += 1 + fraction;
    }
    if (mantissaDigits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponentDigits = digitsFrom(i);
        if (exponentDigits == 0) return std::nullopt;
        i += exponentDigits;
    }
    // The grammar is checked in full before converting, because strtod_l alone would also take
    // leading white space, "inf", "nan" and hexadecimal forms.
    if (i != text.size()) return std::nullopt;
    // The C locale's decimal point, whatever locale the process has chosen.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    const double value = strtod_l(copy.c_str(), nullptr, cLocale);
    // Overflow such as "1e999" comes back as infinity and is refused.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

namespace {

// The text realText documents, for a real of either width.
// Exponent form from 2^`largeExponent` on (where the type's whole numbers stop being exact).
template <class Real> std::string shortestRealText(Real value, int largeExponent) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero is settled here, with its sign read by signbit because -0.0 < 0 is false.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits and the decimal exponent of the first digit.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string scientific(buffer, result.ptr);
    const std::size_t e = scientific.find('e');
    std::string digits;
    for (std::size_t i = 0; i < e; ++i)
        if (scientific[i] != '.') digits += scientific[i];
    // The writer's own exponent: an optional sign and decimal digits.
    const char* exponentText = scientific.c_str() + e + 1;
    // std::from_chars would stop at a "+", leaving the exponent 0.
    if (*exponentText == '+') ++exponentText;
    int exponent = 0;
    std::from_chars(exponentText, scientific.c_str() + scientific.size(), exponent);
    std::string out = value < 0 ? "-" : "";
    if (exponent < -4 || std::fabs(value) >= std::ldexp(Real(1), largeExponent)) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char exponentText[16];
        std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + exponentText;
    }
    // For 0.00012 the digits are "12" and the exponent -4, so three zeros follow the point:
    // "0.00012".
    if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    // The exponent places the point: 1234.5 has digits "12345" and exponent 3, so four digits
    // stand before it. 1200 has just "12" and is padded to "1200.0".
    const auto wholeDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= wholeDigits) return out + digits + std::string(wholeDigits - digits.size(), '0') + ".0";
    return out + digits.substr(0, wholeDigits) + "." + digits.substr(wholeDigits);
}

}  // namespace

std::string realText(double value) { return shortestRealText(value, 54); }

std::string floatText(float value) { return shortestRealText(value, 24); }

}  // namespace qarn
