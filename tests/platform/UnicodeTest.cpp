/*
 * Checks text handling on UTF-8 strings: splitting into user-perceived characters, trimming, case
 * mapping, normalisation, comparison, number formatting, UTF-16 offsets and decoding. The tests
 * are mainly tables of input and expected output run through a loop, so a new case is usually one
 * more row. Ill-formed bytes appear throughout, because the functions must give a defined answer
 * for them. The sample strings below are shared by several tests and chosen so that one visible
 * character spans several code points. One test changes the process-wide numeric locale and has to
 * restore it.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <utility>

#include "platform/Unicode.h"

namespace qarn {
namespace {

using namespace std::string_literals;

// Seven code points, four people and three joiners, that count as a single character.
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // ZWJ sequence
// A flag is a pair of regional indicators. Two flags in a row are four indicators in an unbroken
// run, which must be split two by two.
const std::string flagJapan = "\U0001F1EF\U0001F1F5";
const std::string flagFrance = "\U0001F1EB\U0001F1F7";
const std::string thumbsUpMedium = "\U0001F44D\U0001F3FD";
const std::string eAcute = "e\u0301";                 // base letter and combining accent
const std::string hangulJamo = "\u1100\u1161\u11A8";  // one syllable written as three jamo

TEST(Unicode, CountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        size_t count;
    };
    // A carriage return and line feed pair is one character, so "a\r\nb\n" gives a, the pair, b
    // and the last line feed: 4. In the long CJK row, five characters, the pair, the full stop, o,
    // k and the kana make 10. A truncated sequence counts once, however many of its bytes are
    // present.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\r\n", 1},
        {"a\r\nb\n", 4},
        {eAcute, 1},
        {"\u00E9", 1},
        {"a\u0308\u0301b", 2},
        {family, 1},
        {family + family, 2},
        {flagJapan + flagFrance, 2},
        {thumbsUpMedium, 1},
        {hangulJamo, 1},
        {"\uD55C\uAD6D\uC5B4", 3},  // precomposed Hangul syllables
        {"\u4E2D\u6587", 2},
        // CJK and ASCII only (counted without the break iterator), and marks that join a kana or
        // an ideograph (counted with it).
        {"\u4F60\u597D\uFF0C\u4E16\u754C\r\n\u3002ok\u3042", 10},
        {"\u304B\u3099", 1},
        {"\u4E2D\u0301\u6587", 2},
        {"\u3000\u302A", 1},
        {"\u4E2D\xE4\xB8", 2},
        {"x" + eAcute + "y", 3},
        {"a\xFF"
         "b",
         3},  // an ill-formed byte counts as one character
        {"\xE2\x82", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unicode::characterCount(c.text), c.count) << c.text;
        // The split must agree with the count, and joining the pieces must give back the input
        // byte for byte, ill-formed bytes included.
        auto pieces = unicode::characters(c.text);
        EXPECT_EQ(pieces.size(), c.count) << c.text;
        std::string joined;
        for (auto piece : pieces) joined += piece;
        EXPECT_EQ(joined, c.text);
    }
}

TEST(Unicode, TruncationNeverSplitsACharacter) {
    const std::string text = "a" + eAcute + family + flagJapan + flagFrance + hangulJamo + "\r\n" + thumbsUpMedium;
    const auto pieces = unicode::characters(text);
    // The letter, the accented e, the family, two flags, the Hangul syllable, the line break and
    // the thumb.
    ASSERT_EQ(pieces.size(), 8u);
    std::string expected;
    // Runs two past the end, up to 10, to show that a limit above the length returns the whole
    // text.
    for (size_t n = 0; n <= pieces.size() + 2; ++n) {
        EXPECT_EQ(unicode::truncated(text, n), expected) << n;
        // Grown after the check, so at step n it holds exactly the first n pieces; at 0 it is
        // empty.
        if (n < pieces.size()) expected += pieces[n];
    }
    EXPECT_EQ(unicode::truncated(text, 3), "a" + eAcute + family);
    EXPECT_EQ(unicode::truncated("abc", 2), "ab");
    EXPECT_EQ(unicode::truncated("", 5), "");
}

TEST(Unicode, TrimsWhiteSpaceAndLineBreaksAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    // White space follows the Unicode property, so no-break spaces and line separators go while a
    // zero-width space stays. Only the ends are touched: inner runs of spaces and tabs are kept,
    // and text that is all white space becomes empty.
    const Case cases[] = {
        {"  abc  ", "abc"},
        {"\t\n\r\v\f abc \r\n", "abc"},
        {"\u3000\u3000\u5168\u89D2\u3000", "\u5168\u89D2"},  // ideographic space
        {"\u00A0no-break\u00A0", "no-break"},
        {"\u2028line\u2029", "line"},
        {"\u0085next\u0085", "next"},
        {"\u2000\u200A\u202F\u205F\u1680x", "x"},
        {" inner  space\tkept ", "inner  space\tkept"},
        {" \u3000\n\u00A0", ""},
        {"", ""},
        {"\u200Bzero-width\u200B", "\u200Bzero-width\u200B"},  // not white space in Unicode
        {" " + eAcute + " ", eAcute},
        {" \xFF ", "\xFF"},
    };
    for (const Case& c : cases) EXPECT_EQ(unicode::trimmed(c.text), c.trimmed) << c.text;
}

TEST(Unicode, TrimsOnlyBlanksAndTabsWhenAskedTo) {
    const struct {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {" \tminor\t ", "minor"},
        {"\u3000\u00A0\u2003x\u202F", "x"},
        {"\nline\n", "\nline\n"},
        {" \r\n x \u2028", "\r\n x \u2028"},
        {"\u0085a", "\u0085a"},
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::trimmedBlanks(c.text), c.trimmed) << c.text;
    EXPECT_TRUE(unicode::isBlank(U'\t'));
    EXPECT_TRUE(unicode::isBlank(0x3000));
    EXPECT_FALSE(unicode::isBlank(U'\n'));
    EXPECT_FALSE(unicode::isBlank(0x2028));
}

TEST(Unicode, PunctuationIsTheGeneralCategory) {
    for (char32_t c : {U'!', U'-', U'_', U'(', U'\u00AB', U'\uFF0C', U'\u3002', U'\u300C'}) {
        EXPECT_TRUE(unicode::isPunctuation(c)) << static_cast<uint32_t>(c);
    }
    // Plus and dollar are symbols in Unicode, as is the musical note, although the C library's
    // ispunct accepts the first two.
    for (char32_t c : {U'a', U' ', U'+', U'$', U'\u266A', U'\u4F60', U'0'}) {
        EXPECT_FALSE(unicode::isPunctuation(c)) << static_cast<uint32_t>(c);
    }
}

TEST(Unicode, FullCaseMappingInTheRootLocale) {
    struct Case {
        std::string text;
        std::string lower;
        std::string upper;
    };
    const Case cases[] = {
        {"Hello, World 42", "hello, world 42", "HELLO, WORLD 42"},
        {"stra\u00DFe", "stra\u00DFe", "STRASSE"},
        {"\u00DF", "\u00DF", "SS"},
        {"\uFB01le", "\uFB01le", "FILE"},                                                      // ligature expands
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", "\u039F\u0394\u039F\u03A3"},  // final sigma
        {"I", "i", "I"},  // no Turkish dotless i in root
        {"\u0130", "i\u0307", "\u0130"},
        {"\u00C0\u00C9\u00CE", "\u00E0\u00E9\u00EE", "\u00C0\u00C9\u00CE"},
        {"\u0416\u0436", "\u0436\u0436", "\u0416\u0416"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unicode::lowercased(c.text), c.lower) << c.text;
        EXPECT_EQ(unicode::uppercased(c.text), c.upper) << c.text;
    }
    // Only the absence of an exception is required here; the text returned for ill-formed bytes is
    // left open.
    EXPECT_NO_THROW(unicode::uppercased("a\xFF\xC3"));
}

TEST(Unicode, CanonicalEquivalence) {
    struct Case {
        std::string a, b;
        bool equivalent;
    };
    // Texts match when their canonical decompositions match after marks are put in order. The
    // number of marks counts, so an a with two acutes differs from one with a single acute; letter
    // case and compatibility forms such as ligatures count as well.
    const Case cases[] = {
        {"\u00E9", eAcute, true},
        {"caf\u00E9", "cafe\u0301", true},
        {"\u00C5", "\u212B", true},  // Angstrom sign
        {"\u00C5", "A\u030A", true},
        {"a\u0323\u0307", "a\u0307\u0323", true},  // marks of different classes reorder
        {"\uD55C", "\u1112\u1161\u11AB", true},    // a Hangul syllable and its three jamo
        {"\uAC00", "\u1100\u1161", true},
        {"abc", "abc", true},
        {"", "", true},
        {"e", "\u00E9", false},
        {"\uFB01", "fi", false},  // compatibility, not canonical
        {"abc", "abd", false},
        {"\u00E9", "\u00C9", false},
        {"a\u0301\u0301", "\u00E1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unicode::canonicallyEquivalent(c.a, c.b), c.equivalent) << c.a << " / " << c.b;
        // Asked both ways round, since equivalence must not depend on the order of the arguments.
        EXPECT_EQ(unicode::canonicallyEquivalent(c.b, c.a), c.equivalent) << c.b << " / " << c.a;
    }
    EXPECT_EQ(unicode::normalizedNFC(eAcute), "\u00E9");
    // Normalising does not preserve the original code point: the Angstrom sign comes back as the
    // ordinary letter with a ring.
    EXPECT_EQ(unicode::normalizedNFC("\u212B"), "\u00C5");
    // First consonant, first vowel and first final consonant: 0xAC00 plus 1 for the final gives
    // U+AC01.
    EXPECT_EQ(unicode::normalizedNFC(hangulJamo), "\uAC01");
    EXPECT_EQ(unicode::normalizedNFC("plain"), "plain");
}

TEST(Unicode, NaturalComparisonForFileNames) {
    struct Case {
        std::string a, b;
        int order;
    };
    // Runs of digits compare as numbers, so file2 precedes file10 although the character 2 sorts
    // after 1. Canonically equivalent texts, such as the two spellings of été, compare as 0.
    const Case cases[] = {
        {"file2", "file10", -1},
        {"file10", "file2", 1},
        {"file9.wav", "file10.wav", -1},
        {"Take 2", "Take 11", -1},
        {"track1.mid", "track1.wav", -1},
        {"abc", "abd", -1},
        {"a", "B", -1},  // letters by collation, not by code point
        {"b", "A", 1},
        {"1.2.9", "1.2.10", -1},
        {"x100", "x99", 1},
        {"same", "same", 0},
        {"", "a", -1},
        {"\u00E9t\u00E9", "e\u0301te\u0301", 0},
        {"\u00E9", "f", -1},
    };
    for (const Case& c : cases) {
        // The result must be exactly -1, 0 or 1, not merely have the right sign.
        EXPECT_EQ(unicode::naturalCompare(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(unicode::naturalCompare(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
    // Collation-equal texts that differ still get a fixed order.
    int leadingZero = unicode::naturalCompare("file01", "file1");
    EXPECT_NE(leadingZero, 0);
    // Which of the two comes first is left open, but swapping them must flip the sign, or a sort
    // could not rely on the comparison.
    EXPECT_EQ(unicode::naturalCompare("file1", "file01"), -leadingZero);
}

TEST(Unicode, NaturalOrderIgnoringCase) {
    struct Case {
        std::string a, b;
        int order;
    };
    // Here 0 does not mean identical text: piano equals PIANO, and file01 equals file1, where the
    // case-sensitive comparison above tells them apart. Accents still separate letters.
    const Case cases[] = {
        {"Pad 2", "pad 10", -1}, {"piano", "PIANO", 0}, {"a", "B", -1}, {"\u00E9", "E", 1},  // accents still count
        {"file01", "file1", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unicode::naturalCompareIgnoringCase(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(unicode::naturalCompareIgnoringCase(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

TEST(Unicode, FixedNumberFormatting) {
    struct Case {
        double value;
        int digits;
        const char* text;
    };
    // Ties that are exact in binary go to the even digit: 0.125 gives 0.12, but 0.375 gives 0.38
    // and -3.75 gives -3.8. A negative value that rounds to zero keeps its sign, and a negative
    // digit count behaves like 0.
    const Case cases[] = {
        {0.5, 2, "0.50"},     {1234.5678, 2, "1234.57"},
        {-0.001, 2, "-0.00"}, {2.0, 0, "2"},
        {0.125, 2, "0.12"},  // an exact tie rounds as printf does
        {0.375, 2, "0.38"},   {1e21, 1, "1000000000000000000000.0"},
        {-3.75, 1, "-3.8"},   {120.0, 3, "120.000"},
        {1.0, -4, "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(unicode::formatFixed(c.value, c.digits), c.text) << c.value;
}

TEST(Unicode, FixedNumberFormattingIgnoresTheProcessLocale) {
    // Systems spell the same locale differently, so several names are tried, and the first one
    // installed is enough.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
        if (!std::setlocale(LC_NUMERIC, name)) continue;
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 0.5);
        // Proves that the locale is really in force; without the comma here the next check would
        // show nothing.
        EXPECT_EQ(std::string(probe), "0,5");
        EXPECT_EQ(unicode::formatFixed(0.5, 1), "0.5");
        // The locale belongs to the whole process, so later tests would inherit it. The checks
        // above are non-fatal, so this line is reached even when one fails.
        std::setlocale(LC_NUMERIC, "C");
        return;
    }
    GTEST_SKIP() << "no locale with a decimal comma is installed";
}

TEST(Unicode, UTF16LengthsAndOffsets) {
    const std::string grin = "\U0001F600";
    struct LengthCase {
        std::string text;
        size_t units;
    };
    // Code points above U+FFFF take two units: the family is four such pairs plus three joiners, 4
    // x 2 + 3 = 11. An ill-formed byte counts as one unit.
    const LengthCase lengths[] = {
        {"", 0}, {"abc", 3}, {"\u00E9", 1}, {eAcute, 2}, {grin, 2}, {"a" + grin + "b", 4}, {family, 11}, {"\xFF", 1},
    };
    for (const auto& c : lengths) EXPECT_EQ(unicode::utf16Length(c.text), c.units) << c.text;

    const std::string text = "a" + grin + "\u00E9b";  // bytes: a=0, grin=1..4, é=5..6, b=7
    struct OffsetCase {
        size_t byte;
        std::optional<size_t> unit;
    };
    // Only the start of a character and the very end have an offset. Byte 5 follows the a (1 unit)
    // and the face (2 units), so it maps to 3; byte 8 is the end, 5; byte 9 is past it and yields
    // nothing.
    const OffsetCase toUnits[] = {{0, 0}, {1, 1}, {2, std::nullopt}, {4, std::nullopt}, {5, 3}, {6, std::nullopt},
                                  {7, 4}, {8, 5}, {9, std::nullopt}};
    for (const auto& c : toUnits) EXPECT_EQ(unicode::utf16Offset(text, c.byte), c.unit) << c.byte;
    struct UnitCase {
        size_t unit;
        std::optional<size_t> byte;
    };
    // The inverse of the table above: unit 3 leads back to byte 5, and the end, unit 5, to byte 8.
    const UnitCase toBytes[] = {
        {0, 0}, {1, 1}, {2, std::nullopt} /* inside a surrogate pair */, {3, 5}, {4, 7}, {5, 8}, {6, std::nullopt}};
    for (const auto& c : toBytes) EXPECT_EQ(unicode::utf8Offset(text, c.unit), c.byte) << c.unit;

    // A pictograph before "pitch", with a space between, puts pitch at UTF-16 offset 3.
    const std::string script = grin + " pitch";
    // The byte offset found is 5, four bytes of pictograph and a space, so the two scales already
    // differ by 2.
    EXPECT_EQ(unicode::utf16Offset(script, script.find("pitch")), 3u);
}

TEST(Unicode, CharacterPropertiesForTheLexer) {
    struct Case {
        char32_t cp;
        bool letter, numeric, white;
    };
    // The properties are not exclusive: the CJK three is both letter and numeric, so the order in
    // which a caller tests them matters. Numeric is wider than decimal digits and takes in
    // fractions and circled numbers. The underscore and a lone combining accent have none of the
    // three.
    const Case cases[] = {
        {U'a', true, false, false},       {U'Z', true, false, false},           {U'\u00E9', true, false, false},
        {U'\u0436', true, false, false},  {U'\u4E2D', true, false, false},      {U'7', false, true, false},
        {U'\u0663', false, true, false},  {U'\u00BD', false, true, false},      {U'\u2460', false, true, false},
        {U'\u4E09', true, true, false},   {U'_', false, false, false},          {U'+', false, false, false},
        {U'\u0301', false, false, false}, {U' ', false, false, true},           {U'\t', false, false, true},
        {U'\n', false, false, true},      {U'\r', false, false, true},          {U'\u00A0', false, false, true},
        {U'\u3000', false, false, true},  {U'\u2028', false, false, true},      {U'\u0085', false, false, true},
        {U'\u200B', false, false, false}, {U'\U0001F600', false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unicode::isLetter(c.cp), c.letter) << std::hex << uint32_t(c.cp);
        EXPECT_EQ(unicode::isNumeric(c.cp), c.numeric) << std::hex << uint32_t(c.cp);
        EXPECT_EQ(unicode::isWhiteSpace(c.cp), c.white) << std::hex << uint32_t(c.cp);
    }
}

TEST(Unicode, WholeNumberValueOfACharacter) {
    // The string form wants exactly one well-formed code point; two digits, a digit with an
    // accent, or no text at all give no value instead of a partial one.
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {"7", 7},
        {"0", 0},
        {"\u4E94", 5},             // CJK five
        {"\uFF13", 3},             // full-width three
        {"\u0663", 3},             // Arabic-Indic three
        {"\u216B", 12},            // Roman numeral twelve
        {"\u2460", 1},             // circled one
        {"\u4E07", 10000},         // CJK ten thousand
        {"\u00BD", std::nullopt},  // one half is not whole
        {"a", std::nullopt},
        {"#", std::nullopt},
        {"", std::nullopt},
        {"12", std::nullopt},       // two characters
        {"5\u0301", std::nullopt},  // one character of two code points
        {"\xE9", std::nullopt},     // ill-formed
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(unicode::wholeNumberValue(text), expected) << text;
    EXPECT_EQ(unicode::wholeNumberValue(U'\u0F33'), std::nullopt);            // Tibetan half zero: -0.5
    // A trillion does not fit in 32 bits, hence the 64-bit result.
    EXPECT_EQ(unicode::wholeNumberValue(U'\u5146'), int64_t(1000000000000));  // CJK trillion
}

TEST(Unicode, WellFormedTextReplacesEachIllFormedSubsequence) {
    // A truncated sequence gives one replacement, and the valid byte after it survives. C0 can
    // never begin a character, so it and the 80 after it are replaced separately. The literal
    // before A is split because a hex escape would otherwise take the A as another digit.
    const std::pair<std::string, std::string> cases[] = {
        {"caf\u00E9", "caf\u00E9"},
        {"caf\xE9.wav", "caf\uFFFD.wav"},
        {"\xE2\x82"
         "A",
         "\uFFFDA"},                   // one replacement for the truncated sequence
        {"\xC0\x80", "\uFFFD\uFFFD"},  // two for an overlong form
        {"\xFF\xFE", "\uFFFD\uFFFD"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(unicode::wellFormedUTF8(in), out) << in;
        // The repaired text must itself be valid, so it can be handed to code that requires
        // well-formed input.
        EXPECT_TRUE(unicode::isValidUTF8(unicode::wellFormedUTF8(in)));
    }
}

TEST(Unicode, DecodesUTF8AndReportsIllFormedBytes) {
    struct Case {
        std::string bytes;
        char32_t value;
        size_t length;
        bool valid;
    };
    // For ill-formed input the length is the number of bytes to skip, at least 1, so a decoding
    // loop moves on. E2 82 is a good start of a character and is skipped as 2 bytes; ED A0 and F4
    // 90 go wrong at the second byte, so only the first is skipped. A real U+FFFD has the same
    // value, so valid is what tells an error apart.
    const Case cases[] = {
        {"A", U'A', 1, true},
        {"\u00E9", U'\u00E9', 2, true},
        {"\u20AC", U'\u20AC', 3, true},
        {"\U0001F600", U'\U0001F600', 4, true},
        {"\U0010FFFF", U'\U0010FFFF', 4, true},
        {"\x80", 0xFFFD, 1, false},      // lone continuation byte
        {"\xC0\x80", 0xFFFD, 1, false},  // overlong form
        {"\xE2\x82", 0xFFFD, 2, false},  // truncated at the end
        {"\xE2\x82"
         "A",
         0xFFFD, 2, false},                      // truncated before another character
        {"\xED\xA0\x80", 0xFFFD, 1, false},      // encoded surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
        {"\xF5", 0xFFFD, 1, false},
        {"\xFF", 0xFFFD, 1, false},
        {std::string("\0", 1), U'\0', 1, true},
    };
    for (const Case& c : cases) {
        auto decoded = unicode::decodeUTF8(c.bytes, 0);
        EXPECT_EQ(decoded.value, c.value) << c.bytes;
        EXPECT_EQ(decoded.length, c.length) << c.bytes;
        EXPECT_EQ(decoded.valid, c.valid) << c.bytes;
        // Rows with a valid result hold a single character, so the whole text is valid exactly
        // when that character covers all of it.
        EXPECT_EQ(unicode::isValidUTF8(c.bytes), c.valid && c.length == c.bytes.size()) << c.bytes;
    }
    // Length 0 marks the end, and an offset far beyond the text is answered in the same way.
    EXPECT_EQ(unicode::decodeUTF8("ab", 2).length, 0u);
    EXPECT_EQ(unicode::decodeUTF8("ab", 99).length, 0u);
    EXPECT_EQ(unicode::decodeUTF8("a\u00E9", 1).value, U'\u00E9');

    // The values sit at the edges of the encoded lengths: U+07FF is the last with two bytes,
    // U+0800 the first with three, U+FFFF the last with three and U+10000 the first with four.
    for (char32_t cp : {U'\0', U'A', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
        std::string out;
        unicode::appendUTF8(out, cp);
        auto back = unicode::decodeUTF8(out, 0);
        EXPECT_TRUE(back.valid);
        EXPECT_EQ(back.value, cp);
        EXPECT_EQ(back.length, out.size());
    }
    std::string replaced;
    // A surrogate and a value above U+10FFFF are not characters; each is appended as U+FFFD, so
    // the output stays valid.
    unicode::appendUTF8(replaced, 0xD800);
    unicode::appendUTF8(replaced, 0x110000);
    EXPECT_EQ(replaced, "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace qarn
