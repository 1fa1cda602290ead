#pragma once
// The filter-script language's view of a text: user-perceived characters (extended grapheme
// clusters) with their UTF-16 offsets, over the platform's Unicode services. Internal to the
// layers folder.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::midiscript {

// A text cut into user-perceived characters. Invalid UTF-8 is read with U+FFFD in place of each
// bad sequence, so every character is valid Unicode.
class ScriptText {
public:
    struct Character {
        std::size_t byteBegin;
        std::size_t byteEnd;
        std::size_t utf16Begin;
        char32_t first;  // first Unicode scalar of the character
    };

    explicit ScriptText(std::string_view utf8);

    std::size_t size() const { return characters_.size(); }
    const Character& operator[](std::size_t i) const { return characters_[i]; }
    // UTF-16 offset where character i starts; i == size() gives the whole UTF-16 length.
    std::size_t utf16Offset(std::size_t i) const;
    std::size_t utf16Length() const { return utf16Length_; }

    // The UTF-8 text of characters [begin, end).
    std::string text(std::size_t begin, std::size_t end) const;
    // True when character i is exactly the one ASCII character `c` (nothing combined with it).
    bool is(std::size_t i, char c) const;
    // True when characters [begin, end) are all single ASCII units.
    bool isAscii(std::size_t begin, std::size_t end) const;

private:
    std::string text_;  // the text with U+FFFD in place of ill-formed sequences
    std::vector<Character> characters_;
    std::size_t utf16Length_ = 0;
};

// Canonical composition (NFC); ASCII text is returned as it is.
std::string nfc(std::string_view utf8);
// Texts compared by canonical equivalence; ASCII texts byte by byte.
bool canonicallyEqual(std::string_view a, std::string_view b);

// A number as its shortest text that reads back exactly (`realText`).
std::string numberText(double value);

}  // namespace qarn::midiscript
