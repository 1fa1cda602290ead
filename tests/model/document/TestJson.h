#pragma once
// Small helpers for reading records from JSON text in tests.
#include <nlohmann/json.hpp>
#include <string>

#include "platform/Json.h"

namespace qarn::testing {

template <class T> T readRecord(const std::string& text) {
    Json value = json::parse(text);
    return T::fromJson(value);
}

inline std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace qarn::testing
