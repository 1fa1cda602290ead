/*
 * Builds, searches, prints and compares the expression trees of MIDI filter scripts. The factory
 * methods go through `make`, which sets kind, height and children, and then fill in the field
 * their kind needs before handing the node out. Nodes are reference-counted and may be shared
 * between trees, so they must not change after that. Destruction, search, printing and comparison
 * use work lists instead of recursion, so a deep tree costs heap, not stack.
 */
#include "model/layers/MidiExpr.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "model/layers/MidiScriptText.h"

namespace qarn {

const char* toString(MidiAction action) { return action == MidiAction::pass ? "pass" : "block"; }

const char* symbol(MidiUnaryOperator op) { return op == MidiUnaryOperator::negate ? "-" : "!"; }

namespace {

struct BinaryOperatorInfo {
    MidiBinaryOperator op;
    const char* symbol;
    // A higher number binds tighter: "*" at 6 goes before "+" at 5, and "||" at 1 comes last.
    int precedence;
};

// `symbol` and `precedence` index this table with the enumerator's numeric value, so the rows must
// stand in the order of the enum. A row out of place would give operators the wrong text and
// binding.
constexpr BinaryOperatorInfo binaryOperators[] = {
    {MidiBinaryOperator::add, "+", 5},
    {MidiBinaryOperator::subtract, "-", 5},
    {MidiBinaryOperator::multiply, "*", 6},
    {MidiBinaryOperator::divide, "/", 6},
    {MidiBinaryOperator::remainder, "%", 6},
    {MidiBinaryOperator::equal, "==", 3},
    {MidiBinaryOperator::notEqual, "!=", 3},
    {MidiBinaryOperator::less, "<", 4},
    {MidiBinaryOperator::lessOrEqual, "<=", 4},
    {MidiBinaryOperator::greater, ">", 4},
    {MidiBinaryOperator::greaterOrEqual, ">=", 4},
    {MidiBinaryOperator::logicalAnd, "&&", 2},
    {MidiBinaryOperator::logicalOr, "||", 1},
};

}  // namespace

const char* symbol(MidiBinaryOperator op) { return binaryOperators[static_cast<int>(op)].symbol; }

int precedence(MidiBinaryOperator op) { return binaryOperators[static_cast<int>(op)].precedence; }

// Compares the whole text, so "<=" is not taken for "<" and the order of rows does not matter
// here.
std::optional<MidiBinaryOperator> binaryOperatorForSymbol(std::string_view text) {
    for (const auto& info : binaryOperators)
        if (text == info.symbol) return info.op;
    return std::nullopt;
}

// Gives the operator to apply before storing: "-=" yields subtract. A plain "=" yields nothing.
std::optional<MidiBinaryOperator> compoundAssignmentOperator(std::string_view text) {
    if (text == "+=") return MidiBinaryOperator::add;
    if (text == "-=") return MidiBinaryOperator::subtract;
    if (text == "*=") return MidiBinaryOperator::multiply;
    if (text == "/=") return MidiBinaryOperator::divide;
    if (text == "%=") return MidiBinaryOperator::remainder;
    return std::nullopt;
}

MidiExpr::Node::~Node() {
    // Release the subtree with a work list instead of nested destructor calls: a deep tree would
    // otherwise exhaust the stack. A child still shared elsewhere is only released, not walked.
    if (children.empty()) return;
    std::vector<std::shared_ptr<const Node>> pending;
    // Moves the children's pointers out of a node, so that its own destructor later finds no
    // children and returns at once. This is what keeps destructor calls from nesting.
    auto detach = [&pending](Node& node) {
        for (MidiExpr& child : node.children)
            if (child.node_) pending.push_back(std::move(child.node_));
        node.children.clear();
    };
    detach(*this);
    while (!pending.empty()) {
        std::shared_ptr<const Node> node = std::move(pending.back());
        pending.pop_back();
        // Nodes are always created non-const (make_shared<Node>), so detaching is allowed.
        if (node.use_count() == 1) detach(const_cast<Node&>(*node));
    }
}

MidiExpr MidiExpr::make(Kind kind, std::vector<MidiExpr> children) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    std::int32_t height = 0;
    for (const MidiExpr& child : children) height = std::max(height, child.height());
    // A leaf has height 1, and a parent is one higher than its tallest child: a sum of a number
    // and a ternary over three leaves has height 3. At the largest 32-bit value the height stays
    // put instead of overflowing.
    node->height = height < std::numeric_limits<std::int32_t>::max() ? height + 1 : height;
    node->children = std::move(children);
    return MidiExpr(std::move(node));
}

MidiExpr MidiExpr::number(double value) {
    MidiExpr e = make(Kind::number, {});
    // Writing through the cast is allowed because `make` created the node non-const, and harmless
    // because no other expression shares it yet. The other factories rely on the same.
    const_cast<Node&>(*e.node_).number = value;
    return e;
}

MidiExpr MidiExpr::boolean(bool value) {
    MidiExpr e = make(Kind::boolean, {});
    const_cast<Node&>(*e.node_).flag = value;
    return e;
}

MidiExpr MidiExpr::variable(MidiVariable variable) {
    MidiExpr e = make(Kind::variable, {});
    const_cast<Node&>(*e.node_).variable = variable;
    return e;
}

MidiExpr MidiExpr::unary(MidiUnaryOperator op, MidiExpr operand) {
    std::vector<MidiExpr> children;
    children.push_back(std::move(operand));
    MidiExpr e = make(Kind::unary, std::move(children));
    // `op` holds a unary operator, a binary operator or an action, depending on the kind, so
    // readers must check the kind before casting it back.
    const_cast<Node&>(*e.node_).op = static_cast<std::uint8_t>(op);
    return e;
}

MidiExpr MidiExpr::binary(MidiBinaryOperator op, MidiExpr left, MidiExpr right) {
    std::vector<MidiExpr> children;
    children.reserve(2);
    children.push_back(std::move(left));
    children.push_back(std::move(right));
    MidiExpr e = make(Kind::binary, std::move(children));
    const_cast<Node&>(*e.node_).op = static_cast<std::uint8_t>(op);
    return e;
}

MidiExpr MidiExpr::ternary(MidiExpr condition, MidiExpr ifTrue, MidiExpr ifFalse) {
    std::vector<MidiExpr> children;
    children.reserve(3);
    // Position gives the children their meaning: condition, value if true, value if false.
    children.push_back(std::move(condition));
    children.push_back(std::move(ifTrue));
    children.push_back(std::move(ifFalse));
    return make(Kind::ternary, std::move(children));
}

MidiExpr MidiExpr::action(MidiAction action) {
    MidiExpr e = make(Kind::action, {});
    const_cast<Node&>(*e.node_).op = static_cast<std::uint8_t>(action);
    return e;
}

MidiExpr MidiExpr::assign(MidiVariable variable, MidiExpr value) {
    std::vector<MidiExpr> children;
    children.push_back(std::move(value));
    MidiExpr e = make(Kind::assign, std::move(children));
    // The target is kept in the node itself; only the assigned value is a child.
    const_cast<Node&>(*e.node_).variable = variable;
    return e;
}

MidiExpr MidiExpr::ifElse(MidiExpr condition, MidiExpr thenBranch, std::optional<MidiExpr> elseBranch) {
    std::vector<MidiExpr> children;
    children.reserve(3);
    children.push_back(std::move(condition));
    children.push_back(std::move(thenBranch));
    const bool hasElse = elseBranch.has_value();
    if (hasElse) children.push_back(std::move(*elseBranch));
    MidiExpr e = make(Kind::ifElse, std::move(children));
    // The flag agrees with the number of children: two without an else branch, three with one.
    const_cast<Node&>(*e.node_).flag = hasElse;
    return e;
}

// An empty list is accepted; it makes a node of height 1 that prints as "(seq)".
MidiExpr MidiExpr::sequence(std::vector<MidiExpr> statements) { return make(Kind::sequence, std::move(statements)); }

bool MidiExpr::readsControlState() const {
    std::vector<const Node*> pending{node_.get()};
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        // An assignment also fills `variable`, with its target. Testing the kind first makes only
        // reads count, while the assigned value is still searched as a child.
        if (node->kind == Kind::variable && node->variable.kind() == MidiVariable::Case::controlState) return true;
        for (const MidiExpr& child : node->children) pending.push_back(child.node_.get());
    }
    return false;
}

// Prints in prefix form, with brackets around each operator and its operands: `true && !false`
// becomes "(&& true (! false))".
std::string MidiExpr::description() const {
    // Items to print, last first: a node, or a fixed text.
    std::vector<std::variant<const Node*, const char*>> pending{node_.get()};
    std::string out;
    while (!pending.empty()) {
        auto item = pending.back();
        pending.pop_back();
        if (const auto* text = std::get_if<const char*>(&item)) {
            out += *text;
            continue;
        }
        const Node* node = std::get<const Node*>(item);
        const char* head = nullptr;
        // In this switch `continue` moves on to the next pending item, for kinds that are printed
        // or queued in full here. `break` leads to the shared bracket code below, with `head` set.
        switch (node->kind) {
            case Kind::number: out += midiscript::numberText(node->number); continue;
            case Kind::boolean: out += node->flag ? "true" : "false"; continue;
            case Kind::variable: out += node->variable.sourceName(); continue;
            case Kind::action: out += toString(static_cast<MidiAction>(node->op)); continue;
            case Kind::assign:
                out += "(= " + node->variable.sourceName();
                // The list is taken from its end, so the closing bracket goes in first and the
                // blank before the value last.
                pending.push_back(")");
                pending.push_back(node->children[0].node_.get());
                pending.push_back(" ");
                continue;
            case Kind::unary: head = symbol(static_cast<MidiUnaryOperator>(node->op)); break;
            case Kind::binary: head = symbol(static_cast<MidiBinaryOperator>(node->op)); break;
            case Kind::ternary: head = "?"; break;
            case Kind::ifElse: head = "if"; break;
            case Kind::sequence: head = "seq"; break;
        }
        out += "(";
        out += head;
        pending.push_back(")");
        // Children are queued from last to first, each followed by its blank, so that they come
        // out in source order with the blank in front.
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
            pending.push_back(child->node_.get());
            pending.push_back(" ");
        }
    }
    return out;
}

// Compares the trees pair by pair and stops at the first difference. Height is left out, since it
// follows from the children.
bool operator==(const MidiExpr& a, const MidiExpr& b) {
    std::vector<std::pair<const MidiExpr::Node*, const MidiExpr::Node*>> pending{{a.node_.get(), b.node_.get()}};
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        // Fields that a kind does not use keep their initial values, so they can be compared for
        // all kinds. The child counts must match before the loop below indexes both lists.
        if (x->kind != y->kind || x->op != y->op || x->flag != y->flag || !(x->variable == y->variable) ||
            x->children.size() != y->children.size())
            return false;
        // Numbers compare as doubles: 0 equals -0, and a tree holding a NaN is not even equal to
        // itself.
        if (x->kind == MidiExpr::Kind::number && !(x->number == y->number)) return false;
        for (std::size_t i = 0; i < x->children.size(); ++i)
            pending.emplace_back(x->children[i].node_.get(), y->children[i].node_.get());
    }
    return true;
}

}  // namespace qarn
