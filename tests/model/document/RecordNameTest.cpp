#include <gtest/gtest.h>

#include "model/document/RecordName.h"
#include "platform/Unicode.h"

namespace qarn {
namespace {

// A name keeps no character that changes how the text around it reads: control characters become
// blanks, and the bidirectional controls, which are invisible, go without a trace.
TEST(RecordNameTest, ControlAndBidirectionalCharactersNeverReachAName) {
    const struct {
        std::string given;
        std::string stored;
    } cases[] = {
        {"Lead", "Lead"},
        {"a\x07"
         "b",
         "a b"},
        // Right-to-left override, pop, isolates: "abc\u202Edcba\u202C\u2066x\u2069".
        {"abc\u202E"
         "dcba\u202C\u2066x\u2069",
         "abcdcbax"},
        {"\u202Avo\u202Bx\u202Dy", "voxy"},
        {"r\u2067t\u2068l", "rtl"},
        {"mark\u200E\u200F\u061C", "mark"},
        {" \u202E ", ""},
        // Joiners and other format characters that belong to the text stay.
        {"👩\u200D💻", "👩\u200D💻"},
        {"می\u200Cخواهم", "می\u200Cخواهم"},
        {"bad\xFF"
         "byte",
         "bad byte"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecordName::cleaned(c.given), c.stored) << c.given;
        EXPECT_EQ(RecordName::withoutControls(c.given), c.stored) << c.given;
    }
}

// The invisible characters beside the bidirectional controls go too, and a line or paragraph
// separator is a blank; what scripts and emoji need to show as meant stays.
TEST(RecordNameTest, InvisibleCharactersGoAndTheJoinersTextNeedsStay) {
    // Each goes from between two letters.
    const char32_t dropped[] = {
        0x200B,  0x2060,  0xFEFF,  0x00AD,  0x2061,  0x2062,  0x2063,  0x2064,  0x206A, 0x206B, 0x206C,  0x206D,
        0x206E,  0x206F,  0xFFF9,  0xFFFA,  0xFFFB,  0x180E,  0x034F,  0x3164,  0xFFA0, 0x17B4, 0x1D173, 0x1BCA0,
        0xE0000, 0xE0001, 0xE0020, 0xE0041, 0xE0067, 0xE007E, 0xE007F, 0xE00FF, 0x2065, 0xFFF0,
    };
    for (const char32_t c : dropped) {
        std::string given = "a";
        unicode::appendUTF8(given, c);
        given += "b";
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_TRUE(RecordName::isInvisible(c));
        EXPECT_EQ(RecordName::cleaned(given), "ab");
        EXPECT_EQ(RecordName::withoutControls(given), "ab");
        EXPECT_EQ(RecordName::withoutInvisibles(given), "ab");
    }
    const struct {
        std::string given;
        std::string stored;
    } cases[] = {
        // A one-line text stays one line.
        {"Verse\u2028Chorus", "Verse Chorus"},
        {"Verse\u2029Chorus", "Verse Chorus"},
        {"\u2028 Intro \u2029", "Intro"},
        {"\u200B\uFEFF\u2060", ""},
        // Joiners and selectors that emoji and scripts need.
        {"👩\u200D💻", "👩\u200D💻"},
        {"می\u200Cخواهم", "می\u200Cخواهم"},
        {"क्\u200Dष", "क्\u200Dष"},
        {"❤\uFE0F", "❤\uFE0F"},
        {"☺\uFE0E", "☺\uFE0E"},
        {"葛\U000E0100城", "葛\U000E0100城"},
        {"ᠠ\u180Bᠡ\u180F", "ᠠ\u180Bᠡ\u180F"},
        // Signs shown over the digits after them, and the hieroglyph joiners.
        {"\u0600١٢", "\u0600١٢"},
        {"\U00013000\U00013430\U00013001", "\U00013000\U00013430\U00013001"},
        // Hangul jamo fillers of a syllable.
        {"\u115F\u1161", "\u115F\u1161"},
        // Subdivision flags (England, Scotland, Wales) keep their tags...
        {"🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F Band",
         "🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F Band"},
        {"a🏴\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F🏴\U000E0067\U000E0062\U000E0077\U000E006C"
         "\U000E0073\U000E007F",
         "a🏴\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F🏴\U000E0067\U000E0062\U000E0077\U000E006C"
         "\U000E0073\U000E007F"},
        // ...and tags anywhere else go, the flag staying: not after a black flag, without the cancel
        // tag, too few or too many, or other than digits and small letters.
        {"x\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", "x"},
        {"🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067", "🏴"},
        {"🏴\U000E0067\U000E0062\U000E007F", "🏴"},
        {"🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E0067\U000E0067\U000E0067\U000E007F", "🏴"},
        {"🏴\U000E0047\U000E0042\U000E0045\U000E007F", "🏴"},
        {"🏴\U000E007F", "🏴"},
        {"🏴\U000E0067\u200B\U000E0062\U000E0065\U000E007F", "🏴"},
        // Ill-formed bytes are blanks, as before.
        {"a\xFF\u200B"
         "b",
         "a b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecordName::cleaned(c.given), c.stored) << c.given;
        EXPECT_EQ(RecordName::withoutControls(c.given), c.stored) << c.given;
    }
    for (const char32_t kept : {0x200C, 0x200D, 0xFE0F, 0xE0100, 0x180B, 0x0600, 0x13430, 0x115F, 0x20, 0x41, 0x4E00})
        EXPECT_FALSE(RecordName::isInvisible(kept)) << static_cast<unsigned>(kept);
}

}  // namespace
}  // namespace qarn
