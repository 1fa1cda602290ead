/*
 * Turns a filter script into an immutable expression and evaluates it against a MidiEnv to decide
 * whether an event passes and with what pitch, velocity and transpose. compile parses the text,
 * and the constructor lowers the tree to steps for a small stack machine and, where it can, builds
 * decisions. evaluate prefers the decisions, then the steps, and falls back to walking the tree
 * when there are no steps. The steps and the walk must agree on value, kind and assignments, as
 * both end in finish, which turns these into a MidiResult. Finished expressions are shared through
 * a process-wide cache guarded by a mutex.
 */
#include "model/layers/MidiExpression.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "model/layers/MidiExpressionDecisions.h"
#include "model/layers/MidiExpressionParser.h"
#include "model/layers/MidiScriptText.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// The kind decides in finish how the script's last number is understood. Its numeric value also
// travels as a byte in the aux field of pushConstant, in the kind register of run and in
// straightKind_.
enum class ValueKind : std::uint8_t { number, boolean, statement, action };

// Every kind converts to a number the same way (booleans and actions as 1 or 0, statements as
// the value they carry), and is true when that number is not zero; not-a-number counts as true.
struct Value {
    ValueKind kind;
    double number;
    bool isTrue() const { return number != 0.0; }
};

// Collects what the walk assigns; an empty member means the script did not assign it. Variables
// are read from the environment and not from here, so an assignment does not affect later reads:
// with an incoming pitch of 40, assigning 60 to pitch and then pitch to velocity gives velocity
// 40.
struct State {
    std::optional<std::uint8_t> pitch;
    std::optional<std::uint8_t> velocity;
    std::optional<std::int64_t> transpose;
};

double read(MidiVariable variable, const MidiEnv& env) noexcept {
    switch (variable.kind()) {
        case MidiVariable::Case::pitch: return env.pitch;
        case MidiVariable::Case::velocity: return env.velocity;
        case MidiVariable::Case::channel: return env.channel;
        case MidiVariable::Case::transpose: return static_cast<double>(env.transpose);
        case MidiVariable::Case::controlNumber: return env.controlNumber;
        case MidiVariable::Case::controlValue: return env.controlValue;
        case MidiVariable::Case::bend: return static_cast<double>(env.bend);
        case MidiVariable::Case::controlState: {
            const std::size_t n = variable.controller();
            // A controller past the end of the table reads as 0 instead of indexing outside it.
            return n < env.ccState.size() ? env.ccState[n] : 0.0;
        }
    }
    return 0;
}

// The bounds matter beyond musical range: assignConstant in the compiler stores this result plus
// 48 in one byte, so it must stay between 0 and 96.
std::int64_t clampedTranspose(double value) noexcept { return MidiExpression::roundedWithin(value, -48, 48); }

// The walk and the stack machine both calculate through here, which keeps their results identical
// for every operator.
[[gnu::always_inline]] inline double arithmetic(MidiBinaryOperator op, double a, double b) noexcept {
    return midi_program::applyArithmetic(op, a, b);
}

// Recursion depth is the tree's height, which the parser bounds.
Value evaluateValue(const MidiExpr::Node& node, const MidiEnv& env, State& state) noexcept {
    auto child = [&node](std::size_t i) -> const MidiExpr::Node& { return node.children[i].node(); };
    switch (node.kind) {
        case MidiExpr::Kind::number: return {ValueKind::number, node.number};
        case MidiExpr::Kind::boolean: return {ValueKind::boolean, node.flag ? 1.0 : 0.0};
        case MidiExpr::Kind::variable: return {ValueKind::number, read(node.variable, env)};
        case MidiExpr::Kind::action:
            return {ValueKind::action, static_cast<MidiAction>(node.op) == MidiAction::pass ? 1.0 : 0.0};
        case MidiExpr::Kind::unary: {
            const double v = evaluateValue(child(0), env, state).number;
            if (static_cast<MidiUnaryOperator>(node.op) == MidiUnaryOperator::negate) return {ValueKind::number, -v};
            // Not-a-number is unequal to 0, so its logical not is 0, in keeping with isTrue.
            return {ValueKind::boolean, v == 0.0 ? 1.0 : 0.0};
        }
        case MidiExpr::Kind::binary: {
            const auto op = static_cast<MidiBinaryOperator>(node.op);
            // The right operand is evaluated only when the left one is true. The result is a plain
            // 1 or 0 and not an operand: 5 and 7 gives 1.
            if (op == MidiBinaryOperator::logicalAnd) {
                if (!evaluateValue(child(0), env, state).isTrue()) return {ValueKind::boolean, 0.0};
                return {ValueKind::boolean, evaluateValue(child(1), env, state).isTrue() ? 1.0 : 0.0};
            }
            if (op == MidiBinaryOperator::logicalOr) {
                if (evaluateValue(child(0), env, state).isTrue()) return {ValueKind::boolean, 1.0};
                return {ValueKind::boolean, evaluateValue(child(1), env, state).isTrue() ? 1.0 : 0.0};
            }
            // Left is evaluated before right, the same order in which the compiler emits the
            // operands.
            const double a = evaluateValue(child(0), env, state).number;
            const double b = evaluateValue(child(1), env, state).number;
            switch (op) {
                case MidiBinaryOperator::equal: return {ValueKind::boolean, a == b ? 1.0 : 0.0};
                case MidiBinaryOperator::notEqual: return {ValueKind::boolean, a != b ? 1.0 : 0.0};
                case MidiBinaryOperator::less: return {ValueKind::boolean, a < b ? 1.0 : 0.0};
                case MidiBinaryOperator::lessOrEqual: return {ValueKind::boolean, a <= b ? 1.0 : 0.0};
                case MidiBinaryOperator::greater: return {ValueKind::boolean, a > b ? 1.0 : 0.0};
                case MidiBinaryOperator::greaterOrEqual: return {ValueKind::boolean, a >= b ? 1.0 : 0.0};
                default: return {ValueKind::number, arithmetic(op, a, b)};
            }
        }
        case MidiExpr::Kind::ternary:
            // Only the chosen branch is evaluated, so nothing in the other one can leave an
            // assignment behind.
            return evaluateValue(child(evaluateValue(child(0), env, state).isTrue() ? 1 : 2), env, state);
        case MidiExpr::Kind::assign: {
            const double v = evaluateValue(child(0), env, state).number;
            switch (node.variable.kind()) {
                case MidiVariable::Case::pitch: state.pitch = MidiExpression::clampedPitch(v); break;
                case MidiVariable::Case::velocity: state.velocity = MidiExpression::clampedVelocity(v); break;
                case MidiVariable::Case::transpose: state.transpose = clampedTranspose(v); break;
                default: break;  // the parser admits no other target
            }
            // The statement carries the value before clamping, while the state holds the clamped
            // one. The stack machine keeps the same distinction by pushing the raw number.
            return {ValueKind::statement, v};
        }
        case MidiExpr::Kind::ifElse:
            if (evaluateValue(child(0), env, state).isTrue()) return evaluateValue(child(1), env, state);
            if (node.flag) return evaluateValue(child(2), env, state);
            // A false condition without an else branch still yields a statement, and finish lets
            // statements pass, so such a script does not block the event.
            return {ValueKind::statement, 0.0};
        case MidiExpr::Kind::sequence: {
            Value last{ValueKind::statement, 0.0};
            // Each statement overwrites the value of the one before; from the earlier ones only
            // their assignments remain. An empty sequence gives a statement with the value 0.
            for (const MidiExpr& statement : node.children) last = evaluateValue(statement.node(), env, state);
            return last;
        }
    }
    return {ValueKind::statement, 0.0};
}

}  // namespace

namespace midi_program {

// The stack machine's operations. Every operation that leaves a value sets the kind register, so
// after the last step it holds the kind of the script's value, as the tree walk would give it.
enum class Op : std::uint8_t {
    halt,          // the last step: the top value is the script's
    pushConstant,  // aux: kind
    loadPitch,
    loadVelocity,
    loadChannel,
    loadTranspose,
    loadControlNumber,
    loadControlValue,
    loadBend,
    loadControlState,  // aux: controller
    negate,
    logicalNot,
    toBoolean,
    arithmetic,          // aux: operator; pops the right operand
    arithmeticConstant,  // aux: operator; the right operand is the constant
    compare,             // aux: comparison
    compareConstant,
    jump,
    jumpIfFalse,                // pops the condition
    jumpUnlessCompare,          // pops both operands
    jumpUnlessCompareConstant,  // pops the left operand
    jumpUnlessTest,             // variable and controller compared with the constant; no stack
    testVariable,               // aux: comparison; pushes variable <comparison> constant
    arithmeticVariable,         // aux: operator; pushes variable <operator> constant
    assignConstant,             // variable: the target, controller: the clamped value (transpose + 48);
                                // pushes the constant unless aux
    assignArithmeticVariable,   // aux: operator; assigns variable <operator> constant, pushes it unless drops
    andThen,                    // false: leaves false and jumps past the right operand; true: pops it
    orElse,                     // true: leaves true and jumps; false: pops it
    pop,
    assignPitch,  // aux: 1 when the value is dropped afterwards
    assignVelocity,
    assignTranspose,
};

// Has to name every operation that uses its target field. The shortening of jump chains skips
// operations left out here, and straightKind would take a branching program for a straight one.
constexpr bool jumps(Op op) {
    return op == Op::jump || op == Op::jumpIfFalse || op == Op::jumpUnlessCompare ||
           op == Op::jumpUnlessCompareConstant || op == Op::jumpUnlessTest || op == Op::andThen || op == Op::orElse;
}

// The counterpart of read for a variable packed into the bytes of a step. The controller byte
// counts only for controlState; other variables ignore it.
[[gnu::always_inline]] inline double readVariable(std::uint8_t variable, std::uint8_t controller,
                                                  const MidiEnv& env) noexcept {
    switch (static_cast<MidiVariable::Case>(variable)) {
        case MidiVariable::Case::pitch: return env.pitch;
        case MidiVariable::Case::velocity: return env.velocity;
        case MidiVariable::Case::channel: return env.channel;
        case MidiVariable::Case::transpose: return static_cast<double>(env.transpose);
        case MidiVariable::Case::controlNumber: return env.controlNumber;
        case MidiVariable::Case::controlValue: return env.controlValue;
        case MidiVariable::Case::bend: return static_cast<double>(env.bend);
        case MidiVariable::Case::controlState: return controller < env.ccState.size() ? env.ccState[controller] : 0.0;
    }
    return 0;
}

[[gnu::always_inline]] inline double arithmetic(std::uint8_t op, double a, double b) noexcept {
    // The qualification is needed because this overload hides the outer function of the same name.
    return qarn::arithmetic(static_cast<MidiBinaryOperator>(op), a, b);
}

// Each variable with each operator, so that a fused step runs without dispatching on either (the
// tests stay inline: a call costs them more than their dispatch).
using Compute = double (*)(const MidiEnv&, const MidiExpression::Instruction&) noexcept;
constexpr std::size_t variableCount = 8;
constexpr std::size_t operatorCount = 5;  // add ... remainder
// These two checks tie the table below to the enums: controlState must be variable 7 and remainder
// operator 4. Adding an enumerator ahead of either one stops the build instead of shifting the
// table's entries unnoticed.
static_assert(std::size_t(MidiVariable::Case::controlState) + 1 == variableCount);
static_assert(std::size_t(MidiBinaryOperator::remainder) + 1 == operatorCount);

template <std::size_t variable, std::size_t op>
double arithmeticOf(const MidiEnv& env, const MidiExpression::Instruction& step) noexcept {
    // Variable and operator are template constants, so once the inline calls are expanded their
    // switches are settled at compile time and only the read and the calculation remain.
    return arithmetic(std::uint8_t(op), readVariable(std::uint8_t(variable), step.controller, env), step.constant);
}

// Lays the table out row by row, five operators to a variable. Entry 13 is variable 13 / 5 = 2
// with operator 13 % 5 = 3, which is divide; chooseComputations finds it again as 2 * 5 + 3.
template <std::size_t... i> constexpr std::array<Compute, sizeof...(i)> arithmetics(std::index_sequence<i...>) {
    return {&arithmeticOf<i / operatorCount, i % operatorCount>...};
}

constexpr auto arithmeticTable = arithmetics(std::make_index_sequence<variableCount * operatorCount>());

// Chooses the work of each fused arithmetic step.
void chooseComputations(std::vector<MidiExpression::Instruction>& program) {
    for (MidiExpression::Instruction& step : program) {
        switch (static_cast<Op>(step.op)) {
            case Op::arithmeticVariable:
            case Op::assignArithmeticVariable:
                // The index stays inside the table because the compiler emits these two steps only
                // for the arithmetic operators, so aux is at most 4. run calls compute for no
                // other step.
                step.compute = arithmeticTable[step.variable * operatorCount + step.aux];
                break;
            default: break;
        }
    }
}

// The kind of value a step leaves; none for steps that leave the kind as it was.
std::optional<ValueKind> kindLeftBy(const MidiExpression::Instruction& step) {
    switch (static_cast<Op>(step.op)) {
        case Op::pushConstant: return static_cast<ValueKind>(step.aux);
        case Op::loadPitch:
        case Op::loadVelocity:
        case Op::loadChannel:
        case Op::loadTranspose:
        case Op::loadControlNumber:
        case Op::loadControlValue:
        case Op::loadBend:
        case Op::loadControlState:
        case Op::negate:
        case Op::arithmetic:
        case Op::arithmeticConstant:
        case Op::arithmeticVariable: return ValueKind::number;
        case Op::logicalNot:
        case Op::toBoolean:
        case Op::compare:
        case Op::compareConstant:
        case Op::testVariable:
        // At run time these two set the kind only when they jump; otherwise the toBoolean after
        // the right operand does. straightKind gives up at a jump before it asks about them.
        case Op::andThen:
        case Op::orElse: return ValueKind::boolean;
        case Op::assignConstant:
        case Op::assignArithmeticVariable:
        case Op::assignPitch:
        case Op::assignVelocity:
        case Op::assignTranspose: return ValueKind::statement;
        case Op::halt:
        case Op::jump:
        case Op::jumpIfFalse:
        case Op::jumpUnlessCompare:
        case Op::jumpUnlessCompareConstant:
        case Op::jumpUnlessTest:
        case Op::pop: return std::nullopt;
    }
    return std::nullopt;
}

// The kind of a program's value when it cannot branch: the one its last value-leaving step left.
std::optional<std::uint8_t> straightKind(const std::vector<MidiExpression::Instruction>& program) {
    std::optional<ValueKind> kind;
    for (const MidiExpression::Instruction& step : program) {
        // A program without jumps has its only halt at the end. Copies of halt in the middle come
        // from the jump between two branches, and a conditional jump stands ahead of each of
        // those.
        if (static_cast<Op>(step.op) == Op::halt) break;
        // After a branch the last kind depends on the path taken, as when one side is a number and
        // the other an action, so run has to track it instead.
        if (jumps(static_cast<Op>(step.op))) return std::nullopt;
        if (const auto left = kindLeftBy(step)) kind = left;
    }
    // An empty program, which the compiler returns when the stack would be too small, ends here.
    if (!kind) return std::nullopt;
    return static_cast<std::uint8_t>(*kind);
}

// The assignments a run made, in plain scalars (optionals assembled piecewise on the stack make
// the processor stall when the result is read back whole).
struct Assigned {
    // Assigned pitches and velocities are clamped bytes and cannot be negative, so -1 is free to
    // mark absence. A transpose may itself be -1 and therefore needs its own flag.
    int pitch = -1;  // -1: not assigned
    int velocity = -1;
    bool hasTranspose = false;
    std::int64_t transpose = 0;
};

// What the script's value and assignments decide.
[[gnu::always_inline]] inline MidiResult finish(MidiExpressionDomain domain, std::uint8_t kind, double value,
                                                const Assigned& assigned) noexcept {
    bool pass = false;
    int pitch = assigned.pitch;
    switch (static_cast<ValueKind>(kind)) {
        case ValueKind::number:
            // In the control domain a bare number is a condition, so 0 blocks. Elsewhere it is the
            // outgoing pitch: a script that is just pitch + 12 turns 60 into 72, and it passes
            // even when the number is 0. That pitch replaces one assigned earlier in the script.
            if (domain == MidiExpressionDomain::control) {
                pass = value != 0.0;
            } else {
                pass = true;
                pitch = MidiExpression::clampedPitch(value);
            }
            break;
        case ValueKind::boolean:
        case ValueKind::action: pass = value != 0.0; break;
        // A script that ends in an assignment passes whatever number was assigned, 0 included.
        case ValueKind::statement: pass = true; break;
    }
    MidiResult result;
    // A blocked event returns the default result, so assignments made on the way are dropped with
    // it.
    if (!pass) return result;
    result.pass = true;
    if (pitch >= 0) result.pitch = static_cast<std::uint8_t>(pitch);
    if (assigned.velocity >= 0) result.velocity = static_cast<std::uint8_t>(assigned.velocity);
    if (assigned.hasTranspose) result.transpose = assigned.transpose;
    return result;
}

// Compiles a tree in one walk; recursion depth is the tree's height, which the parser bounds.
class Compiler {
public:
    using Instruction = MidiExpression::Instruction;

    std::vector<Instruction> compile(const MidiExpr& body) {
        // value leaves exactly one number on the stack, the one that halt reads.
        value(body);
        emit(Op::halt);
        // run does not check its stack bounds, so a script that needs more slots than
        // stackCapacity must not get a program at all. The empty result sends
        // evaluateByInstructions to the tree walk.
        if (deepest_ > MidiExpression::stackCapacity) return {};
        // A jump that lands on a jump goes straight to where that one leads (targets only ever
        // point forward, so this ends).
        for (Instruction& step : program_) {
            if (!jumps(static_cast<Op>(step.op))) continue;
            while (static_cast<std::size_t>(step.target) < program_.size() &&
                   static_cast<Op>(program_[static_cast<std::size_t>(step.target)].op) == Op::jump)
                step.target = program_[static_cast<std::size_t>(step.target)].target;
            // A jump to the end ends there.
            if (static_cast<Op>(step.op) == Op::jump && static_cast<std::size_t>(step.target) < program_.size() &&
                static_cast<Op>(program_[static_cast<std::size_t>(step.target)].op) == Op::halt)
                step = program_[static_cast<std::size_t>(step.target)];
        }
        chooseComputations(program_);
        program_.shrink_to_fit();
        // Moves the steps out of the member, so a Compiler serves for a single compile.
        return std::move(program_);
    }

private:
    // Returns an index and not a reference, because a later push_back may move the steps. It
    // leaves depth_ alone: whoever emits a step must account for what that step pushes or pops.
    std::size_t emit(Op op, std::uint8_t aux = 0, double constant = 0) {
        Instruction step;
        step.op = static_cast<std::uint8_t>(op);
        step.aux = aux;
        step.constant = constant;
        program_.push_back(step);
        return program_.size() - 1;
    }
    // Points an earlier jump at the step that will be emitted next. Call it only when everything
    // to be skipped has been emitted.
    void land(std::size_t jumpAt) { program_[jumpAt].target = static_cast<std::int32_t>(program_.size()); }
    // Counts one pushed value and remembers the highest level reached, which compile compares with
    // the capacity. A push left uncounted could let run write past its stack.
    void grow() { deepest_ = std::max(deepest_, ++depth_); }

    // Leaves the value of `e` on the stack, or nothing when `discard`.
    void statement(const MidiExpr& e, bool discard) {
        const MidiExpr::Node& node = e.node();
        // Assignments take the discard flag themselves, so a dropped one needs no separate pop
        // step.
        if (node.kind == MidiExpr::Kind::assign) {
            assignment(e, discard);
            return;
        }
        value(e);
        if (discard) {
            emit(Op::pop);
            --depth_;
        }
    }

    // Emits steps that leave the stack exactly one value higher than before, whatever the
    // expression. The other methods rely on this when they adjust depth_ by hand, so a new kind of
    // node has to keep to it.
    void value(const MidiExpr& e) {
        const MidiExpr::Node& node = e.node();
        switch (node.kind) {
            case MidiExpr::Kind::number:
                emit(Op::pushConstant, static_cast<std::uint8_t>(ValueKind::number), node.number);
                grow();
                return;
            case MidiExpr::Kind::boolean:
                emit(Op::pushConstant, static_cast<std::uint8_t>(ValueKind::boolean), node.flag ? 1.0 : 0.0);
                grow();
                return;
            case MidiExpr::Kind::action:
                emit(Op::pushConstant, static_cast<std::uint8_t>(ValueKind::action),
                     e.actionValue() == MidiAction::pass ? 1.0 : 0.0);
                grow();
                return;
            case MidiExpr::Kind::variable: load(node.variable); return;
            case MidiExpr::Kind::unary:
                // The operand's slot is reused for the result, so the depth does not change after
                // the operand.
                value(e.operand());
                emit(e.unaryOperator() == MidiUnaryOperator::negate ? Op::negate : Op::logicalNot);
                return;
            case MidiExpr::Kind::binary: binary(e); return;
            case MidiExpr::Kind::ternary: choice(e.condition(), e.trueValue(), &e.falseValue()); return;
            case MidiExpr::Kind::ifElse: choice(e.condition(), e.thenBranch(), e.elseBranch()); return;
            case MidiExpr::Kind::assign: assignment(e, false); return;
            case MidiExpr::Kind::sequence: {
                const auto& statements = e.statements();
                // Even a script without statements must push something, because halt reads the top
                // of the stack.
                if (statements.empty()) {
                    emit(Op::pushConstant, static_cast<std::uint8_t>(ValueKind::statement), 0.0);
                    grow();
                    return;
                }
                // Only the last statement's value counts.
                for (std::size_t i = 0; i < statements.size(); ++i) statement(statements[i], i + 1 < statements.size());
                return;
            }
        }
    }

    // Tries the cheap forms first: a constant, a choice between two constants, then a variable
    // combined with a constant. Each becomes a fused step that bypasses the stack when the value
    // is discarded. Anything else is computed on the stack and stored by a separate assign step.
    void assignment(const MidiExpr& e, bool discard) {
        const MidiVariable target = e.variableValue();
        const MidiExpr& assigned = e.assignedValue();
        if (assigned.kind() == MidiExpr::Kind::number) {
            assignConstant(target, assigned.numberValue(), discard);
            return;
        }
        // "x = c ? 1 : 2" runs as "c ? (x = 1) : (x = 2)": same value, kind and effect.
        if (assigned.kind() == MidiExpr::Kind::ternary && assigned.trueValue().kind() == MidiExpr::Kind::number &&
            assigned.falseValue().kind() == MidiExpr::Kind::number) {
            const std::size_t toFalse = condition(assigned.condition());
            const std::size_t before = depth_;
            assignConstant(target, assigned.trueValue().numberValue(), discard);
            const std::size_t toEnd = emit(Op::jump);
            land(toFalse);
            // Only one of the two branches runs, so the second starts from the depth the first one
            // started from. Without the reset a kept value would be counted twice.
            depth_ = before;
            assignConstant(target, assigned.falseValue().numberValue(), discard);
            land(toEnd);
            return;
        }
        if (assigned.kind() == MidiExpr::Kind::binary && isArithmetic(assigned.binaryOperator()) &&
            assigned.left().kind() == MidiExpr::Kind::variable && assigned.right().kind() == MidiExpr::Kind::number) {
            const std::size_t at = emit(Op::assignArithmeticVariable,
                                        static_cast<std::uint8_t>(assigned.binaryOperator()),
                                        assigned.right().numberValue());
            // This one step describes both sides: variable and controller name the source, assigns
            // names the target. aux already holds the operator, so whether the value is dropped
            // goes into its own field. For velocity = pitch + 10 the source is pitch and the
            // target velocity.
            program_[at].variable = static_cast<std::uint8_t>(assigned.left().variableValue().kind());
            program_[at].controller = assigned.left().variableValue().controller();
            program_[at].assigns = static_cast<std::uint8_t>(target.kind());
            program_[at].drops = discard;
            if (!discard) grow();
            return;
        }
        value(assigned);
        // Any target other than pitch or velocity is treated as transpose, which relies on the
        // parser admitting only these three.
        emit(target.kind() == MidiVariable::Case::pitch      ? Op::assignPitch
             : target.kind() == MidiVariable::Case::velocity ? Op::assignVelocity
                                                             : Op::assignTranspose,
             discard ? 1 : 0);
        if (discard) --depth_;
    }

    // The clamped value is worked out here; the step only stores it.
    void assignConstant(MidiVariable target, double constant, bool discard) {
        // The constant goes into the step unclamped, because it is also the statement's value when
        // that is kept. The clamped form goes into the controller byte, which this step does not
        // need for a controller.
        const std::size_t at = emit(Op::assignConstant, discard ? 1 : 0, constant);
        program_[at].variable = static_cast<std::uint8_t>(target.kind());
        switch (target.kind()) {
            case MidiVariable::Case::pitch: program_[at].controller = MidiExpression::clampedPitch(constant); break;
            case MidiVariable::Case::velocity:
                program_[at].controller = MidiExpression::clampedVelocity(constant);
                break;
            // The offset makes a negative transpose fit an unsigned byte: -12 is stored as 36, and
            // run takes 48 off again to get -12. The whole range becomes 0 to 96.
            default: program_[at].controller = static_cast<std::uint8_t>(clampedTranspose(constant) + 48); break;
        }
        if (!discard) grow();
    }

    void load(MidiVariable variable) {
        switch (variable.kind()) {
            case MidiVariable::Case::pitch: emit(Op::loadPitch); break;
            case MidiVariable::Case::velocity: emit(Op::loadVelocity); break;
            case MidiVariable::Case::channel: emit(Op::loadChannel); break;
            case MidiVariable::Case::transpose: emit(Op::loadTranspose); break;
            case MidiVariable::Case::controlNumber: emit(Op::loadControlNumber); break;
            case MidiVariable::Case::controlValue: emit(Op::loadControlValue); break;
            case MidiVariable::Case::bend: emit(Op::loadBend); break;
            case MidiVariable::Case::controlState: emit(Op::loadControlState, variable.controller()); break;
        }
        grow();
    }

    void binary(const MidiExpr& e) {
        const MidiBinaryOperator op = e.binaryOperator();
        // The left value is either kept as the result, when the step jumps, or popped before the
        // right one is pushed, so both paths end with one value. With 5 and 7, andThen pops the 5,
        // the right side pushes 7 and toBoolean makes it 1.
        if (op == MidiBinaryOperator::logicalAnd || op == MidiBinaryOperator::logicalOr) {
            value(e.left());
            const std::size_t skip = emit(op == MidiBinaryOperator::logicalAnd ? Op::andThen : Op::orElse);
            --depth_;
            value(e.right());
            emit(Op::toBoolean);
            land(skip);
            return;
        }
        const std::optional<Comparison> comparison = comparisonOf(op);
        // aux has two meanings here: a Comparison for steps that compare, a MidiBinaryOperator for
        // steps that calculate. The operation emitted must match the one stored.
        const auto aux = comparison ? static_cast<std::uint8_t>(*comparison) : static_cast<std::uint8_t>(op);
        // Only a variable on the left with a constant on the right is fused. pitch + 12 is one
        // step, while 12 + pitch takes three: push, load and arithmetic.
        if (e.left().kind() == MidiExpr::Kind::variable && e.right().kind() == MidiExpr::Kind::number) {
            const std::size_t at = emit(comparison ? Op::testVariable : Op::arithmeticVariable, aux,
                                        e.right().numberValue());
            program_[at].variable = static_cast<std::uint8_t>(e.left().variableValue().kind());
            program_[at].controller = e.left().variableValue().controller();
            grow();
            return;
        }
        value(e.left());
        // A constant on the right stays in the step and needs no slot of its own; the result
        // replaces the left operand.
        if (e.right().kind() == MidiExpr::Kind::number) {
            emit(comparison ? Op::compareConstant : Op::arithmeticConstant, aux, e.right().numberValue());
            return;
        }
        value(e.right());
        emit(comparison ? Op::compare : Op::arithmetic, aux);
        --depth_;
    }

    // Leaves nothing; jumps to the returned step's target when the condition is false.
    std::size_t condition(const MidiExpr& e) {
        if (e.kind() == MidiExpr::Kind::binary) {
            if (const auto comparison = comparisonOf(e.binaryOperator())) {
                const auto aux = static_cast<std::uint8_t>(*comparison);
                if (e.left().kind() == MidiExpr::Kind::variable && e.right().kind() == MidiExpr::Kind::number) {
                    // Tests without touching the stack, so depth_ is unchanged. The step jumps
                    // when the comparison does not hold, which is not the same as testing the
                    // opposite one: with not-a-number both < and >= are false, and either must
                    // lead to the false branch.
                    const std::size_t at = emit(Op::jumpUnlessTest, aux, e.right().numberValue());
                    program_[at].variable = static_cast<std::uint8_t>(e.left().variableValue().kind());
                    program_[at].controller = e.left().variableValue().controller();
                    return at;
                }
                value(e.left());
                if (e.right().kind() == MidiExpr::Kind::number) {
                    --depth_;
                    return emit(Op::jumpUnlessCompareConstant, aux, e.right().numberValue());
                }
                value(e.right());
                // Both operands are gone after the jump step, on either path, so the branches
                // start at the depth that held before the condition.
                depth_ -= 2;
                return emit(Op::jumpUnlessCompare, aux);
            }
        }
        // Whatever is not a comparison, and and or among them, is computed as a value first and
        // then popped by the jump.
        value(e);
        --depth_;
        return emit(Op::jumpIfFalse);
    }

    // Ternary values and if statements; without an else branch the value is the statement's 0.
    void choice(const MidiExpr& test, const MidiExpr& ifTrue, const MidiExpr* ifFalse) {
        // For pitch < 60 ? 1 : 2 the steps are: 0 the test, jumping to 3 when false; 1 push 1; 2
        // jump to 4; 3 push 2; 4 halt. compile then replaces step 2 with a halt. The false target
        // is set only after the jump has been emitted, or the false path would run into that jump.
        const std::size_t toFalse = condition(test);
        const std::size_t before = depth_;
        value(ifTrue);
        const std::size_t toEnd = emit(Op::jump);
        land(toFalse);
        depth_ = before;
        if (ifFalse) {
            value(*ifFalse);
        } else {
            // Keeps both paths one value higher, and gives the kind and number that the walk
            // returns for a missing else.
            emit(Op::pushConstant, static_cast<std::uint8_t>(ValueKind::statement), 0.0);
            grow();
        }
        land(toEnd);
    }

    std::vector<Instruction> program_;
    // The number of values on the stack at the point now being emitted, tracked along one path at
    // a time; deepest_ is its maximum over all paths.
    std::size_t depth_ = 0;
    std::size_t deepest_ = 0;
};

}  // namespace midi_program

namespace {

struct CompileCache {
    // Held for every access to entries. The expressions themselves do not change after
    // construction and are used without it.
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const MidiExpression>> entries;
};

CompileCache& compileCache() {
    static CompileCache* cache = new CompileCache;  // lives for the process, also past static teardown
    return *cache;
}

}  // namespace

MidiExpression::MidiExpression(std::string source, MidiExpressionDomain domain, MidiExpr body)
    : source_(std::move(source)), domain_(domain), body_(std::move(body)), usesControlState_(body_.readsControlState()),
      program_(midi_program::Compiler().compile(body_)), straightKind_(midi_program::straightKind(program_)) {
    // Decisions exist only for scripts that build accepts. When they do, evaluate, routedNote and
    // passesControl use them and leave the program aside.
    if (auto decisions = midi_program::Decisions::build(body_, domain_))
        decisions_ = std::make_unique<const midi_program::Decisions>(std::move(*decisions));
}

// Defined here because destroying a unique_ptr needs the complete type, and Decisions is complete
// in this file.
MidiExpression::~MidiExpression() = default;

MidiOutcome<std::shared_ptr<const MidiExpression>> MidiExpression::compile(std::string_view source,
                                                                           MidiExpressionDomain domain) {
    // The domain is part of the key because the same text gives different results in each: a bare
    // number is a pitch in one and a condition in the other.
    std::string key = toString(domain);
    key += '\x01';
    key += source;
    CompileCache& cache = compileCache();
    {
        std::lock_guard lock(cache.mutex);
        if (auto found = cache.entries.find(key); found != cache.entries.end()) return found->second;
    }
    // Parsing and compiling happen outside the lock, so a long script does not hold up other
    // threads. Two threads may therefore build the same script at once; both objects are valid,
    // and the later insert stays in the cache.
    auto parsed = MidiExpressionParser(source, domain).parse();
    // Errors are not cached, so a script that fails is parsed again on each call.
    if (!parsed.ok()) return parsed.error();
    std::shared_ptr<const MidiExpression> expression(
        new MidiExpression(std::string(source), domain, std::move(parsed).value()));
    std::lock_guard lock(cache.mutex);
    // A full cache is emptied at once, with no order of use kept. Expressions that callers still
    // hold live on through their shared_ptr.
    if (cache.entries.size() >= cacheCapacity) cache.entries.clear();
    cache.entries.insert_or_assign(std::move(key), expression);
    return expression;
}

std::shared_ptr<const MidiExpression> MidiExpression::compiled(std::optional<std::string_view> source,
                                                               MidiExpressionDomain domain) {
    // Absent, blank and invalid sources all give null, so a caller that has to show the parse
    // error must use compile. Trimming comes first, which lets texts that differ only in outer
    // white space share a cache entry.
    if (!source) return nullptr;
    const std::string text = unicode::trimmed(*source);
    if (text.empty()) return nullptr;
    auto result = compile(text, domain);
    return result.ok() ? result.value() : nullptr;
}

MidiResult MidiExpression::evaluateByWalking(const MidiEnv& env) const noexcept {
    State state;
    const Value value = evaluateValue(body_.node(), env, state);
    // Carries the optionals over to the form run uses, so that both ways of evaluating are judged
    // by the same finish.
    midi_program::Assigned assigned;
    if (state.pitch) assigned.pitch = *state.pitch;
    if (state.velocity) assigned.velocity = *state.velocity;
    assigned.hasTranspose = state.transpose.has_value();
    assigned.transpose = state.transpose.value_or(0);
    return midi_program::finish(domain_, static_cast<std::uint8_t>(value.kind), value.number, assigned);
}

namespace midi_program {

double pureValue(const MidiExpr& e, const MidiEnv& env) noexcept {
    // Assignments inside the expression go into a state that is thrown away, and the kind is
    // dropped too; only the number comes back.
    State unused;
    return evaluateValue(e.node(), env, unused).number;
}

// Without jumps the kind of the value is known beforehand, and every write of the kind register
// is dead code the compiler drops.
template <bool branches> MidiResult run(const MidiExpression::Instruction* const begin, MidiExpressionDomain domain,
                                        std::uint8_t knownKind, const MidiEnv& env) noexcept {
    using Instruction = MidiExpression::Instruction;
    // Left uninitialised and used without bounds checks. This holds because compile returns no
    // program for a script that would go deeper than the capacity.
    double stack[MidiExpression::stackCapacity];
    double* sp = stack;  // the next free slot; the top value is sp[-1]
    auto kind = static_cast<std::uint8_t>(ValueKind::statement);
    Assigned assigned;
    constexpr auto number = static_cast<std::uint8_t>(ValueKind::number);
    constexpr auto boolean = static_cast<std::uint8_t>(ValueKind::boolean);
    constexpr auto statement = static_cast<std::uint8_t>(ValueKind::statement);
    for (const Instruction* pc = begin;; ++pc) {
        switch (static_cast<Op>(pc->op)) {
            // Every program ends with its value on the stack, so sp[-1] exists here.
            case Op::halt: return finish(domain, branches ? kind : knownKind, sp[-1], assigned);
            // clang-format off
            case Op::pushConstant: *sp++ = pc->constant; kind = pc->aux; break;
            case Op::loadPitch: *sp++ = env.pitch; kind = number; break;
            case Op::loadVelocity: *sp++ = env.velocity; kind = number; break;
            case Op::loadChannel: *sp++ = env.channel; kind = number; break;
            case Op::loadTranspose: *sp++ = static_cast<double>(env.transpose); kind = number; break;
            case Op::loadControlNumber: *sp++ = env.controlNumber; kind = number; break;
            case Op::loadControlValue: *sp++ = env.controlValue; kind = number; break;
            case Op::loadBend: *sp++ = static_cast<double>(env.bend); kind = number; break;
            // clang-format on
            case Op::loadControlState:
                *sp++ = pc->aux < env.ccState.size() ? env.ccState[pc->aux] : 0.0;
                kind = number;
                break;
            // clang-format off
            case Op::negate: sp[-1] = -sp[-1]; kind = number; break;
            case Op::logicalNot: sp[-1] = sp[-1] == 0.0 ? 1.0 : 0.0; kind = boolean; break;
            case Op::toBoolean: sp[-1] = sp[-1] != 0.0 ? 1.0 : 0.0; kind = boolean; break;
            // After the decrement sp[0] is the right operand, still in its old slot, and sp[-1]
            // the left one, which the result overwrites.
            case Op::arithmetic: --sp; sp[-1] = arithmetic(pc->aux, sp[-1], sp[0]); kind = number; break;
            // clang-format on
            case Op::arithmeticConstant:
                sp[-1] = arithmetic(pc->aux, sp[-1], pc->constant);
                kind = number;
                break;
            // clang-format off
            case Op::compare: --sp; sp[-1] = compare(pc->aux, sp[-1], sp[0]) ? 1.0 : 0.0; kind = boolean; break;
            // clang-format on
            case Op::compareConstant:
                sp[-1] = compare(pc->aux, sp[-1], pc->constant) ? 1.0 : 0.0;
                kind = boolean;
                break;
            // One less than the target, because the loop advances pc before the next step. The
            // jumps below do the same.
            case Op::jump: pc = begin + pc->target - 1; break;
            case Op::jumpIfFalse:
                if (!(*--sp != 0.0)) pc = begin + pc->target - 1;
                break;
            case Op::jumpUnlessCompare:
                // Pops both operands first and then compares them in place: sp[0] is the left and
                // sp[1] the right.
                sp -= 2;
                if (!compare(pc->aux, sp[0], sp[1])) pc = begin + pc->target - 1;
                break;
            case Op::jumpUnlessCompareConstant:
                --sp;
                if (!compare(pc->aux, sp[0], pc->constant)) pc = begin + pc->target - 1;
                break;
            case Op::jumpUnlessTest:
                if (!compare(pc->aux, readVariable(pc->variable, pc->controller, env), pc->constant))
                    pc = begin + pc->target - 1;
                break;
            case Op::testVariable:
                *sp++ = compare(pc->aux, readVariable(pc->variable, pc->controller, env), pc->constant) ? 1.0 : 0.0;
                kind = boolean;
                break;
            case Op::arithmeticVariable:
                *sp++ = pc->compute(env, *pc);
                kind = number;
                break;
            case Op::assignConstant:
                switch (static_cast<MidiVariable::Case>(pc->variable)) {
                    // The controller byte holds the value clamped at compile time, so nothing is
                    // calculated here.
                    case MidiVariable::Case::pitch: assigned.pitch = pc->controller; break;
                    case MidiVariable::Case::velocity: assigned.velocity = pc->controller; break;
                    default:
                        assigned.hasTranspose = true;
                        assigned.transpose = std::int64_t(pc->controller) - 48;
                        break;
                }
                kind = statement;
                // Pushes the constant as written, not the clamped value, as the walk would return
                // it.
                if (!pc->aux) *sp++ = pc->constant;
                break;
            case Op::assignArithmeticVariable: {
                const double value = pc->compute(env, *pc);
                switch (static_cast<MidiVariable::Case>(pc->assigns)) {
                    case MidiVariable::Case::pitch: assigned.pitch = MidiExpression::clampedPitch(value); break;
                    case MidiVariable::Case::velocity:
                        assigned.velocity = MidiExpression::clampedVelocity(value);
                        break;
                    default:
                        assigned.hasTranspose = true;
                        assigned.transpose = clampedTranspose(value);
                        break;
                }
                kind = statement;
                if (!pc->drops) *sp++ = value;
                break;
            }
            case Op::andThen:
                // A true left operand is popped and its kind left unset, because the right operand
                // and its toBoolean follow and set it. Only the jump skips these, so that path
                // must set the kind itself.
                if (sp[-1] != 0.0) {
                    --sp;
                } else {
                    sp[-1] = 0.0;
                    kind = boolean;
                    pc = begin + pc->target - 1;
                }
                break;
            case Op::orElse:
                if (sp[-1] != 0.0) {
                    // Turns any true value into 1, so a left operand of 5 does not show up as the
                    // result.
                    sp[-1] = 1.0;
                    kind = boolean;
                    pc = begin + pc->target - 1;
                } else {
                    --sp;
                }
                break;
            // The kind register keeps the dropped value's kind, which does no harm: a pop is
            // emitted only between statements, and the next one sets it again.
            case Op::pop: --sp; break;
            case Op::assignPitch:
                assigned.pitch = MidiExpression::clampedPitch(sp[-1]);
                kind = statement;
                // aux is 1 when the value is to be dropped and 0 when it stays, so the subtraction
                // takes the place of a branch.
                sp -= pc->aux;
                break;
            case Op::assignVelocity:
                assigned.velocity = MidiExpression::clampedVelocity(sp[-1]);
                kind = statement;
                sp -= pc->aux;
                break;
            case Op::assignTranspose:
                assigned.hasTranspose = true;
                assigned.transpose = clampedTranspose(sp[-1]);
                kind = statement;
                sp -= pc->aux;
                break;
            // Reaching this is undefined behaviour, so a new operation needs its case above before
            // the compiler may emit it.
            default: __builtin_unreachable();  // the compiler emits no other step
        }
    }
}

}  // namespace midi_program

MidiResult MidiExpression::evaluate(const MidiEnv& env) const noexcept {
    if (decisions_) return decisions_->decide<false>(env);
    return evaluateByInstructions(env);
}

MidiResult MidiExpression::evaluateByInstructions(const MidiEnv& env) const noexcept {
    // run reads its first step unconditionally, so an empty program must be caught before it.
    if (program_.empty()) return evaluateByWalking(env);
    if (straightKind_) return midi_program::run<false>(program_.data(), domain_, *straightKind_, env);
    // The 0 is a placeholder: with branches the kind comes from the register and this argument is
    // not read.
    return midi_program::run<true>(program_.data(), domain_, 0, env);
}

MidiResult MidiExpression::routedNote(const MidiEnv& env) const noexcept {
    if (decisions_) return decisions_->decide<true>(env);
    MidiResult result = evaluateByInstructions(env);
    // A passing note whose pitch the script left open gets the incoming pitch plus the transpose.
    // An assigned transpose replaces the environment's and is not added to it: for pitch 60 and an
    // environment transpose of 3, assigning -12 gives 48, and assigning nothing gives 63. A pitch
    // the script set is not transposed.
    if (result.pass && !result.pitch) {
        const std::int64_t transpose = result.transpose ? *result.transpose : env.transpose;
        result.pitch = clampedPitch(static_cast<double>(env.pitch) + static_cast<double>(transpose));
    }
    return result;
}

std::optional<std::uint8_t> MidiExpression::routedPitch(const MidiEnv& env) const noexcept {
    const MidiResult result = routedNote(env);
    // A blocked note has no pitch to route, so an empty result tells the caller to drop it.
    if (!result.pass) return std::nullopt;
    return result.pitch;
}

// Returns only the verdict; assignments the script makes are ignored. A bare number counts as a
// condition only if the expression was compiled for the control domain.
bool MidiExpression::passesControl(const MidiEnv& env) const noexcept {
    if (decisions_) return decisions_->passes(env);
    return evaluateByInstructions(env).pass;
}

std::vector<std::string> MidiExpression::completionWords(MidiExpressionDomain domain) {
    std::vector<std::string> words{"if", "else", "pass", "block", "true", "false"};
    // The first six words apply to both domains; the variables offered differ. The ccN words are a
    // selection of controllers, not the full set the language can read.
    if (domain == MidiExpressionDomain::control) words.insert(words.end(), {"cc", "value", "channel"});
    else words.insert(words.end(), {"pitch", "velocity", "channel", "transpose", "cc1", "cc7", "cc11", "cc64"});
    return words;
}

// Counts a script compiled for two domains twice, since each has its own key.
std::size_t MidiExpression::cachedExpressionCount() {
    CompileCache& cache = compileCache();
    std::lock_guard lock(cache.mutex);
    return cache.entries.size();
}

void MidiExpression::resetCacheForTesting() {
    CompileCache& cache = compileCache();
    // Declared outside the locked block so that it is destroyed after the mutex is released. The
    // swap is brief, and freeing the expressions does not keep other threads waiting.
    std::unordered_map<std::string, std::shared_ptr<const MidiExpression>> dropped;
    {
        std::lock_guard lock(cache.mutex);
        dropped.swap(cache.entries);
    }
}

}  // namespace qarn
