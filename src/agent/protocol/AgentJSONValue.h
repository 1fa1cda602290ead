#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Error.h"

namespace qarn {

// A failure to read or write an agent JSON value. `dataCorrupted` for text that is not JSON or a
// value that fits no case, `invalidValue` for a value that cannot be written (a non-finite number).
class AgentJSONError : public Error {
public:
    enum class Kind { dataCorrupted, invalidValue };

    AgentJSONError(Kind kind, std::string description);
    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    std::string describe() const override;

private:
    Kind kind_;
    std::string description_;
};

// The one dynamic JSON value of the agent interface: request ids and parameters, results and
// error data. Immutable once built; copies share storage.
class AgentJSONValue {
public:
    // Declaration order is also the order in which parsed JSON is classified.
    enum class Kind { bool_, number, string, array, object, null };

    using Array = std::vector<AgentJSONValue>;
    using Object = std::map<std::string, AgentJSONValue, std::less<>>;

    // Deepest nesting of arrays and objects that decoding accepts.
    static constexpr int maxDecodeDepth = 512;

    AgentJSONValue() = default;  // null

    static AgentJSONValue bool_(bool value);
    static AgentJSONValue number(double value);
    static AgentJSONValue string(std::string value);
    static AgentJSONValue array(Array elements);
    static AgentJSONValue object(Object members);
    static AgentJSONValue object(std::initializer_list<std::pair<const std::string, AgentJSONValue>> members);
    static AgentJSONValue null() { return {}; }
    // The integer as the nearest double; the two names are one operation.
    static AgentJSONValue int_(int64_t value);
    static AgentJSONValue int64(int64_t value);
    static AgentJSONValue strings(const std::vector<std::string>& texts);

    Kind kind() const { return static_cast<Kind>(storage_.index()); }

    // Member by key: only for an object that has the key; nullptr otherwise.
    const AgentJSONValue* operator[](std::string_view key) const;

    // None of the accessors converts text; each gives nothing when its rule does not apply.
    std::optional<std::string> stringValue() const;
    std::optional<bool> boolValue() const;
    std::optional<double> doubleValue() const;
    // Rounded half away from zero; nothing when not finite or outside [-2^63, 2^63).
    std::optional<int64_t> intValue() const;
    const Array* arrayValue() const;
    const Object* objectValue() const;
    bool isNull() const { return kind() == Kind::null; }

    // Keys sorted at every depth, "/" escaped, integral numbers up to 2^53 as integers, a decoded
    // integer beyond 2^53 in the digits it was read with, other numbers as the shortest text that
    // reads back exactly, a whole one with ".0" unless it has an exponent (so that it reads back
    // as a real, not as an integer keeping its digits). Throws AgentJSONError (invalidValue)
    // when a NaN or an infinity sits anywhere in the value.
    std::string encodedString(bool pretty = false) const;

    // One JSON document (any value at the top level). Throws AgentJSONError (dataCorrupted) for
    // text that is not JSON (a NUL byte anywhere included), nesting deeper than maxDecodeDepth, or
    // a number no double can hold. An integer beyond 2^53 reads as the nearest double and keeps
    // its digits for writing.
    static AgentJSONValue decode(std::string_view text);
    static AgentJSONValue decode(std::span<const uint8_t> bytes);

    // As a member of a larger record: the JSON value it stands for, by the same rules.
    nlohmann::json toJson() const;
    static AgentJSONValue fromJson(const nlohmann::json& json);

    // Strings compare by canonical equivalence, numbers as doubles (NaN equals nothing) and, where
    // one kept its digits, by those too.
    friend bool operator==(const AgentJSONValue& a, const AgentJSONValue& b);

private:
    friend struct AgentJSONValueCodec;
    // `digits`: the decimal text of a decoded integer that no double holds exactly, else null.
    struct Number {
        double value;
        std::shared_ptr<const std::string> digits;
    };
    using Storage = std::variant<bool, Number, std::string, std::shared_ptr<const Array>, std::shared_ptr<const Object>,
                                 std::monostate>;
    explicit AgentJSONValue(Storage storage) : storage_(std::move(storage)) {}

    Storage storage_{std::monostate{}};
};

}  // namespace qarn
