/*
 * Feeds script texts to MidiExpressionParser and compares the outcome as text: either the printed
 * tree, in prefix form with operators first, or the error with its line and column. The same
 * parser serves notes and controllers, and the domain passed along decides which names exist and
 * which may be assigned. Further tests probe the limits on nesting, tree depth and text length at
 * the last accepted and first refused size. Trees can also be put together by hand, outside those
 * limits, and must still compare, print and release.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "SmallStack.h"
#include "model/layers/MidiExpressionParser.h"

namespace qarn {
namespace {

using enum MidiExpressionDomain;

// Flattens success and failure into one string, so a table can list trees and errors side by side
// and a mismatch prints what came out instead.
std::string parsed(std::string_view text, MidiExpressionDomain domain) {
    auto result = MidiExpressionParser(text, domain).parse();
    if (!result.ok()) return result.error().description();
    return result.value().description();
}

std::string repeated(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

struct ParseCase {
    const char* text;
    MidiExpressionDomain domain;
    const char* expected;  // the tree's printed form, or the error's description
};

TEST(MidiExpressionParserTest, Trees) {
    // Some source forms leave no trace in the tree: parentheses and unary plus vanish, a compound
    // assignment becomes a plain one, and a single statement stands without a seq around it. That
    // is why ; pass ; prints as pass while ;; prints as an empty seq. A closing brace ends its
    // statement, so the next one needs no semicolon. if and ? are kept as different nodes.
    const ParseCase cases[] = {
        {"pitch + 12", note, "(+ pitch 12.0)"},
        {"if velocity < 80 { block } else if pitch > 84 { pitch = 84 }", note,
         "(if (< velocity 80.0) block (if (> pitch 84.0) (= pitch 84.0)))"},
        {"velocity > 100 ? velocity = 100 : pass", note, "(? (> velocity 100.0) (= velocity 100.0) pass)"},
        {"cc != bendWheel", control, "(!= cc 224.0)"},
        {"if cc == 1 { block }", control, "(if (== cc 1.0) block)"},
        {"cc64 > 0", note, "(> cc64 0.0)"},
        {"velocity += 10", note, "(= velocity (+ velocity 10.0))"},
        {"transpose %= 12 > 3 ? 1 : 2", note, "(= transpose (% transpose (? (> 12.0 3.0) 1.0 2.0)))"},
        {"pitch = 60; velocity = 90", note, "(seq (= pitch 60.0) (= velocity 90.0))"},
        {"{ pitch = 60 } velocity = 90", note, "(seq (= pitch 60.0) (= velocity 90.0))"},
        {"if pitch > 60 { block } pass", note, "(seq (if (> pitch 60.0) block) pass)"},
        {"if pitch > 60 pitch = 60 else pass", note, "(if (> pitch 60.0) (= pitch 60.0) pass)"},
        {";;", note, "(seq)"},
        {"{}", note, "(seq)"},
        {"; pass ;", note, "pass"},
        {"{ pass; block }", note, "(seq pass block)"},
        // "=" chains to the right; compound values are plain expressions.
        {"pitch = velocity = 64", note, "(= pitch (= velocity 64.0))"},
        // Precedence and associativity.
        {"10 - 3 - 2", note, "(- (- 10.0 3.0) 2.0)"},
        {"2 + 3 * 4", note, "(+ 2.0 (* 3.0 4.0))"},
        {"pitch || velocity && channel", note, "(|| pitch (&& velocity channel))"},
        {"!pitch == 0", note, "(== (! pitch) 0.0)"},
        {"-2 * 3", note, "(* (- 2.0) 3.0)"},
        {"+-+2", note, "(- 2.0)"},
        {"a ? b : c ? d : e", note, "line 1 column 1: unknownVariable(\"a\")"},
        {"pitch ? 1 : velocity ? 2 : 3", note, "(? pitch 1.0 (? velocity 2.0 3.0))"},
        {"1 < 2 == 3 > 4 || 5 % 6 / 7 && 8", note, "(|| (== (< 1.0 2.0) (> 3.0 4.0)) (&& (/ (% 5.0 6.0) 7.0) 8.0))"},
        {"(pitch = 60)", note, "(= pitch 60.0)"},
        {"((((1))))", note, "1.0"},
        {"true && !false", note, "(&& true (! false))"},
        {"cc0 + cc127 + cc007", note, "(+ (+ cc0 cc127) cc7)"},
        {"bend > 8192 && value < 64 && channel == 0", control,
         "(&& (&& (> bend 8192.0) (< value 64.0)) (== channel 0.0))"},
        // Line breaks are white space and separate nothing.
        {"pitch\n+\n12", note, "(+ pitch 12.0)"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text, c.domain), c.expected) << "text: " << c.text;
}

TEST(MidiExpressionParserTest, Errors) {
    const ParseCase cases[] = {
        {"", note, "line 1 column 1: emptyScript"},
        {"  \n\t ", control, "line 1 column 1: emptyScript"},
        {"pitch = 60", control, "line 1 column 1: variableNotInDomain(\"pitch\")"},
        {"cc = 3", control, "line 1 column 1: readOnlyVariable(\"cc\")"},
        {"channel = 3", note, "line 1 column 1: readOnlyVariable(\"channel\")"},
        {"cc64 = 3", note, "line 1 column 1: readOnlyVariable(\"cc64\")"},
        {"cc64 > 0", control, "line 1 column 1: variableNotInDomain(\"cc64\")"},
        {"value > 0", note, "line 1 column 1: variableNotInDomain(\"value\")"},
        {"pitch = 60 velocity = 90", note, "line 1 column 12: trailingInput(\"velocity\")"},
        {"(pitch", note, "line 1 column 7: expectedToken(\")\")"},
        {"(pitch   ", note, "line 1 column 10: expectedToken(\")\")"},
        {"(pitch\n", note, "line 2 column 1: expectedToken(\")\")"},
        {"pitch ? 1", note, "line 1 column 10: expectedToken(\":\")"},
        {"{ pass", note, "line 1 column 7: expectedToken(\"}\")"},
        {"pitch +", note, "line 1 column 8: expectedExpression"},
        {")", note, "line 1 column 1: expectedExpression"},
        {"}", note, "line 1 column 1: expectedExpression"},
        {"pass }", note, "line 1 column 6: trailingInput(\"}\")"},
        {"12 13", note, "line 1 column 4: trailingInput(\"13.0\")"},
        {"1 2.5", note, "line 1 column 3: trailingInput(\"2.5\")"},
        {"if pitch > 60 pitch = 60; else pass", note, "line 1 column 27: unknownVariable(\"else\")"},
        {"cc128 > 1", note, "line 1 column 1: unknownVariable(\"cc128\")"},
        {"ccx > 1", note, "line 1 column 1: unknownVariable(\"ccx\")"},
        {"cc\xD9\xA3 > 1", note, "line 1 column 1: unknownVariable(\"cc\xD9\xA3\")"},
        {"If pitch > 1 { pass }", note, "line 1 column 1: unknownVariable(\"If\")"},
        {"pass = 1", note, "line 1 column 1: unknownVariable(\"pass\")"},
        {"pitch = if", note, "line 1 column 9: unknownVariable(\"if\")"},
        {"pitch\n  + foo", note, "line 2 column 5: unknownVariable(\"foo\")"},
        {"a & b", note, "line 1 column 3: unexpectedCharacter(\"&\")"},
        {"if { pass }", note, "line 1 column 4: expectedExpression"},
        {"velocity > 1 ? : 2", note, "line 1 column 16: expectedExpression"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text, c.domain), c.expected) << "text: " << c.text;
}

TEST(MidiExpressionParserTest, NestingLimitOfCountedConstructs) {
    // The 65th opening sign stands in column 65 and the error points at the token behind it, in
    // column 66. Minus signs, negations, parentheses and braces share this position because each
    // is one character wide.
    const std::string tooDeep = "line 1 column 66: nestingTooDeep";
    EXPECT_EQ(parsed(repeated("(", 64) + "1" + repeated(")", 64), note), "1.0");
    EXPECT_EQ(parsed(repeated("(", 65) + "1" + repeated(")", 65), note), tooDeep);
    EXPECT_EQ(parsed(repeated("-", 64) + "1", note).substr(0, 8), "(- (- (-");
    EXPECT_EQ(parsed(repeated("-", 65) + "1", note), tooDeep);
    EXPECT_EQ(parsed(repeated("!", 65) + "1", note), tooDeep);
    EXPECT_EQ(parsed(repeated("{", 64) + "pass" + repeated("}", 64), note), "pass");
    EXPECT_EQ(parsed(repeated("{", 65) + "pass" + repeated("}", 65), note), tooDeep);

    // Every "else if" is one level: 63 of them parse, 64 fail at the last "if".
    auto chain = [](int count) {
        // The leading if takes a level as well: 63 links make 64 levels, the last accepted number,
        // and 64 links make 65.
        std::string text = "if pitch == 0 { pass }";
        for (int i = 1; i <= count; ++i) text += " else if pitch == " + std::to_string(i) + " { block }";
        return text;
    };
    EXPECT_TRUE(MidiExpressionParser(chain(63), note).parse().ok());
    auto failed = MidiExpressionParser(chain(64), note).parse();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, MidiExpressionError::Kind::nestingTooDeep);

    // Ternaries nest through their values.
    std::string ternaries;
    for (int i = 0; i < 64; ++i) ternaries += "pitch ? 1 : ";
    EXPECT_TRUE(MidiExpressionParser(ternaries + "0", note).parse().ok());
    EXPECT_EQ(MidiExpressionParser("pitch ? 1 : " + ternaries + "0", note).parse().error().kind,
              MidiExpressionError::Kind::nestingTooDeep);
}

TEST(MidiExpressionParserTest, EveryNestingCountsAgainstTheTreeBound) {
    const int bound = MidiExpressionParser::maxExpressionDepth;
    // An operator run builds a tree one level deeper per operator.
    auto run = [](int operators) { return "pitch" + repeated(" + 1", operators); };
    // The name pitch is one level and each operator adds one, so bound - 1 operators give a tree
    // exactly bound levels high.
    EXPECT_TRUE(MidiExpressionParser(run(bound - 1), note).parse().ok());
    auto tooLong = MidiExpressionParser(run(bound), note).parse();
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error().kind, MidiExpressionError::Kind::nestingTooDeep);
    // The n-th plus sign is in column 5 + 4 * (n - 1) + 2 = 4 * n + 3, as pitch has five
    // characters and each link four; the first is in column 7.
    EXPECT_EQ(tooLong.error().column, static_cast<std::int64_t>(4 * bound + 3));  // the last "+"

    // A chain of "=" links, likewise.
    auto links = [](int count) { return repeated("pitch = ", count) + "1"; };
    EXPECT_TRUE(MidiExpressionParser(links(bound - 1), note).parse().ok());
    EXPECT_EQ(MidiExpressionParser(links(bound), note).parse().error().kind, MidiExpressionError::Kind::nestingTooDeep);
    // A text far past the depth bound must come back as an error and not exhaust the stack. An
    // overlong text reports the same kind, so the check holds whichever limit is met first.
    EXPECT_EQ(MidiExpressionParser(links(100000), note).parse().error().kind,
              MidiExpressionError::Kind::nestingTooDeep);

    // A realistic drum filter with many alternatives stays well inside.
    std::string drums = "pitch == 35";
    for (int key = 36; key <= 81; ++key) drums += " || pitch == " + std::to_string(key);
    EXPECT_TRUE(MidiExpressionParser(drums, note).parse().ok());

    // The counted limit and the tree bound together: 64 parentheses around an operator run.
    EXPECT_TRUE(MidiExpressionParser(repeated("(", 64) + run(100) + repeated(")", 64), note).parse().ok());
}

TEST(MidiExpressionParserTest, OverlongTextIsRefused) {
    // Four characters plus a full maxSourceLength of blanks is four over the limit, even though
    // the blanks carry no meaning.
    std::string text = "pass";
    text += std::string(MidiExpressionParser::maxSourceLength, ' ');
    auto result = MidiExpressionParser(text, note).parse();
    ASSERT_FALSE(result.ok());
    // The length is refused with the same kind as deep nesting and with the position of the start,
    // since the refusal concerns the text as a whole.
    EXPECT_EQ(result.error(), (MidiExpressionError{MidiExpressionError::Kind::nestingTooDeep, {}, 1, 1}));

    std::string fits = "pass" + std::string(MidiExpressionParser::maxSourceLength - 4, ' ');
    EXPECT_TRUE(MidiExpressionParser(fits, note).parse().ok());
}

TEST(MidiExpressionParserTest, TreeEqualityDeepTreesAndRelease) {
    auto a = MidiExpressionParser("pitch + 12 * velocity", note).parse();
    auto b = MidiExpressionParser("pitch+(12*velocity)", note).parse();
    auto c = MidiExpressionParser("pitch + 12 * channel", note).parse();
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    // Spacing and parentheses do not take part in equality; the grouping they produce does, and
    // here it equals the ordinary precedence of * over +.
    EXPECT_EQ(a.value(), b.value());
    EXPECT_FALSE(a.value() == c.value());
    // Numbers compare as doubles do: both zeros are equal and a not-a-number value differs from
    // itself.
    EXPECT_EQ(MidiExpr::number(0.0), MidiExpr::number(-0.0));
    EXPECT_FALSE(MidiExpr::number(NAN) == MidiExpr::number(NAN));
    // An absent else and an empty one are different trees.
    EXPECT_FALSE(MidiExpr::ifElse(MidiExpr::boolean(true), MidiExpr::action(MidiAction::pass), std::nullopt) ==
                 MidiExpr::ifElse(MidiExpr::boolean(true), MidiExpr::action(MidiAction::pass), MidiExpr::sequence({})));

    // Trees built by hand are not bounded by the parser: comparing, printing and releasing a
    // very deep one must not recurse, here on a 256 KiB stack.
    testutil::runOnSmallStack([] {
        auto deep = [] {
            MidiExpr e = MidiExpr::number(1);
            // Each round makes the tree so far the left operand, giving one level per addition and
            // 20001 in all.
            for (int i = 0; i < 20000; ++i)
                e = MidiExpr::binary(MidiBinaryOperator::add, std::move(e), MidiExpr::number(1));
            return e;
        };
        MidiExpr x = deep();
        MidiExpr y = deep();
        EXPECT_EQ(x.height(), 20001);
        EXPECT_EQ(x, y);
        EXPECT_FALSE(x.readsControlState());
        // Every addition prints eight characters around its left operand, three in front and five
        // behind, and the innermost 1.0 adds three.
        EXPECT_EQ(x.description().size(), 20000u * 8 + 3);
        MidiExpr shared = x.left();  // part of the tree stays alive after the rest is released
        // Replacing x gives up the root, but shared still holds the subtree below it, so the
        // release has to stop at nodes that are in use elsewhere.
        x = MidiExpr::number(0);
        EXPECT_EQ(shared.height(), 20000);
    });
}

TEST(MidiExpressionParserTest, Vocabulary) {
    // Leading zeros are dropped, however many; the value counts, and digits too large for 0 to 127
    // are refused rather than wrapped round.
    EXPECT_EQ(MidiVariable::parse("cc007"), MidiVariable::controlState(7));
    EXPECT_EQ(MidiVariable::parse("cc0000000000000000000127"), MidiVariable::controlState(127));
    EXPECT_EQ(MidiVariable::parse("cc"), MidiVariable::controlNumber());
    EXPECT_FALSE(MidiVariable::parse("Pitch"));
    EXPECT_FALSE(MidiVariable::parse("cc99999999999999999999999"));
    EXPECT_EQ(MidiVariable::controlState(7).sourceName(), "cc7");
    EXPECT_TRUE(MidiVariable::channel().isAvailable(note));
    EXPECT_TRUE(MidiVariable::channel().isAvailable(control));
    EXPECT_FALSE(MidiVariable::bend().isAvailable(note));
    EXPECT_TRUE(MidiVariable::transpose().isAssignable());
    EXPECT_FALSE(MidiVariable::controlState(1).isAssignable());
    EXPECT_EQ(midiExpressionDomainFromString("control"), control);
    EXPECT_FALSE(midiExpressionDomainFromString("Note"));
    EXPECT_STREQ(toString(note), "note");
    // A larger number binds tighter, so || at 1 gives way to % at 6.
    EXPECT_EQ(precedence(MidiBinaryOperator::logicalOr), 1);
    EXPECT_EQ(precedence(MidiBinaryOperator::remainder), 6);
    EXPECT_EQ(binaryOperatorForSymbol(">="), MidiBinaryOperator::greaterOrEqual);
}

}  // namespace
}  // namespace qarn
