/*
 * Reads one tool call's JSON arguments through a shared set of conversions. Each accessor looks
 * its key up and hands the resulting pointer, null included, to a value function, so an absent key
 * and a value of the wrong class end the same way. The parameters sit behind a shared pointer to
 * const, which is why changes are made by returning a modified copy.
 */
#include "ai/tools/AICommand.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "edit/LooseJson.h"

namespace qarn {

namespace ai_value {

namespace {

// 2 to the 63rd, exact as a double. INT64_MAX is not: converted to double it rounds up to this
// same value, so it could not serve as an inclusive limit.
constexpr double twoTo63 = 9223372036854775808.0;

// A finite real inside the signed 64-bit range, cut towards zero.
std::optional<int64_t> truncatedInRange(double value) {
    // The upper bound is exclusive because 2^63 is one past the largest integer, while -2^63 is
    // itself representable and passes. The test must precede the cast, which is undefined for
    // values out of range.
    if (!std::isfinite(value) || value >= twoTo63 || value < -twoTo63) return std::nullopt;
    return static_cast<int64_t>(value);
}

}  // namespace

const Json* find(const Json& params, std::string_view key) { return loose_json::find(params, key); }

const std::string* text(const Json* value) { return loose_json::text(value); }

bool isNonEmptyText(const Json* value) {
    const std::string* s = text(value);
    return s && !s->empty();
}

bool isNumeric(const Json* value) { return value && (value->is_number() || value->is_boolean()); }

std::optional<int64_t> wholeNumber(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    // Must come before the is_number_integer test, which is true for unsigned values too; there
    // 9223372036854775808 would be converted to a negative number instead of being refused.
    if (value->is_number_unsigned()) {
        const uint64_t u = value->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<int64_t>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        return truncatedInRange(d);
    }
    return std::nullopt;
}

std::optional<int64_t> integerReading(const Json* value) {
    if (!value) return std::nullopt;
    // Only reals differ from wholeNumber: 3.5 reads as 3 here and as nothing there. Integers and
    // booleans share its rules.
    if (value->is_number_float()) return truncatedInRange(value->get<double>());
    return wholeNumber(value);
}

std::optional<double> floatNumber(const Json* value) {
    auto number = loose_json::number(value);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

std::optional<bool> strictBoolean(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (!value->is_number()) return std::nullopt;
    // The dereference relies on the is_number test above.
    const double d = *loose_json::number(value);
    if (d == 0.0) return false;
    if (d == 1.0) return true;
    return std::nullopt;
}

std::optional<bool> truthReading(const Json* value) {
    if (auto strict = strictBoolean(value)) return strict;
    // Reached for numbers other than 0 and 1, such as 2 or 0.5, and for values of other classes,
    // which have no number and stay without a reading.
    auto number = floatNumber(value);
    if (!number) return std::nullopt;
    return *number != 0.0;
}

namespace {

template <class Test> bool isListOf(const Json* value, Test&& test) {
    if (!value || !value->is_array()) return false;
    for (const Json& element : *value)
        if (!test(element)) return false;
    return true;
}

}  // namespace

bool isTextList(const Json* value) {
    return isListOf(value, [](const Json& element) { return element.is_string(); });
}

bool isObjectList(const Json* value) {
    return isListOf(value, [](const Json& element) { return element.is_object(); });
}

bool isNumericList(const Json* value) {
    return isListOf(value, [](const Json& element) { return element.is_number() || element.is_boolean(); });
}

bool isObject(const Json* value) { return value && value->is_object(); }

std::string quoted(const Json& value) {
    if (auto reading = integerReading(&value)) return std::to_string(*reading);
    // An unsigned value gets here only above INT64_MAX, where the integer reading is empty; it is
    // still printed with all its digits.
    if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) return "nan";
        if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
        return json::write(value);
    }
    return json::write(value);
}

}  // namespace ai_value

namespace {

// Guarantees an object behind the pointer, so the accessors can look up keys and json() can add
// one without checking the class again.
std::shared_ptr<const Json> objectOrEmpty(Json params) {
    if (!params.is_object()) params = Json::object();
    return std::make_shared<const Json>(std::move(params));
}

}  // namespace

AICommand::AICommand(std::string action, Json params)
    : action_(std::move(action)), params_(objectOrEmpty(std::move(params))) {}

// Works on a copy, because the other overload removes "action" from the record it is given and
// then moves the rest out.
std::optional<AICommand> AICommand::fromJson(const Json& editRecord) { return fromJson(Json(editRecord)); }

std::optional<AICommand> AICommand::fromJson(Json&& editRecord) {
    if (!editRecord.is_object() || editRecord.empty()) return std::nullopt;
    auto action = editRecord.find("action");
    if (action == editRecord.end() || !action->is_string()) return std::nullopt;
    // The name is copied out before the erase, which destroys the string the iterator points to.
    std::string name = action->get<std::string>();
    editRecord.erase(action);
    return AICommand(std::move(name), std::move(editRecord));
}

Json AICommand::json() const {
    // Copied because the stored record is shared and const. The assignment replaces an "action"
    // the parameters may already hold, so the command's own name wins.
    Json record = *params_;
    record["action"] = action_;
    return record;
}

std::optional<std::string> AICommand::string(std::string_view key) const {
    const std::string* s = ai_value::text(ai_value::find(*params_, key));
    if (!s) return std::nullopt;
    return *s;
}

std::optional<int64_t> AICommand::integer(std::string_view key) const {
    return ai_value::integerReading(ai_value::find(*params_, key));
}

std::optional<double> AICommand::real(std::string_view key) const {
    return ai_value::floatNumber(ai_value::find(*params_, key));
}

std::optional<bool> AICommand::boolean(std::string_view key) const {
    return ai_value::truthReading(ai_value::find(*params_, key));
}

const Json* AICommand::array(std::string_view key) const {
    const Json* value = ai_value::find(*params_, key);
    // The pointer leads into the shared record, so it stays valid only while this command or a
    // copy of it lives.
    return ai_value::isObjectList(value) ? value : nullptr;
}

std::optional<std::vector<std::string>> AICommand::stringArray(std::string_view key) const {
    const Json* value = ai_value::find(*params_, key);
    // All or nothing: ["a", 1] gives no list rather than ["a"], while an empty array gives an
    // empty list.
    if (!ai_value::isTextList(value)) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(value->size());
    for (const Json& element : *value) texts.push_back(element.get<std::string>());
    return texts;
}

const Json* AICommand::dict(std::string_view key) const {
    const Json* value = ai_value::find(*params_, key);
    return ai_value::isObject(value) ? value : nullptr;
}

AICommand AICommand::withNamingAsApplied(std::shared_ptr<const AIChangeSummary::Naming> naming) const {
    AICommand named = *this;
    named.naming_ = std::move(naming);
    return named;
}

AICommand AICommand::withChangedNothing() const {
    AICommand unchanged = *this;
    unchanged.changedNothing_ = true;
    return unchanged;
}

bool AICommand::operator==(const AICommand& other) const {
    // Copies share the record, so equal pointers settle the comparison without walking the JSON;
    // separately built records are compared by content.
    return action_ == other.action_ && (params_ == other.params_ || *params_ == *other.params_);
}

}  // namespace qarn
