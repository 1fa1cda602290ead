#pragma once
// A JSON answer as a test reads it: a member, an element or a value of a kind that is not there
// fails the test, naming the path that was read and what stood there, and reads on as nothing. So a
// missing or short answer fails a test and never crashes it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/protocol/AgentJSONValue.h"

namespace qarn::testing {

// The file and line of a test's call, taken as a default argument (std::source_location, which
// does this, is missing for clang 14 with this standard library).
struct CallSite {
    constexpr CallSite(const char* file = __builtin_FILE(), int line = __builtin_LINE()) : file(file), line(line) {}
    const char* file;
    int line;
};

class Reading {
public:
    // `path` names the value in failures ("query_state"); `where` is the line of the test that
    // asked for it, where every failure of a read from it is reported.
    explicit Reading(AgentJSONValue value, std::string path = "answer", CallSite where = {})
        : value_(std::move(value)), path_(std::move(path)), where_(where) {}
    // An answer that never came: the caller has reported that already, so reads from it add nothing.
    static Reading absent(std::string path, CallSite where = {}) {
        Reading reading(AgentJSONValue::null(), std::move(path), where);
        reading.present_ = false;
        return reading;
    }

    // Whether the value is there: false for an answer that never came and for every read from it.
    bool present() const { return present_; }
    // Whether an object holds `key`; asks without failing.
    bool has(std::string_view key) const { return present_ && value_[key] != nullptr; }

    Reading operator[](std::string_view key) const {
        const std::string path = path_ + "[\"" + std::string(key) + "\"]";
        if (!present_) return absent(path, where_);
        if (const AgentJSONValue* member = value_[key]) return Reading(*member, path, where_);
        fail(path + " is missing from " + shown());
        return absent(path, where_);
    }
    Reading operator[](std::size_t index) const {
        const std::string path = path_ + "[" + std::to_string(index) + "]";
        if (!present_) return absent(path, where_);
        const AgentJSONValue::Array* array = value_.arrayValue();
        if (array && index < array->size()) return Reading((*array)[index], path, where_);
        fail(path + " is missing from " + shown());
        return absent(path, where_);
    }
    // So that `reading["key"]->boolValue()` reads as it does on AgentJSONValue's member pointers.
    const Reading* operator->() const { return this; }
    const Reading& operator*() const { return *this; }

    // Nothing when absent or of another kind: compared with EXPECT_EQ, that fails the test.
    std::optional<bool> boolValue() const { return value_.boolValue(); }
    std::optional<double> doubleValue() const { return value_.doubleValue(); }
    std::optional<int64_t> intValue() const { return value_.intValue(); }
    std::optional<std::string> stringValue() const { return value_.stringValue(); }
    bool isNull() const { return present_ && value_.isNull(); }
    AgentJSONValue::Kind kind() const { return value_.kind(); }
    std::string encodedString(bool pretty = false) const { return value_.encodedString(pretty); }
    // The value itself (null when absent), for comparing whole values.
    const AgentJSONValue& value() const { return value_; }

    // Values a test goes on computing with: a failure, and NaN, 0 or "", when not of that kind.
    double number() const {
        if (const auto number = value_.doubleValue()) return *number;
        fail(path_ + " is not a number: " + shown());
        return std::numeric_limits<double>::quiet_NaN();
    }
    int64_t integer() const {
        if (const auto number = value_.intValue()) return *number;
        fail(path_ + " is not an integer: " + shown());
        return 0;
    }
    std::string text() const {
        if (auto text = value_.stringValue()) return std::move(*text);
        fail(path_ + " is not a string: " + shown());
        return {};
    }
    // The elements of an array; none, and a failure, for anything else.
    std::vector<Reading> elements() const {
        std::vector<Reading> readings;
        const AgentJSONValue::Array* array = value_.arrayValue();
        if (!array) {
            fail(path_ + " is not an array: " + shown());
            return readings;
        }
        for (std::size_t i = 0; i < array->size(); ++i)
            readings.emplace_back((*array)[i], path_ + "[" + std::to_string(i) + "]", where_);
        return readings;
    }
    std::size_t size() const { return elements().size(); }

private:
    std::string shown() const {
        try {
            return value_.encodedString();
        } catch (const std::exception&) {
            return "(a value that cannot be written)";
        }
    }
    void fail(const std::string& message) const {
        if (present_) ADD_FAILURE_AT(where_.file, where_.line) << message;
    }

    AgentJSONValue value_;
    std::string path_;
    CallSite where_;
    bool present_ = true;
};

}  // namespace qarn::testing
