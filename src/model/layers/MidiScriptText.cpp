/*
 * Repairs the UTF-8 once, then cuts the repaired copy into characters and records each one's byte
 * range and UTF-16 start, so later lookups go by character index. The recorded byte offsets belong
 * to that copy, not to the caller's bytes. The free functions compose and compare text, with a
 * shortcut for ASCII.
 */
#include "model/layers/MidiScriptText.h"

#include <algorithm>

#include "platform/Numeric.h"
#include "platform/Unicode.h"

namespace qarn::midiscript {

namespace {

bool allAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

ScriptText::ScriptText(std::string_view utf8) : text_(unicode::wellFormedUTF8(utf8)) {
    const std::vector<std::string_view> pieces = unicode::characters(text_);
    characters_.reserve(pieces.size());
    std::size_t utf16 = 0;
    for (std::string_view piece : pieces) {
        const auto begin = static_cast<std::size_t>(piece.data() - text_.data());
        // The running total is stored before this character is added to it: in "a😀b" the starts
        // are 0, 1 and 3, and the total is 4.
        characters_.push_back({begin, begin + piece.size(), utf16, unicode::decodeUTF8(piece, 0).value});
        utf16 += allAscii(piece) ? piece.size() : unicode::utf16Length(piece);
    }
    utf16Length_ = utf16;
}

std::size_t ScriptText::utf16Offset(std::size_t i) const {
    return i < characters_.size() ? characters_[i].utf16Begin : utf16Length_;
}

std::string ScriptText::text(std::size_t begin, std::size_t end) const {
    end = std::min(end, characters_.size());
    if (begin >= end) return {};
    return text_.substr(characters_[begin].byteBegin, characters_[end - 1].byteEnd - characters_[begin].byteBegin);
}

bool ScriptText::is(std::size_t i, char c) const {
    if (i >= characters_.size()) return false;
    const Character& ch = characters_[i];
    // The one-byte test rejects clusters that merely begin with `c`: an "e" with a combining
    // accent is not 'e', and a CR LF pair is not '\n'.
    return ch.byteEnd - ch.byteBegin == 1 && text_[ch.byteBegin] == c;
}

bool ScriptText::isAscii(std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i < end && i < characters_.size(); ++i) {
        const Character& ch = characters_[i];
        if (ch.byteEnd - ch.byteBegin != 1 || static_cast<unsigned char>(text_[ch.byteBegin]) >= 0x80) return false;
    }
    return true;
}

std::string nfc(std::string_view utf8) {
    if (allAscii(utf8)) return std::string(utf8);
    return unicode::normalizedNFC(utf8);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Normalization leaves ASCII unchanged, so ASCII texts with different bytes cannot be
    // equivalent.
    if (allAscii(a) && allAscii(b)) return false;
    return unicode::canonicallyEquivalent(a, b);
}

std::string numberText(double value) { return realText(value); }

}  // namespace qarn::midiscript
