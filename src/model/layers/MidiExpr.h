#pragma once
// The syntax tree of a filter script and the language's vocabulary of actions and operators.
// A tree is immutable once built and may be shared between threads; copying a MidiExpr copies a
// reference. Equality, printing and release walk the tree without recursion, so trees of any
// depth are safe to compare and to drop.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/layers/MidiVariable.h"

namespace qarn {

enum class MidiAction : std::uint8_t { pass, block };
const char* toString(MidiAction action);  // "pass", "block"

enum class MidiUnaryOperator : std::uint8_t { negate, logicalNot };
const char* symbol(MidiUnaryOperator op);  // "-", "!"

// All left-associative; a higher precedence binds tighter. `logicalAnd` and `logicalOr` are the
// language's `and` and `or`, renamed because those are reserved words of C++.
enum class MidiBinaryOperator : std::uint8_t {
    add,
    subtract,
    multiply,
    divide,
    remainder,
    equal,
    notEqual,
    less,
    lessOrEqual,
    greater,
    greaterOrEqual,
    logicalAnd,
    logicalOr,
};
const char* symbol(MidiBinaryOperator op);
int precedence(MidiBinaryOperator op);
std::optional<MidiBinaryOperator> binaryOperatorForSymbol(std::string_view symbol);
// The operator a compound assignment ("+=", ...) applies.
std::optional<MidiBinaryOperator> compoundAssignmentOperator(std::string_view symbol);

class MidiExpr {
public:
    enum class Kind : std::uint8_t {
        number,
        boolean,
        variable,
        unary,
        binary,
        ternary,
        action,
        assign,
        ifElse,
        sequence
    };

    struct Node {
        Kind kind = Kind::sequence;
        std::uint8_t op = 0;  // MidiUnaryOperator, MidiBinaryOperator or MidiAction
        bool flag = false;    // boolean value; for ifElse, whether an else-branch is present
        MidiVariable variable = MidiVariable::pitch();
        double number = 0;
        std::int32_t height = 1;  // nodes on the longest path down from here, this one included
        // unary: operand; binary: left, right; ternary: condition, true, false; assign: value;
        // ifElse: condition, then[, else]; sequence: the statements.
        std::vector<MidiExpr> children;

        Node() = default;
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;
        ~Node();
    };

    static MidiExpr number(double value);
    static MidiExpr boolean(bool value);
    static MidiExpr variable(MidiVariable variable);
    static MidiExpr unary(MidiUnaryOperator op, MidiExpr operand);
    static MidiExpr binary(MidiBinaryOperator op, MidiExpr left, MidiExpr right);
    static MidiExpr ternary(MidiExpr condition, MidiExpr ifTrue, MidiExpr ifFalse);
    static MidiExpr action(MidiAction action);
    static MidiExpr assign(MidiVariable variable, MidiExpr value);
    static MidiExpr ifElse(MidiExpr condition, MidiExpr thenBranch, std::optional<MidiExpr> elseBranch);
    static MidiExpr sequence(std::vector<MidiExpr> statements);

    Kind kind() const { return node_->kind; }
    const Node& node() const { return *node_; }
    // Depth of the tree: 1 for a leaf.
    std::int32_t height() const { return node_->height; }

    double numberValue() const { return node_->number; }
    bool booleanValue() const { return node_->flag; }
    MidiVariable variableValue() const { return node_->variable; }  // variable and assign
    MidiAction actionValue() const { return static_cast<MidiAction>(node_->op); }
    MidiUnaryOperator unaryOperator() const { return static_cast<MidiUnaryOperator>(node_->op); }
    MidiBinaryOperator binaryOperator() const { return static_cast<MidiBinaryOperator>(node_->op); }

    const MidiExpr& operand() const { return node_->children[0]; }
    const MidiExpr& left() const { return node_->children[0]; }
    const MidiExpr& right() const { return node_->children[1]; }
    const MidiExpr& condition() const { return node_->children[0]; }
    const MidiExpr& trueValue() const { return node_->children[1]; }
    const MidiExpr& falseValue() const { return node_->children[2]; }
    const MidiExpr& thenBranch() const { return node_->children[1]; }
    const MidiExpr* elseBranch() const { return node_->flag ? &node_->children[2] : nullptr; }
    const MidiExpr& assignedValue() const { return node_->children[0]; }
    const std::vector<MidiExpr>& statements() const { return node_->children; }

    // Whether any variable node reads a controller state (ccN), assigned values included.
    bool readsControlState() const;

    // A printed form for logs and tests: numbers as "12.0", variables by name, actions and
    // booleans as words, the rest as (op operands...): "(+ pitch 12.0)", "(? c a b)",
    // "(= velocity 100.0)", "(if c then [else])", "(seq a b)".
    std::string description() const;

    // Node by node; numbers compare numerically (0 equals -0, NaN equals nothing).
    friend bool operator==(const MidiExpr& a, const MidiExpr& b);

private:
    explicit MidiExpr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    static MidiExpr make(Kind kind, std::vector<MidiExpr> children);

    std::shared_ptr<const Node> node_;
};

}  // namespace qarn
