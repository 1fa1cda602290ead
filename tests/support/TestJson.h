#pragma once
// Small helpers for reading records from JSON text in tests.
#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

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

inline std::set<std::string> keySetOf(const Json& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

// The message of the JsonError that `fn` throws, or "(no error)".
inline std::string jsonErrorMessage(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const JsonError& e) {
        return e.message();
    }
    return "(no error)";
}

}  // namespace qarn::testing
