#pragma once
// Text services of the filter-script language: user-perceived characters (extended grapheme
// clusters), the character classes the lexer uses, canonical equivalence and trimming.
// Internal to the layers folder; ICU stays in the .cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::midiscript {

// A text cut into user-perceived characters. Invalid UTF-8 is read with U+FFFD in place of each
// bad sequence, so every character is valid Unicode.
class ScriptText {
public:
    struct Character {
        std::uint32_t utf16Begin;
        std::uint32_t utf16End;
        char32_t first;  // first Unicode scalar of the character
    };

    explicit ScriptText(std::string_view utf8);

    std::size_t size() const { return characters_.size(); }
    const Character& operator[](std::size_t i) const { return characters_[i]; }
    // UTF-16 offset where character i starts; i == size() gives the whole UTF-16 length.
    std::uint32_t utf16Offset(std::size_t i) const;
    std::uint32_t utf16Length() const { return static_cast<std::uint32_t>(utf16_.size()); }

    // The UTF-8 text of characters [begin, end).
    std::string text(std::size_t begin, std::size_t end) const;
    // True when character i is exactly the one ASCII character `c` (nothing combined with it).
    bool is(std::size_t i, char c) const;
    // True when characters [begin, end) are all single ASCII units.
    bool isAscii(std::size_t begin, std::size_t end) const;

private:
    std::u16string utf16_;
    std::vector<Character> characters_;
};

bool isNumeric(char32_t c);     // has a Unicode numeric type (decimal, digit or numeric)
bool isLetter(char32_t c);      // Unicode Alphabetic
bool isWhiteSpace(char32_t c);  // Unicode White_Space

// Canonical composition (NFC); ASCII text is returned as it is without touching ICU.
std::string nfc(std::string_view utf8);
// Texts compared by canonical equivalence.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Removes white space (space separators and the tab) and line breaks (U+000A...U+000D, U+0085,
// U+2028, U+2029) at both ends.
std::string trimmed(std::string_view utf8);

// A number as its shortest text that reads back exactly, whole numbers with ".0" (12 gives
// "12.0"); very large and very small magnitudes in exponent form ("1e+16", "1e-05").
std::string numberText(double value);

}  // namespace qarn::midiscript
