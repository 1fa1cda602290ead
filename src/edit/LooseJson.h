#pragma once
// Loose reading of tool arguments: JSON objects written by the assistant model or an outside
// agent, whose values may have any type. A value of a type a key does not accept counts as absent;
// nothing here throws.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

using Json = nlohmann::json;

namespace loose_json {

// The value under `key`, or nullptr when `object` is no object or lacks the key. A JSON null is
// returned as a value (some keys tell null from absent).
const Json* find(const Json& object, std::string_view key);

// A JSON number, or a JSON boolean read as 1 or 0, as a real number. Anything else: none.
std::optional<double> number(const Json* value);
// A number (as above) cut towards zero to a signed 64-bit whole number; integers are taken
// exactly, values beyond the 64-bit range saturate, not-a-number gives none.
std::optional<int64_t> wholeNumber(const Json* value);
// A JSON string, or nullptr.
const std::string* text(const Json* value);

// A complete floating-point literal in the C locale: optional sign, digits, optional fraction
// and exponent; hexadecimal forms, "inf"/"infinity" and "nan" too. Any surrounding or trailing
// character (space included) makes it unusable.
std::optional<double> parseReal(std::string_view text);
// An optional "+" or "-" followed by one or more ASCII digits and nothing else, within the
// signed 64-bit range.
std::optional<int64_t> parseInteger(std::string_view text);
// Leading and trailing spaces and tabs removed (nothing else).
std::string_view trimSpacesAndTabs(std::string_view text);

// `value` cut towards zero; saturates beyond the 64-bit range; not-a-number gives none.
std::optional<int64_t> truncated(double value);
// `value` rounded to the nearest whole number, halves away from zero; saturating as `truncated`.
std::optional<int64_t> rounded(double value);

inline int64_t clamp(int64_t value, int64_t low, int64_t high) {
    return value < low ? low : (value > high ? high : value);
}

}  // namespace loose_json
}  // namespace qarn
