/*
 * Turns loosely typed JSON values and text into numbers, answering with none or nullptr in place
 * of an error. The result of `find` can go straight into `number`, `wholeNumber` or `text`, since
 * these take nullptr as absent. In `wholeNumber` integers never pass through a double, which would
 * lose digits above 2^53; only floating-point values go through `truncated`, which holds the range
 * checks.
 */
#include "edit/LooseJson.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace qarn::loose_json {

namespace {

// 2^63 is exact as a double, whereas the largest int64_t is not and would round up to it.
constexpr double twoTo63 = 9223372036854775808.0;

// Created on first use and kept for the life of the process, so the decimal point stays a full
// stop whatever locale is set.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

const Json* find(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<double> number(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    if (value->is_number_unsigned()) return static_cast<double>(value->get<uint64_t>());
    if (value->is_number_integer()) return static_cast<double>(value->get<int64_t>());
    if (value->is_number_float()) return value->get<double>();
    return std::nullopt;
}

std::optional<int64_t> wholeNumber(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    // Tested before is_number_integer, which is true for unsigned values too: 2^64 - 1 read as
    // int64_t would become -1.
    if (value->is_number_unsigned()) {
        const uint64_t u = value->get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<int64_t>();
    if (value->is_number_float()) return truncated(value->get<double>());
    return std::nullopt;
}

const std::string* text(const Json* value) {
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<double> parseReal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::string copy(text);  // NUL-terminated; an embedded NUL stops the scan short and fails
    const unsigned char first = static_cast<unsigned char>(copy.front());
    // strtod would skip leading white space; the literal must start at once.
    if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
    char* end = nullptr;
    const double value = strtod_l(copy.c_str(), &end, cLocale());
    // Catches both "1.5x", where the scan stops at the x, and "abc", where it never leaves the
    // start. "1e999" is consumed whole and gives infinity.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

std::optional<int64_t> parseInteger(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    uint64_t magnitude = 0;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying so that the next value cannot pass `limit`. For a positive
        // number at 922337203685477580, a further 7 is accepted and an 8 refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // A magnitude of 2^63 does not fit int64_t before negation, so the minimum is returned
    // directly.
    if (negative)
        return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<int64_t> truncated(double value) {
    if (std::isnan(value)) return std::nullopt;
    if (value >= twoTo63) return std::numeric_limits<int64_t>::max();
    if (value < -twoTo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);  // in range: the conversion truncates
}

std::optional<int64_t> rounded(double value) {
    if (std::isnan(value)) return std::nullopt;
    return truncated(std::round(value));
}

}  // namespace qarn::loose_json
