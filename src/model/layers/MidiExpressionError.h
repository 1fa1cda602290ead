#pragma once
// The error of every stage of the filter-script language, and the result type its stages return.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qarn {

struct MidiExpressionError {
    // In this order; the first seven carry a text.
    enum class Kind {
        unexpectedCharacter,
        unknownVariable,
        variableNotInDomain,
        readOnlyVariable,
        expectedToken,
        unexpectedToken,
        trailingInput,
        emptyScript,
        expectedExpression,
        nestingTooDeep,
    };

    Kind kind = Kind::emptyScript;
    std::string text;  // the carried text; empty for the kinds without one
    std::int64_t line = 1;
    std::int64_t column = 1;

    static bool carriesText(Kind kind) { return kind <= Kind::trailingInput; }

    // "line 3 column 7: unknownVariable(\"foo\")"
    std::string description() const;

    // Carried texts are compared by canonical equivalence.
    friend bool operator==(const MidiExpressionError& a, const MidiExpressionError& b);
};

const char* toString(MidiExpressionError::Kind kind);

// What a stage of the language gives back: its value or the first error, never both.
template <class T> class MidiOutcome {
public:
    MidiOutcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    MidiOutcome(MidiExpressionError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const MidiExpressionError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, MidiExpressionError> state_;
};

}  // namespace qarn
