/*
 * Checks the MIDI expression lexer by turning its output into text and comparing that with
 * expected strings held in tables. strict() and lenient() each run one of the two tokenizing
 * passes and share describe(), so both are judged in the same notation: kind and text, then
 * @line:column+offset/length. Lines and columns start at 1 and offsets at 0; columns, offsets and
 * lengths count characters, not bytes. The last two tests leave the tables and look at equality
 * and at the symbol lists.
 */
#include <gtest/gtest.h>

#include "model/layers/MidiLexer.h"

namespace qarn {
namespace {

// The end token is printed like the others, which is why an empty source gives "end @1:1+0/0" and
// not an empty string.
std::string describe(const std::vector<MidiToken>& tokens) {
    std::string out;
    for (const MidiToken& token : tokens) {
        if (!out.empty()) out += " | ";
        out += token.description();
    }
    return out;
}

// Folds both outcomes into one string, so an unexpected error shows up as a readable mismatch in
// the table. ok() has to be asked before value() is read.
std::string strict(std::string_view text) {
    auto result = MidiLexer(text).tokenize();
    if (!result.ok()) return "error " + result.error().description();
    return describe(result.value());
}

std::string lenient(std::string_view text) { return describe(MidiLexer(text).tokenizeLenient()); }

// Plain C strings: an input holding a NUL byte would be cut short there on its way into a
// string_view.
struct LexCase {
    const char* text;
    const char* expected;
};

// After a line feed the column restarts while the offset runs on: in "a\nb" the b is at 2:1 with
// offset 2. A CR LF pair is one character and starts no line, so the first b of "a\r\nb\r\nc" is
// at column 3, offset 2.
TEST(MidiLexerTest, StrictPassTokensAndPositions) {
    // Some literals are split after a \x escape because a following a or b would be read as one
    // more hex digit.
    const LexCase cases[] = {
        {"", "end @1:1+0/0"},
        {" \t ", "end @1:4+3/0"},
        {"\n\n", "end @3:1+2/0"},
        {"pitch+12", "identifier \"pitch\" @1:1+0/5 | symbol \"+\" @1:6+5/1 | number 12.0 @1:7+6/2 | end @1:9+8/0"},
        {"60.5", "number 60.5 @1:1+0/4 | end @1:5+4/0"},
        {"cc64 _x1", "identifier \"cc64\" @1:1+0/4 | identifier \"_x1\" @1:6+5/3 | end @1:9+8/0"},
        {"12abc", "number 12.0 @1:1+0/2 | identifier \"abc\" @1:3+2/3 | end @1:6+5/0"},
        {"a && b", "identifier \"a\" @1:1+0/1 | symbol \"&&\" @1:3+2/2 | identifier \"b\" @1:6+5/1 | end @1:7+6/0"},
        {"x<=3", "identifier \"x\" @1:1+0/1 | symbol \"<=\" @1:2+1/2 | number 3.0 @1:4+3/1 | end @1:5+4/0"},
        {"x< =3",
         "identifier \"x\" @1:1+0/1 | symbol \"<\" @1:2+1/1 | symbol \"=\" @1:4+3/1 | number 3.0 @1:5+4/1 | "
         "end @1:6+5/0"},
        // Two-character symbols win over their prefixes; nothing else is joined.
        {"=<", "symbol \"=\" @1:1+0/1 | symbol \"<\" @1:2+1/1 | end @1:3+2/0"},
        {"!==", "symbol \"!=\" @1:1+0/2 | symbol \"=\" @1:3+2/1 | end @1:4+3/0"},
        {"=-", "symbol \"=\" @1:1+0/1 | symbol \"-\" @1:2+1/1 | end @1:3+2/0"},
        {"{;}?:%=",
         "symbol \"{\" @1:1+0/1 | symbol \";\" @1:2+1/1 | symbol \"}\" @1:3+2/1 | symbol \"?\" @1:4+3/1 | "
         "symbol \":\" @1:5+4/1 | symbol \"%=\" @1:6+5/2 | end @1:8+7/0"},
        // A tab is one column; only a lone line feed starts a line.
        {"\tpitch", "identifier \"pitch\" @1:2+1/5 | end @1:7+6/0"},
        {"a\nb", "identifier \"a\" @1:1+0/1 | identifier \"b\" @2:1+2/1 | end @2:2+3/0"},
        {"a\r\nb\r\nc",
         "identifier \"a\" @1:1+0/1 | identifier \"b\" @1:3+2/1 | identifier \"c\" @1:5+4/1 | end @1:6+5/0"},
        // Letters of any script start identifiers; a combining mark joins its base character.
        {"\xC3\xA9t\xC3\xA9", "identifier \"\xC3\xA9t\xC3\xA9\" @1:1+0/3 | end @1:4+3/0"},
        {"e\xCC\x81x + 1",
         "identifier \"e\xCC\x81x\" @1:1+0/2 | symbol \"+\" @1:4+3/1 | number 1.0 @1:6+5/1 | end @1:7+6/0"},
        // No-break space and ideographic space are white space.
        {"\xC2\xA0"
         "a\xE3\x80\x80"
         "b",
         "identifier \"a\" @1:2+1/1 | identifier \"b\" @1:4+3/1 | end @1:5+4/0"},
        // A character canonically equivalent to ";" (GREEK QUESTION MARK) is that symbol.
        {"a\xCD\xBE"
         "b",
         "identifier \"a\" @1:1+0/1 | symbol \";\" @1:2+1/1 | identifier \"b\" @1:3+2/1 | end @1:4+3/0"},
        {"99999999999999999999", "number 1e+20 @1:1+0/20 | end @1:21+20/0"},
    };
    for (const auto& c : cases) EXPECT_EQ(strict(c.text), c.expected) << "text: " << c.text;
}

// A point needs a digit on both sides: "60." fails at column 3, while "1.2.3" reads 1.2 and fails
// at the second point, column 4. A run of numerals that cannot be read is reported at its start,
// so 1 followed by a fullwidth 2 names the 1.
TEST(MidiLexerTest, StrictPassErrors) {
    const LexCase cases[] = {
        {"60.", "error line 1 column 3: unexpectedCharacter(\".\")"},
        {"1.2.3", "error line 1 column 4: unexpectedCharacter(\".\")"},
        {".5", "error line 1 column 1: unexpectedCharacter(\".\")"},
        {"a & b", "error line 1 column 3: unexpectedCharacter(\"&\")"},
        {"a | b", "error line 1 column 3: unexpectedCharacter(\"|\")"},
        {"pitch\n  # note", "error line 2 column 3: unexpectedCharacter(\"#\")"},
        {"a\"b", "error line 1 column 2: unexpectedCharacter(\"\\\"\")"},
        // Numerals other than ASCII digits start a number that cannot be read.
        {"x + \xD9\xA3", "error line 1 column 5: unexpectedCharacter(\"\xD9\xA3\")"},
        {"\xC2\xBD", "error line 1 column 1: unexpectedCharacter(\"\xC2\xBD\")"},
        {"1\xEF\xBC\x92", "error line 1 column 1: unexpectedCharacter(\"1\")"},
        // A control character is escaped in the description.
        {"a\x01", "error line 1 column 2: unexpectedCharacter(\"\\u{1}\")"},
        // Invalid UTF-8 reads as U+FFFD.
        {"a \xFF", "error line 1 column 3: unexpectedCharacter(\"\xEF\xBF\xBD\")"},
        // Column counts characters: the emoji before the bad character is one.
        {"\xF0\x9F\x98\x80", "error line 1 column 1: unexpectedCharacter(\"\xF0\x9F\x98\x80\")"},
        {"pitch \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ~",
         "error line 1 column 7: unexpectedCharacter(\"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(strict(c.text), c.expected) << "text: " << c.text;
}

// Dropped characters still use up their place, so later tokens keep their source positions: in
// "pitch ~ 1" the number stays at column 9, offset 8. From ".5" only the point is dropped, which
// leaves 5.0 at offset 1.
TEST(MidiLexerTest, LenientPassSkipsWhatStrictRejects) {
    const LexCase cases[] = {
        {"pitch ~ 1", "identifier \"pitch\" @1:1+0/5 | number 1.0 @1:9+8/1 | end @1:10+9/0"},
        {"\xD9\xA3 x", "identifier \"x\" @1:3+2/1 | end @1:4+3/0"},
        {".5", "number 5.0 @1:2+1/1 | end @1:3+2/0"},
        {"a & b", "identifier \"a\" @1:1+0/1 | identifier \"b\" @1:5+4/1 | end @1:6+5/0"},
        {"\xF0\x9F\x98\x80 pitch", "identifier \"pitch\" @1:3+2/5 | end @1:8+7/0"},
        {"", "end @1:1+0/0"},
    };
    for (const auto& c : cases) EXPECT_EQ(lenient(c.text), c.expected) << "text: " << c.text;
}

TEST(MidiLexerTest, TokenTextComparesByCanonicalEquivalence) {
    // The two spellings take two and three bytes, yet each is one character, hence the length of 1
    // in both.
    MidiToken composed{MidiToken::Identifier{"\xC3\xA9"}, 1, 1, 0, 1};
    MidiToken decomposed{MidiToken::Identifier{"e\xCC\x81"}, 1, 1, 0, 1};
    EXPECT_EQ(composed, decomposed);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_NE(composed, (MidiToken{MidiToken::Identifier{"e"}, 1, 1, 0, 1}));
    EXPECT_NE(composed, (MidiToken{MidiToken::Symbol{"\xC3\xA9"}, 1, 1, 0, 1}));
    EXPECT_TRUE(decomposed.isIdentifier("\xC3\xA9"));

    MidiExpressionError a{MidiExpressionError::Kind::unknownVariable, "\xC3\xA9", 1, 1};
    MidiExpressionError b{MidiExpressionError::Kind::unknownVariable, "e\xCC\x81", 1, 1};
    EXPECT_EQ(a, b);
    // Only the column changes here, so the inequality shows that position counts as well as text.
    b.column = 2;
    EXPECT_NE(a, b);
}

TEST(MidiLexerTest, SymbolTables) {
    // The sizes are fixed on purpose: adding or removing a symbol has to be matched here.
    EXPECT_EQ(MidiLexer::twoCharacterSymbols().size(), 11u);
    EXPECT_EQ(MidiLexer::oneCharacterSymbols().size(), 16u);
    // Each pair lexes as one token: the scanner rules out other pairs by their second character.
    for (const std::string& pair : MidiLexer::twoCharacterSymbols()) {
        const auto tokens = MidiLexer(pair).tokenize();
        // The ASSERT forms leave the test at once, so value() and index 0 are read only when they
        // exist. The expected size is 2 because the end token follows the symbol.
        ASSERT_TRUE(tokens.ok()) << pair;
        ASSERT_EQ(tokens.value().size(), 2u) << pair;
        EXPECT_TRUE(tokens.value()[0].isSymbol(pair.c_str())) << pair;
    }
}

}  // namespace
}  // namespace qarn
