#pragma once
// How the settings commands read their payload. A key that is absent, or holds a value of another
// kind, is not given. Numbers that do not fit the 64-bit integers are never converted: the reader
// says so, and the handler treats them as not given or refuses them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Json.h"

namespace qarn::settings_payload {

// The member, or nullptr when the payload is no object or lacks the key.
const Json* member(const Json& payload, const char* key);
bool has(const Json& payload, const char* key);

std::optional<std::string> text(const Json& payload, const char* key);
// Whitespace and line breaks removed at both ends; none when not given.
std::optional<std::string> trimmedText(const Json& payload, const char* key);
// An array of strings only; any other element makes the whole value not given.
std::optional<std::vector<std::string>> textList(const Json& payload, const char* key);
// true or false, or the numbers 0 and 1.
std::optional<bool> boolean(const Json& payload, const char* key);
// Any number, cut toward zero; none for a number outside the signed 64-bit range.
std::optional<int64_t> integer(const Json& payload, const char* key);
// A number with no fractional part within the signed 64-bit range.
std::optional<int64_t> wholeNumber(const Json& payload, const char* key);
// Any number or boolean, true when not zero.
std::optional<bool> numberAsBoolean(const Json& payload, const char* key);
bool isNumber(const Json& payload, const char* key);

}  // namespace qarn::settings_payload
