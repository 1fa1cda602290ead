#include "model/layers/MidiExpressionDecisions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace qarn::midi_program {

namespace {

// Beyond these the tree costs more to build and to keep in cache than it saves.
constexpr std::size_t maxNodes = 64;
constexpr std::size_t maxTables = 32;
constexpr std::size_t tableSize = 256;
constexpr std::size_t maxTabulatedNodes = 32;

bool isWide(MidiVariable variable) {
    return variable.kind() == MidiVariable::Case::transpose || variable.kind() == MidiVariable::Case::bend;
}

// `a <c> b` as `b <mirrored c> a`.
Comparison mirrored(Comparison c) {
    switch (c) {
        case less: return greater;
        case lessOrEqual: return greaterOrEqual;
        case greater: return less;
        case greaterOrEqual: return lessOrEqual;
        default: return c;
    }
}

// The variables an expression reads, as far as a table cares: none, one, or more.
struct Reads {
    std::size_t count = 0;  // 0, 1, or 2 for more than one
    MidiVariable variable = MidiVariable::pitch();
    std::size_t nodes = 0;
};

// Whether `e` assigns nothing and is an expression (no statement forms), and what it reads.
bool pureReads(const MidiExpr& e, Reads& reads) {
    ++reads.nodes;
    switch (e.kind()) {
        case MidiExpr::Kind::number:
        case MidiExpr::Kind::boolean:
        case MidiExpr::Kind::action: return true;
        case MidiExpr::Kind::variable:
            if (reads.count == 0) {
                reads.count = 1;
                reads.variable = e.variableValue();
            } else if (reads.variable != e.variableValue()) {
                reads.count = 2;
            }
            return true;
        case MidiExpr::Kind::unary:
        case MidiExpr::Kind::binary:
        case MidiExpr::Kind::ternary:
            for (const MidiExpr& child : e.node().children)
                if (!pureReads(child, reads)) return false;
            return true;
        case MidiExpr::Kind::assign:
        case MidiExpr::Kind::ifElse:
        case MidiExpr::Kind::sequence: return false;
    }
    return false;
}

bool isNumber(const MidiExpr& e) {
    switch (e.kind()) {
        case MidiExpr::Kind::number:
        case MidiExpr::Kind::variable: return true;
        case MidiExpr::Kind::unary: return e.unaryOperator() == MidiUnaryOperator::negate;
        case MidiExpr::Kind::binary:
            return !comparisonOf(e.binaryOperator()) && e.binaryOperator() != MidiBinaryOperator::logicalAnd &&
                   e.binaryOperator() != MidiBinaryOperator::logicalOr;
        default: return false;
    }
}

// What a byte of a leaf or test holds: a clamped assignment (transpose + 48), or 1 for true.
enum class Meaning : std::uint8_t { pitch, velocity, transpose, truth };

template <Meaning meaning> std::uint8_t as(double v) {
    if constexpr (meaning == Meaning::pitch) return MidiExpression::clampedPitch(v);
    if constexpr (meaning == Meaning::velocity) return MidiExpression::clampedVelocity(v);
    if constexpr (meaning == Meaning::transpose)
        return static_cast<std::uint8_t>(MidiExpression::roundedWithin(v, -48, 48) + 48);
    return v != 0.0 ? 1 : 0;
}

std::uint8_t converted(Meaning meaning, double v) {
    switch (meaning) {
        case Meaning::pitch: return as<Meaning::pitch>(v);
        case Meaning::velocity: return as<Meaning::velocity>(v);
        case Meaning::transpose: return as<Meaning::transpose>(v);
        default: return as<Meaning::truth>(v);
    }
}

template <Meaning meaning, MidiBinaryOperator op>
void tabulate(std::uint8_t* table, std::size_t size, double constant) {
    for (std::size_t b = 0; b < size; ++b) table[b] = as<meaning>(applyArithmetic(op, double(b), constant));
}

template <Meaning meaning>
void tabulate(std::uint8_t* table, std::size_t size, MidiBinaryOperator op, double constant) {
    switch (op) {
        case MidiBinaryOperator::add: return tabulate<meaning, MidiBinaryOperator::add>(table, size, constant);
        case MidiBinaryOperator::subtract:
            return tabulate<meaning, MidiBinaryOperator::subtract>(table, size, constant);
        case MidiBinaryOperator::multiply:
            return tabulate<meaning, MidiBinaryOperator::multiply>(table, size, constant);
        case MidiBinaryOperator::divide: return tabulate<meaning, MidiBinaryOperator::divide>(table, size, constant);
        default: return tabulate<meaning, MidiBinaryOperator::remainder>(table, size, constant);
    }
}

// `variable <op> constant` for every byte value, as the walk computes it, with the conversion
// inlined into the loop rather than walked per entry.
void tabulate(Meaning meaning, std::uint8_t* table, std::size_t size, MidiBinaryOperator op, double constant) {
    switch (meaning) {
        case Meaning::pitch: return tabulate<Meaning::pitch>(table, size, op, constant);
        case Meaning::velocity: return tabulate<Meaning::velocity>(table, size, op, constant);
        case Meaning::transpose: return tabulate<Meaning::transpose>(table, size, op, constant);
        default: return tabulate<Meaning::truth>(table, size, op, constant);
    }
}

ByteSource sourceOf(MidiVariable variable) {
    ByteSource source;
    switch (variable.kind()) {
        case MidiVariable::Case::pitch: source.field = &MidiEnv::pitch; break;
        case MidiVariable::Case::velocity: source.field = &MidiEnv::velocity; break;
        case MidiVariable::Case::channel: source.field = &MidiEnv::channel; break;
        case MidiVariable::Case::controlNumber: source.field = &MidiEnv::controlNumber; break;
        case MidiVariable::Case::controlValue: source.field = &MidiEnv::controlValue; break;
        default: source.controller = variable.controller(); break;
    }
    return source;
}

}  // namespace

class DecisionBuilder {
public:
    explicit DecisionBuilder(MidiExpressionDomain domain) : domain_(domain) {}

    std::optional<Decisions> build(const MidiExpr& body) {
        Leaf start;
        start.pass = fixed(1);
        decisions_.root_ = run({{&body}}, start);
        if (failed_) return std::nullopt;
        return std::move(decisions_);
    }

private:
    // A statement still to run: none for an absent else branch; with `assigns`, the assignment of
    // its value (a branch of an assigned choice).
    struct Step {
        Step(const MidiExpr* statement, std::optional<MidiVariable> assigns = std::nullopt)
            : statement(statement), assigns(assigns) {}
        const MidiExpr* statement;
        std::optional<MidiVariable> assigns;
    };
    using Statements = std::vector<Step>;  // the rest of the script, the next one last

    static Choice fixed(std::uint8_t value) {
        Choice choice;
        choice.present = true;
        choice.constant = value;
        return choice;
    }

    std::int32_t fail() {
        failed_ = true;
        return 0;
    }

    bool full() const { return decisions_.tests_.size() + decisions_.leaves_.size() >= maxNodes; }

    // The node that runs `rest` after what `soFar` has decided. Until the last statement the
    // result passes: only the script's value can block it or choose the pitch over an assignment.
    std::int32_t run(Statements rest, Leaf soFar) {
        while (!failed_ && !rest.empty()) {
            const Step step = rest.back();
            rest.pop_back();
            // An absent else branch does nothing, and its value passes as the result already does.
            if (!step.statement) continue;
            const MidiExpr& s = *step.statement;
            if (step.assigns || s.kind() == MidiExpr::Kind::assign) {
                const MidiVariable target = step.assigns ? *step.assigns : s.variableValue();
                const MidiExpr& value = step.assigns ? s : s.assignedValue();
                // "x = c ? a : b" runs as "c ? (x = a) : (x = b)": same value, kind and effect.
                if (value.kind() == MidiExpr::Kind::ternary)
                    return branch(value.condition(), rest, {&value.trueValue(), target}, {&value.falseValue(), target},
                                  soFar);
                Choice* assigned = target.kind() == MidiVariable::Case::pitch      ? &soFar.pitch
                                   : target.kind() == MidiVariable::Case::velocity ? &soFar.velocity
                                                                                   : &soFar.transpose;
                const Meaning convert = target.kind() == MidiVariable::Case::pitch      ? Meaning::pitch
                                        : target.kind() == MidiVariable::Case::velocity ? Meaning::velocity
                                                                                        : Meaning::transpose;
                const auto choice = byteChoice(value, convert);
                if (!choice) return fail();
                *assigned = *choice;
                continue;
            }
            switch (s.kind()) {
                case MidiExpr::Kind::sequence:
                    // Its value is that of its last statement, or a statement's (passing) when it has none.
                    for (auto it = s.statements().rbegin(); it != s.statements().rend(); ++it) rest.push_back({&*it});
                    continue;
                case MidiExpr::Kind::ifElse:
                    return branch(s.condition(), rest, {&s.thenBranch()}, {s.elseBranch()}, soFar);
                case MidiExpr::Kind::ternary:
                    return branch(s.condition(), rest, {&s.trueValue()}, {&s.falseValue()}, soFar);
                default: break;
            }
            Reads reads;
            if (!pureReads(s, reads)) return fail();
            if (!rest.empty()) continue;  // its value is dropped and it does nothing else
            if (domain_ == MidiExpressionDomain::note && isNumber(s)) {
                // A number chooses the pitch, over any assigned one.
                const auto pitch = byteChoice(s, Meaning::pitch);
                if (!pitch) return fail();
                soFar.pitch = *pitch;
                continue;
            }
            if (const auto truth = byteChoice(s, Meaning::truth)) {
                soFar.pass = *truth;
                continue;
            }
            Leaf yes = soFar, no = soFar;
            yes.pass = fixed(1);
            no.pass = fixed(0);
            const std::int32_t passes = leaf(yes);
            return condition(s, passes, leaf(no));
        }
        return leaf(soFar);
    }

    // `test`, then `ifTrue` or `ifFalse`, then `rest`.
    std::int32_t branch(const MidiExpr& test, Statements& rest, Step ifTrue, Step ifFalse, const Leaf& soFar) {
        Statements other = rest;
        rest.push_back(ifTrue);
        other.push_back(ifFalse);
        const std::int32_t whenTrue = run(std::move(rest), soFar);
        const std::int32_t whenFalse = run(std::move(other), soFar);
        return condition(test, whenTrue, whenFalse);
    }

    std::int32_t leaf(const Leaf& decided) {
        if (full()) return fail();
        decisions_.leaves_.push_back(decided);
        return ~static_cast<std::int32_t>(decisions_.leaves_.size() - 1);
    }

    // A node that goes on at `whenTrue` or `whenFalse` as `e` is true or false.
    std::int32_t condition(const MidiExpr& e, std::int32_t whenTrue, std::int32_t whenFalse) {
        if (failed_) return 0;
        if (e.kind() == MidiExpr::Kind::unary && e.unaryOperator() == MidiUnaryOperator::logicalNot)
            return condition(e.operand(), whenFalse, whenTrue);
        if (e.kind() == MidiExpr::Kind::binary && e.binaryOperator() == MidiBinaryOperator::logicalAnd)
            return condition(e.left(), condition(e.right(), whenTrue, whenFalse), whenFalse);
        if (e.kind() == MidiExpr::Kind::binary && e.binaryOperator() == MidiBinaryOperator::logicalOr)
            return condition(e.left(), whenTrue, condition(e.right(), whenTrue, whenFalse));
        if (e.kind() == MidiExpr::Kind::ternary)
            return condition(e.condition(), condition(e.trueValue(), whenTrue, whenFalse),
                             condition(e.falseValue(), whenTrue, whenFalse));
        Reads reads;
        if (!pureReads(e, reads)) return fail();
        Test test;
        test.ifTrue = whenTrue;
        test.ifFalse = whenFalse;
        if (!comparisonWithConstant(e, test)) {
            if (failed_) return 0;
            const auto truth = byteChoice(e, Meaning::truth);
            if (!truth) return fail();
            if (truth->form == Choice::Form::constant) return truth->constant ? whenTrue : whenFalse;
            test.source = truth->source;
            test.table = truth->table;
        }
        if (full()) return fail();
        decisions_.tests_.push_back(test);
        return static_cast<std::int32_t>(decisions_.tests_.size() - 1);
    }

    // A variable compared with a number: a wide one per event, a byte-wide one by a table filled
    // without walking.
    bool comparisonWithConstant(const MidiExpr& e, Test& test) {
        if (e.kind() != MidiExpr::Kind::binary) return false;
        const auto comparison = comparisonOf(e.binaryOperator());
        if (!comparison) return false;
        const MidiExpr* variable = &e.left();
        const MidiExpr* number = &e.right();
        Comparison c = *comparison;
        if (variable->kind() == MidiExpr::Kind::number) {
            std::swap(variable, number);
            c = mirrored(c);
        }
        if (variable->kind() != MidiExpr::Kind::variable || number->kind() != MidiExpr::Kind::number) return false;
        const MidiVariable read = variable->variableValue();
        if (isWide(read)) {
            test.form = Test::Form::wideComparison;
            test.wide = read.kind() == MidiVariable::Case::bend ? &MidiEnv::bend : &MidiEnv::transpose;
            test.comparison = c;
            test.constant = number->numberValue();
            return true;
        }
        std::array<std::uint8_t, tableSize> table{};
        for (std::size_t b = 0; b < tableSize; ++b) table[b] = compare(c, double(b), number->numberValue()) ? 1 : 0;
        const auto choice = stored(table, read);
        if (!choice) return false;
        test.source = choice->source;
        test.table = choice->table;
        return true;
    }

    // `convert` of the value of `e`, when that reads at most one variable, a byte-wide one.
    std::optional<Choice> byteChoice(const MidiExpr& e, Meaning convert) {
        Reads reads;
        if (!pureReads(e, reads) || reads.count > 1 || (reads.count == 1 && isWide(reads.variable)))
            return std::nullopt;
        if (reads.count == 0) return fixed(converted(convert, pureValue(e, MidiEnv{})));
        const MidiVariable variable = reads.variable;
        std::array<std::uint8_t, tableSize> table{};
        // The common "variable <operator> number" directly, as the walk computes it.
        if (e.kind() == MidiExpr::Kind::binary && isArithmetic(e.binaryOperator()) &&
            e.left().kind() == MidiExpr::Kind::variable && e.right().kind() == MidiExpr::Kind::number) {
            tabulate(convert, table.data(), table.size(), e.binaryOperator(), e.right().numberValue());
            return stored(table, variable);
        }
        // Walking a large expression for every byte would make compiling slow.
        if (reads.nodes > maxTabulatedNodes) return std::nullopt;
        std::array<std::uint8_t, 128> controllers{};
        MidiEnv env;
        env.ccState = controllers;
        for (std::size_t b = 0; b < tableSize; ++b) {
            const auto byte = static_cast<std::uint8_t>(b);
            switch (variable.kind()) {
                case MidiVariable::Case::pitch: env.pitch = byte; break;
                case MidiVariable::Case::velocity: env.velocity = byte; break;
                case MidiVariable::Case::channel: env.channel = byte; break;
                case MidiVariable::Case::controlNumber: env.controlNumber = byte; break;
                case MidiVariable::Case::controlValue: env.controlValue = byte; break;
                default: controllers[variable.controller()] = byte; break;
            }
            table[b] = converted(convert, pureValue(e, env));
        }
        return stored(table, variable);
    }

    // A choice looking `table` up by `variable`, sharing an equal table already stored.
    std::optional<Choice> stored(const std::array<std::uint8_t, tableSize>& table, MidiVariable variable) {
        Choice choice;
        choice.present = true;
        choice.form = Choice::Form::table;
        choice.source = sourceOf(variable);
        std::vector<std::uint8_t>& tables = decisions_.tables_;
        for (std::size_t at = 0; at < tables.size(); at += tableSize) {
            if (std::memcmp(tables.data() + at, table.data(), tableSize) == 0) {
                choice.table = static_cast<std::uint32_t>(at);
                return choice;
            }
        }
        if (tables.size() >= maxTables * tableSize) {
            failed_ = true;
            return std::nullopt;
        }
        choice.table = static_cast<std::uint32_t>(tables.size());
        tables.insert(tables.end(), table.begin(), table.end());
        return choice;
    }

    MidiExpressionDomain domain_;
    Decisions decisions_;
    bool failed_ = false;
};

std::optional<Decisions> Decisions::build(const MidiExpr& body, MidiExpressionDomain domain) {
    return DecisionBuilder(domain).build(body);
}

}  // namespace qarn::midi_program
