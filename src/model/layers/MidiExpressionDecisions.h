#pragma once
// The fast form of a filter script: a tree of tests ending in leaves that say what passes and what
// each assignment gives. Every test and every value reads at most one variable. A variable
// compared with a constant is compared per event; any other expression of one byte-wide variable
// is worked out for all 256 values when compiling, clamped as its use requires, and looked up.
// Scripts outside that shape (a value reading two variables, an assignment inside an expression,
// a wide variable assigned, too many branches) run on the instruction list instead.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/layers/MidiEnv.h"
#include "model/layers/MidiExpr.h"
#include "model/layers/MidiExpression.h"
#include "model/layers/MidiExpressionDomain.h"
#include "model/layers/MidiResult.h"

namespace qarn::midi_program {

enum Comparison : std::uint8_t { equal, notEqual, less, lessOrEqual, greater, greaterOrEqual };

[[gnu::always_inline]] inline bool compare(std::uint8_t comparison, double a, double b) noexcept {
    switch (comparison) {
        case equal: return a == b;
        case notEqual: return a != b;
        case less: return a < b;
        case lessOrEqual: return a <= b;
        case greater: return a > b;
        default: return a >= b;
    }
}

inline std::optional<Comparison> comparisonOf(MidiBinaryOperator op) {
    switch (op) {
        case MidiBinaryOperator::equal: return equal;
        case MidiBinaryOperator::notEqual: return notEqual;
        case MidiBinaryOperator::less: return less;
        case MidiBinaryOperator::lessOrEqual: return lessOrEqual;
        case MidiBinaryOperator::greater: return greater;
        case MidiBinaryOperator::greaterOrEqual: return greaterOrEqual;
        default: return std::nullopt;
    }
}

inline bool isArithmetic(MidiBinaryOperator op) {
    switch (op) {
        case MidiBinaryOperator::add:
        case MidiBinaryOperator::subtract:
        case MidiBinaryOperator::multiply:
        case MidiBinaryOperator::divide:
        case MidiBinaryOperator::remainder: return true;
        default: return false;
    }
}

[[gnu::always_inline]] inline double applyArithmetic(MidiBinaryOperator op, double a, double b) noexcept {
    switch (op) {
        case MidiBinaryOperator::add: return a + b;
        case MidiBinaryOperator::subtract: return a - b;
        case MidiBinaryOperator::multiply: return a * b;
        case MidiBinaryOperator::divide: return b == 0 ? 0 : a / b;
        case MidiBinaryOperator::remainder: return b == 0 ? 0 : std::fmod(a, b);
        default: return 0;
    }
}

// The value of an expression without assignments, as the tree walk gives it.
double pureValue(const MidiExpr& e, const MidiEnv& env) noexcept;

// One byte-wide variable of the event: a field, or a controller's last value (0 when unknown).
struct ByteSource {
    std::uint8_t MidiEnv::*field = &MidiEnv::pitch;
    std::int16_t controller = -1;  // 0...127 for a controller

    [[gnu::always_inline]] std::uint8_t read(const MidiEnv& env) const noexcept {
        if (controller < 0) return env.*field;
        const auto n = static_cast<std::size_t>(controller);
        return n < env.ccState.size() ? env.ccState[n] : 0;
    }
};

// A byte a leaf decides: fixed, or looked up by one variable's value.
struct Choice {
    enum class Form : std::uint8_t { constant, table };
    bool present = false;
    Form form = Form::constant;
    std::uint8_t constant = 0;
    std::uint32_t table = 0;  // offset of the 256 entries
    ByteSource source;

    [[gnu::always_inline]] std::uint8_t value(const MidiEnv& env, const std::uint8_t* tables) const noexcept {
        return form == Form::table ? tables[table + source.read(env)] : constant;
    }
};

// Whether the event passes (1 or 0), and the pitch, velocity and transpose (+ 48) it assigns.
struct Leaf {
    Choice pass;
    Choice pitch;
    Choice velocity;
    Choice transpose;
};

struct Test {
    enum class Form : std::uint8_t {
        table,           // looks its answer (1 or 0) up by `source`
        wideComparison,  // `wide <comparison> constant`
    };
    Form form = Form::table;
    std::uint8_t comparison = equal;
    ByteSource source;
    std::uint32_t table = 0;
    std::int64_t MidiEnv::*wide = &MidiEnv::bend;
    double constant = 0;
    std::int32_t ifTrue = 0;  // the next test, or ~ the leaf
    std::int32_t ifFalse = 0;

    [[gnu::always_inline]] bool holds(const MidiEnv& env, const std::uint8_t* tables) const noexcept {
        if (form == Form::table) return tables[table + source.read(env)] != 0;
        return compare(comparison, static_cast<double>(env.*wide), constant);
    }
};

class Decisions {
public:
    // None when the script has another shape.
    static std::optional<Decisions> build(const MidiExpr& body, MidiExpressionDomain domain);

    bool passes(const MidiEnv& env) const noexcept { return leafFor(env).pass.value(env, tables_.data()) != 0; }

    // `routed` completes a passing result without a pitch as `MidiExpression::routedNote` does.
    template <bool routed> [[gnu::always_inline]] MidiResult decide(const MidiEnv& env) const noexcept {
        const std::uint8_t* tables = tables_.data();
        const Leaf& leaf = leafFor(env);
        MidiResult result;
        if (!leaf.pass.value(env, tables)) return result;
        result.pass = true;
        if (leaf.pitch.present) result.pitch = leaf.pitch.value(env, tables);
        if (leaf.velocity.present) result.velocity = leaf.velocity.value(env, tables);
        if (leaf.transpose.present) result.transpose = std::int64_t(leaf.transpose.value(env, tables)) - 48;
        if constexpr (routed) {
            if (!leaf.pitch.present) {
                const std::int64_t transpose = result.transpose ? *result.transpose : env.transpose;
                result.pitch = MidiExpression::clampedPitch(double(env.pitch) + double(transpose));
            }
        }
        return result;
    }

    std::size_t testCount() const { return tests_.size(); }
    std::size_t leafCount() const { return leaves_.size(); }

private:
    friend class DecisionBuilder;

    [[gnu::always_inline]] const Leaf& leafFor(const MidiEnv& env) const noexcept {
        std::int32_t at = root_;
        while (at >= 0) {
            const Test& test = tests_[static_cast<std::size_t>(at)];
            at = test.holds(env, tables_.data()) ? test.ifTrue : test.ifFalse;
        }
        return leaves_[static_cast<std::size_t>(~at)];
    }

    std::vector<Test> tests_;
    std::vector<Leaf> leaves_;
    std::vector<std::uint8_t> tables_;
    std::int32_t root_ = -1;
};

}  // namespace qarn::midi_program
