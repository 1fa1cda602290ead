/*
 * Reads single typed values out of a command's JSON payload. The readers find their value through
 * member, which also copes with a payload that is no object, and return none instead of throwing
 * when the kind does not fit. The integer readers share one conversion that refuses whatever
 * int64_t cannot hold, and isNumber lets a handler tell such a number from a missing one.
 */
#include "ui/chat/ChatSettingsPayload.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/Unicode.h"

namespace qarn::settings_payload {

namespace {

// 2^63: doubles at or beyond it (or below its negative) do not convert to int64_t.
constexpr double kPayloadInt64Bound = 9223372036854775808.0;

// Cuts toward zero: 7.9 gives 7 and -7.9 gives -7. Anything that is not a number gives none.
std::optional<int64_t> truncatedToInt64(const Json& value) {
    // The library's is_number_integer is also true for unsigned values, so those are excluded here
    // and get their own range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // The bounds are uneven because -2^63 is a valid int64_t and 2^63 is not. Casting a double
        // outside them would be undefined behaviour.
        if (!std::isfinite(d) || d >= kPayloadInt64Bound || d < -kPayloadInt64Bound) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace

const Json* member(const Json& payload, const char* key) {
    if (!payload.is_object()) return nullptr;
    const auto found = payload.find(key);
    return found == payload.end() ? nullptr : &*found;
}

// A key whose value is null counts as present, which lets a handler refuse it instead of ignoring
// it.
bool has(const Json& payload, const char* key) { return member(payload, key) != nullptr; }

std::optional<std::string> text(const Json& payload, const char* key) {
    const Json* value = member(payload, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A string of spaces gives an empty string, not none, so callers still have to test for empty.
std::optional<std::string> trimmedText(const Json& payload, const char* key) {
    auto value = text(payload, key);
    if (!value) return std::nullopt;
    return unicode::trimmed(*value);
}

// An empty array gives an empty list, which is distinct from none.
std::optional<std::vector<std::string>> textList(const Json& payload, const char* key) {
    const Json* value = member(payload, key);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> list;
    list.reserve(value->size());
    for (const Json& element : *value) {
        if (!element.is_string()) return std::nullopt;
        list.push_back(element.get<std::string>());
    }
    return list;
}

std::optional<bool> boolean(const Json& payload, const char* key) {
    const Json* value = member(payload, key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (!value->is_number()) return std::nullopt;
    // Fractions are compared as they are. Cutting first would turn 0.5 into 0 and read it as
    // false.
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (d == 0) return false;
        if (d == 1) return true;
        return std::nullopt;
    }
    const auto v = truncatedToInt64(*value);
    if (v == 0) return false;
    if (v == 1) return true;
    return std::nullopt;
}

std::optional<int64_t> integer(const Json& payload, const char* key) {
    const Json* value = member(payload, key);
    if (!value) return std::nullopt;
    return truncatedToInt64(*value);
}

// Unlike integer, this refuses a fraction instead of cutting it: 14.0 gives 14, 14.5 gives none.
std::optional<int64_t> wholeNumber(const Json& payload, const char* key) {
    const Json* value = member(payload, key);
    if (!value || !value->is_number()) return std::nullopt;
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (d != std::trunc(d)) return std::nullopt;
    }
    return truncatedToInt64(*value);
}

std::optional<bool> numberAsBoolean(const Json& payload, const char* key) {
    const Json* value = member(payload, key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number_float()) return value->get<double>() != 0;
    // Tested before the signed case, which also matches unsigned values, so that numbers above the
    // int64_t maximum are read in their own type.
    if (value->is_number_unsigned()) return value->get<uint64_t>() != 0;
    if (value->is_number_integer()) return value->get<int64_t>() != 0;
    return std::nullopt;
}

bool isNumber(const Json& payload, const char* key) {
    const Json* value = member(payload, key);
    return value && value->is_number();
}

}  // namespace qarn::settings_payload
