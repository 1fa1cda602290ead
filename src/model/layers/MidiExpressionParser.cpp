/*
 * Builds the syntax tree of a filter script by recursive descent over a token list that the
 * constructor has already made. Control runs from statement lists down through assignments,
 * ternaries and binary operators to single operands, each level taking the tokens it understands
 * and leaving the rest to its caller. The first failure is thrown from any depth and turned into a
 * returned error at the top. Counters for nesting and assignment chains limit the recursion, while
 * a separate height check limits the finished tree.
 */
#include "model/layers/MidiExpressionParser.h"

#include <utility>

#include "model/layers/MidiLexer.h"
#include "model/layers/MidiScriptText.h"

namespace qarn {

using Kind = MidiExpressionError::Kind;

MidiExpressionParser::MidiExpressionParser(std::string_view source, MidiExpressionDomain domain) : domain_(domain) {
    // Tested before lexing, so an overlong text costs no tokens. Exactly 65536 bytes is still
    // accepted.
    if (source.size() > maxSourceLength) {
        lexError_ = MidiExpressionError{Kind::nestingTooDeep, {}, 1, 1};
        return;
    }
    auto lexed = MidiLexer(source).tokenize();
    if (lexed.ok()) tokens_ = std::move(lexed).value();
    else lexError_ = lexed.error();
}

MidiOutcome<MidiExpr> MidiExpressionParser::parse() {
    // Must come first: after a lexing error the token list is empty and token() would read past
    // its end.
    if (lexError_) return *lexError_;
    try {
        // Only a text without tokens is empty here; a lone ";" goes on and gives an empty
        // sequence.
        if (token().isEnd()) fail(Kind::emptyScript, {}, MidiToken{});
        MidiExpr tree = statementList(false);
        // The list stops at the first token it cannot continue with, so "pass block" is reported
        // as trailing input with the text "block".
        if (!token().isEnd()) {
            std::string text;
            if (const auto* n = std::get_if<MidiToken::Number>(&token().kind)) text = midiscript::numberText(n->value);
            else if (const auto* i = std::get_if<MidiToken::Identifier>(&token().kind)) text = i->text;
            else if (const auto* s = std::get_if<MidiToken::Symbol>(&token().kind)) text = s->text;
            fail(Kind::trailingInput, std::move(text), token());
        }
        return tree;
    } catch (const Failure& failure) {
        return failure.error;
    }
}

// The End token is never stepped over, so token() stays in range however often this is called.
void MidiExpressionParser::take() {
    lastTakenWasCloseBrace_ = token().isSymbol("}");
    if (!token().isEnd()) ++index_;
}

void MidiExpressionParser::fail(Kind kind, std::string text, const MidiToken& at) const {
    throw Failure{MidiExpressionError{kind, std::move(text), at.line, at.column}};
}

// The 65th open level is refused before it is read. A failure skips the decrement, which does no
// harm because it ends the whole parse.
template <class Read> MidiExpr MidiExpressionParser::nested(Read&& read) {
    if (depth_ >= maxNestingDepth) fail(Kind::nestingTooDeep, {}, token());
    ++depth_;
    MidiExpr result = read();
    --depth_;
    return result;
}

MidiExpr MidiExpressionParser::bounded(MidiExpr expr, const MidiToken& at) {
    if (expr.height() > maxExpressionDepth) fail(Kind::nestingTooDeep, {}, at);
    return expr;
}

MidiExpr MidiExpressionParser::statementList(bool insideBlock) {
    // References to tokens stay valid while parsing, because only the index moves and the list is
    // not changed.
    const MidiToken& first = token();
    std::vector<MidiExpr> statements;
    for (;;) {
        while (token().isSymbol(";")) take();
        // Outside a block a "}" does not end the list, so one at the start of a statement fails as
        // an expected expression.
        if (token().isEnd() || (insideBlock && token().isSymbol("}"))) break;
        statements.push_back(statement());
        // A statement whose last token was "}" needs no ";" after it; the flag still describes
        // that token because nothing has been taken since.
        if (token().isSymbol(";") || lastTakenWasCloseBrace_) continue;
        break;
    }
    // A single statement stands for itself without a sequence node; none at all gives an empty
    // sequence.
    if (statements.size() == 1) return std::move(statements.front());
    return bounded(MidiExpr::sequence(std::move(statements)), first);
}

MidiExpr MidiExpressionParser::statement() {
    if (token().isIdentifier("if")) return ifStatement();
    if (token().isSymbol("{")) return block();
    return assignment();
}

MidiExpr MidiExpressionParser::ifStatement() {
    const MidiToken& start = token();
    take();  // "if"
    // A bare "=" is not read as an assignment here; one needs parentheses, which lead back to
    // assignment().
    MidiExpr condition = nested([&] { return ternary(); });
    MidiExpr thenBranch = body();
    std::optional<MidiExpr> elseBranch;
    // The innermost open "if" takes the "else". A ";" after an unbraced body ends the statement
    // first, so an "else" behind it no longer belongs to it.
    if (token().isIdentifier("else")) {
        take();
        if (token().isIdentifier("if")) elseBranch = nested([&] { return ifStatement(); });
        else elseBranch = body();
    }
    return bounded(MidiExpr::ifElse(std::move(condition), std::move(thenBranch), std::move(elseBranch)), start);
}

MidiExpr MidiExpressionParser::body() {
    // A block counts its own level, so braces are not counted twice.
    if (token().isSymbol("{")) return block();
    return nested([&] { return statement(); });
}

MidiExpr MidiExpressionParser::block() {
    take();  // "{"
    MidiExpr inner = nested([&] { return statementList(true); });
    if (!token().isSymbol("}")) fail(Kind::expectedToken, "}", token());
    take();
    return inner;
}

// The order of the checks decides which error is reported: unknown name, then wrong domain, then
// read-only.
MidiVariable MidiExpressionParser::checkedVariable(const MidiToken& identifier, bool assigning) {
    const std::string& name = std::get<MidiToken::Identifier>(identifier.kind).text;
    const std::optional<MidiVariable> variable = MidiVariable::parse(name);
    if (!variable) fail(Kind::unknownVariable, name, identifier);
    if (!variable->isAvailable(domain_)) fail(Kind::variableNotInDomain, name, identifier);
    if (assigning && !variable->isAssignable()) fail(Kind::readOnlyVariable, name, identifier);
    return *variable;
}

MidiExpr MidiExpressionParser::assignment() {
    const MidiToken& identifier = token();
    // Telling an assignment from an expression takes a second token of lookahead. "a == 1" falls
    // through to ternary(), because "==" is one symbol of its own.
    const auto* symbol = std::get_if<MidiToken::Symbol>(&next().kind);
    const bool plain = symbol && symbol->text == "=";
    const std::optional<MidiBinaryOperator> compound = symbol ? compoundAssignmentOperator(symbol->text) : std::nullopt;
    if (!std::holds_alternative<MidiToken::Identifier>(identifier.kind) || (!plain && !compound)) return ternary();

    const MidiVariable variable = checkedVariable(identifier, true);
    take();
    const MidiToken& op = token();
    take();
    if (plain) {
        // Each link of an "=" chain is one more level of the tree and one more parser frame.
        if (assignmentLinks_ >= maxExpressionDepth) fail(Kind::nestingTooDeep, {}, token());
        ++assignmentLinks_;
        // Reading the value as another assignment groups chains to the right: "a = b = 5" assigns
        // to b inside the value of a.
        MidiExpr value = assignment();
        --assignmentLinks_;
        return bounded(MidiExpr::assign(variable, std::move(value)), identifier);
    }
    // No chain is read here: in "a += b = 1" the value ends at b and the second "=" is left over.
    MidiExpr value = ternary();
    // "a += 2" becomes the tree of "a = a + 2", so no compound form reaches the tree.
    MidiExpr combined = bounded(MidiExpr::binary(*compound, MidiExpr::variable(variable), std::move(value)), op);
    return bounded(MidiExpr::assign(variable, std::move(combined)), identifier);
}

MidiExpr MidiExpressionParser::ternary() {
    const MidiToken& start = token();
    MidiExpr condition = binary(1);
    if (!token().isSymbol("?")) return condition;
    take();
    // Both values may be assignments, and the second may itself hold a further "?", so chained
    // ternaries group to the right.
    MidiExpr ifTrue = nested([&] { return assignment(); });
    if (!token().isSymbol(":")) fail(Kind::expectedToken, ":", token());
    take();
    MidiExpr ifFalse = nested([&] { return assignment(); });
    return bounded(MidiExpr::ternary(std::move(condition), std::move(ifTrue), std::move(ifFalse)), start);
}

MidiExpr MidiExpressionParser::binary(int minimumPrecedence) {
    MidiExpr left = unary();
    for (;;) {
        const auto* symbol = std::get_if<MidiToken::Symbol>(&token().kind);
        if (!symbol) break;
        const std::optional<MidiBinaryOperator> op = binaryOperatorForSymbol(symbol->text);
        if (!op || precedence(*op) < minimumPrecedence) break;
        const MidiToken& at = token();
        take();
        // One level higher keeps equal operators grouping to the left: in "10 - 4 - 3" the right
        // side stops at 4, and the loop then builds (10 - 4) - 3 = 3, not 9.
        MidiExpr right = binary(precedence(*op) + 1);
        // A long run of operators builds a deep tree without deep recursion here; the bound
        // keeps evaluating and releasing it safe.
        left = bounded(MidiExpr::binary(*op, std::move(left), std::move(right)), at);
    }
    return left;
}

MidiExpr MidiExpressionParser::unary() {
    const MidiToken& at = token();
    if (at.isSymbol("-") || at.isSymbol("!")) {
        const MidiUnaryOperator op = at.isSymbol("-") ? MidiUnaryOperator::negate : MidiUnaryOperator::logicalNot;
        take();
        // The operand excludes binary operators, so "-a * b" negates a before multiplying.
        MidiExpr operand = nested([&] { return unary(); });
        return bounded(MidiExpr::unary(op, std::move(operand)), at);
    }
    if (at.isSymbol("+")) {
        take();
        // A plus sign leaves no node in the tree but still counts as a level, since it recurses
        // like the others.
        return nested([&] { return unary(); });
    }
    return primary();
}

MidiExpr MidiExpressionParser::primary() {
    const MidiToken& at = token();
    if (const auto* number = std::get_if<MidiToken::Number>(&at.kind)) {
        take();
        return MidiExpr::number(number->value);
    }
    if (std::holds_alternative<MidiToken::Identifier>(at.kind)) {
        // These words and the constants below are matched before variables, so they skip the
        // domain check.
        if (at.isIdentifier("pass") || at.isIdentifier("block")) {
            take();
            return MidiExpr::action(at.isIdentifier("pass") ? MidiAction::pass : MidiAction::block);
        }
        if (at.isIdentifier("true") || at.isIdentifier("false")) {
            take();
            return MidiExpr::boolean(at.isIdentifier("true"));
        }
        if (at.isIdentifier("bendWheel")) {
            take();
            return MidiExpr::number(224);
        }
        const MidiVariable variable = checkedVariable(at, false);
        take();
        return MidiExpr::variable(variable);
    }
    if (at.isSymbol("(")) {
        take();
        // Parentheses add no node; they only restart at assignment(), the one way for an operand
        // to contain an assignment.
        MidiExpr inner = nested([&] { return assignment(); });
        if (!token().isSymbol(")")) fail(Kind::expectedToken, ")", token());
        take();
        return inner;
    }
    // A missing operand ends here too: "1 +" fails at the End token. As fail() does not return, no
    // value is needed.
    fail(Kind::expectedExpression, {}, at);
}

}  // namespace qarn
