/*
 * Checks which stretches of an expression get highlighted, and as what, by writing the spans as
 * text and comparing them with a table. Locations and lengths are in UTF-16 units, unlike the
 * lexer's character counts. Text that earns no highlight, such as an unknown name or an unreadable
 * character, simply leaves a gap between spans.
 */
#include <gtest/gtest.h>

#include "model/layers/MidiSyntaxHighlighter.h"

namespace qarn {
namespace {

// Writes each span as kind(location,length), separated by spaces; no spans give an empty string.
std::string spansOf(std::string_view text) {
    std::string out;
    for (const MidiSyntaxSpan& span : MidiSyntaxHighlighter::spans(text)) {
        if (!out.empty()) out += " ";
        out += std::string(toString(span.kind)) + "(" + std::to_string(span.range.location) + "," +
               std::to_string(span.range.length) + ")";
    }
    return out;
}

struct HighlightCase {
    const char* text;
    const char* expected;
};

// An e with a combining accent takes two units and the space one, so cc1 starts at 3; after the
// single-unit é it starts at 2. A thumb with a skin tone is four units and the next emoji two,
// which puts the + at 6. Names are checked against known ones: cc64 is a variable, cc200 gets
// nothing. In "60. 1.2.3" the stray points are passed over, leaving 60, 1.2 and 3.
TEST(MidiSyntaxHighlighterTest, SpansInUtf16Units) {
    const HighlightCase cases[] = {
        {"if cc == 1 { block }",
         "keyword(0,2) variable(3,2) operatorSymbol(6,2) number(9,1) punctuation(11,1) action(13,5) punctuation(19,1)"},
        {"cc != bendWheel", "variable(0,2) operatorSymbol(3,2) constant(6,9)"},
        {"foo + 1", "operatorSymbol(4,1) number(6,1)"},
        {"pitch ~ 1", "variable(0,5) number(8,1)"},
        {"velocity > 100 ? velocity = 100 : pass",
         "variable(0,8) operatorSymbol(9,1) number(11,3) punctuation(15,1) variable(17,8) operatorSymbol(26,1) "
         "number(28,3) punctuation(32,1) action(34,4)"},
        {"else true false", "keyword(0,4) keyword(5,4) keyword(10,5)"},
        {"(x) ; { } += !",
         "punctuation(0,1) punctuation(2,1) punctuation(4,1) punctuation(6,1) punctuation(8,1) "
         "operatorSymbol(10,2) operatorSymbol(13,1)"},
        // Characters outside the basic plane take two UTF-16 units.
        {"\xF0\x9F\x98\x80 pitch", "variable(3,5)"},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x98\x80+1", "operatorSymbol(6,1) number(7,1)"},
        // A base letter with a combining accent is one character but two units.
        {"e\xCC\x81 cc1", "variable(3,3)"},
        {"\xC3\xA9 cc1", "variable(2,3)"},
        {"\xF0\x9D\x90\x80"
         "bc + cc7",
         "operatorSymbol(5,1) variable(7,3)"},
        {"a\r\nvalue", "variable(3,5)"},
        {"", ""},
        {" \n\t ", ""},
        {"cc200", ""},
        {"cc64", "variable(0,4)"},
        {"bend value transpose", "variable(0,4) variable(5,5) variable(11,9)"},
        // Numerals other than ASCII digits make no number; the rest goes on.
        {"\xD9\xA3\xD9\xA3 pass", "action(3,4)"},
        {"60. 1.2.3", "number(0,2) number(4,3) number(8,1)"},
        {"a \xFF pass", "action(4,4)"},
    };
    for (const auto& c : cases) EXPECT_EQ(spansOf(c.text), c.expected) << "text: " << c.text;
}

TEST(MidiSyntaxHighlighterTest, WordTables) {
    // Both counts must follow any change to the word tables.
    EXPECT_EQ(MidiSyntaxHighlighter::operators().size(), 20u);
    EXPECT_EQ(MidiSyntaxHighlighter::keywords().size(), 4u);
    // front() needs at least one span, which holds as long as "pass" is highlighted.
    EXPECT_EQ(MidiSyntaxHighlighter::spans("pass").front(),
              (MidiSyntaxSpan{MidiSyntaxSpan::Range{0, 4}, MidiSyntaxKind::action}));
}

}  // namespace
}  // namespace qarn
