#pragma once
// One call of an assistant tool: its name and its arguments, read through one set of coercions so
// that every consumer treats the loosely typed JSON a model writes the same way.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"

namespace qarn {

// The value classes the accessors and the validator test arguments against. A missing value
// (nullptr), a null and a value of another class all fail a test alike. Booleans stand for 1 and
// 0, the numbers 0 and 1 for false and true; a text never belongs to a number class ("5" is no
// number) nor to the booleans ("true" is no boolean).
namespace ai_value {

// The value under `key`, or nullptr when `params` is no object or lacks the key (a JSON null is
// returned as a value).
const Json* find(const Json& params, std::string_view key);

const std::string* text(const Json* value);
// A text with at least one character (nothing is trimmed).
bool isNonEmptyText(const Json* value);
// A number or a boolean.
bool isNumeric(const Json* value);
// A number whose value is whole and fits a signed 64-bit integer (3 and 3.0, not 3.5), or a boolean.
std::optional<int64_t> wholeNumber(const Json* value);
// A numeric value cut towards zero (2.9 is 2, -2.9 is -2). Nothing when it does not fit a signed
// 64-bit integer (1e30, integers above INT64_MAX) or is not finite: such values never go through
// an undefined conversion.
std::optional<int64_t> integerReading(const Json* value);
// A numeric value as a real; nothing when it is not finite.
std::optional<double> floatNumber(const Json* value);
// true or false, or a number that is exactly 0 or 1.
std::optional<bool> strictBoolean(const Json* value);
// A strict boolean, else any finite numeric value other than zero is true.
std::optional<bool> truthReading(const Json* value);
// Arrays all of whose elements are of the class (an empty array included).
bool isTextList(const Json* value);
bool isObjectList(const Json* value);
bool isNumericList(const Json* value);
bool isObject(const Json* value);
// A numeric value as the messages quote it: its integer reading in decimal, or, when it has none,
// the number as JSON writes it ("1e+30"); "nan" and "inf" for values JSON cannot hold.
std::string quoted(const Json& value);

}  // namespace ai_value

namespace AIChangeSummary {
struct Naming;
}

class AICommand {
public:
    // `params` should be an object; any other value counts as no parameters.
    AICommand(std::string action, Json params);
    // From an edit record, the flat object whose "action" member names the tool and whose other
    // members are the arguments. Nothing for an empty object or when "action" is missing or not a
    // text; an empty action is accepted.
    static std::optional<AICommand> fromJson(const Json& editRecord);
    static std::optional<AICommand> fromJson(Json&& editRecord);

    const std::string& action() const { return action_; }
    // Always an object; never changes after construction.
    const Json& params() const { return *params_; }
    // The edit record: the parameters with "action" set to the command's action.
    Json json() const;

    std::optional<std::string> string(std::string_view key) const;
    // A whole number, else a numeric value's integer reading.
    std::optional<int64_t> integer(std::string_view key) const;
    std::optional<double> real(std::string_view key) const;
    // A strict boolean, else a numeric value's truth reading (2 is true).
    std::optional<bool> boolean(std::string_view key) const;
    // An array of objects; nullptr otherwise.
    const Json* array(std::string_view key) const;
    std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
    // An object; nullptr otherwise.
    const Json* dict(std::string_view key) const;
    // The "track" parameter as the model gave it (a name, an identifier or a number written as
    // text); a track number sent as a JSON number is no track reference.
    std::optional<std::string> track() const { return string("track"); }

    // What its "track" reference named when it was applied, for the turn's change list; nothing
    // before. Copies share it, and equality does not look at it.
    const AIChangeSummary::Naming* namingAsApplied() const { return naming_.get(); }
    AICommand withNamingAsApplied(std::shared_ptr<const AIChangeSummary::Naming> naming) const;
    // Succeeded but left the document as it was: the turn's change list neither lists nor counts
    // it. Equality does not look at it.
    bool changedNothing() const { return changedNothing_; }
    AICommand withChangedNothing() const;

    bool operator==(const AICommand& other) const;

private:
    std::string action_;
    // Shared between copies: the record is immutable, and copies travel with every turn's list.
    std::shared_ptr<const Json> params_;
    std::shared_ptr<const AIChangeSummary::Naming> naming_;
    bool changedNothing_ = false;
};

}  // namespace qarn
