#include "model/layers/MidiScriptText.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qarn::midiscript {

namespace {

bool allAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::u16string toUtf16(std::string_view utf8) {
    std::u16string out;
    if (utf8.empty()) return out;
    // Each UTF-8 byte yields at most one UTF-16 unit, substitutions included.
    out.resize(utf8.size());
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                         utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string toUtf8(const char16_t* text, std::size_t length) {
    std::string out;
    if (length == 0) return out;
    out.resize(length * 3);
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written,
                       reinterpret_cast<const UChar*>(text), static_cast<int32_t>(length), 0xFFFD, nullptr,
                       &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(written));
    return out;
}

struct BreakIteratorCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

}  // namespace

ScriptText::ScriptText(std::string_view utf8) : utf16_(toUtf16(utf8)) {
    if (utf16_.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> it(
        ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(utf16_.data()),
                  static_cast<int32_t>(utf16_.size()), &status));
    const auto length = static_cast<int32_t>(utf16_.size());
    auto firstScalar = [&](int32_t at) {
        UChar32 c;
        int32_t i = at;
        U16_NEXT(reinterpret_cast<const UChar*>(utf16_.data()), i, length, c);
        return static_cast<char32_t>(c);
    };
    if (U_FAILURE(status) || !it) {
        // Without segmentation data, fall back to one character per scalar.
        for (int32_t i = 0; i < length;) {
            const int32_t begin = i;
            UChar32 c;
            U16_NEXT(reinterpret_cast<const UChar*>(utf16_.data()), i, length, c);
            characters_.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(i),
                                   static_cast<char32_t>(c)});
        }
        return;
    }
    int32_t begin = ubrk_first(it.get());
    for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; end = ubrk_next(it.get())) {
        characters_.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), firstScalar(begin)});
        begin = end;
    }
}

std::uint32_t ScriptText::utf16Offset(std::size_t i) const {
    return i < characters_.size() ? characters_[i].utf16Begin : utf16Length();
}

std::string ScriptText::text(std::size_t begin, std::size_t end) const {
    end = std::min(end, characters_.size());
    if (begin >= end) return {};
    const std::uint32_t from = characters_[begin].utf16Begin;
    const std::uint32_t to = characters_[end - 1].utf16End;
    return toUtf8(utf16_.data() + from, to - from);
}

bool ScriptText::is(std::size_t i, char c) const {
    if (i >= characters_.size()) return false;
    const Character& ch = characters_[i];
    return ch.utf16End - ch.utf16Begin == 1 && utf16_[ch.utf16Begin] == static_cast<char16_t>(c);
}

bool ScriptText::isAscii(std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i < end && i < characters_.size(); ++i) {
        const Character& ch = characters_[i];
        if (ch.utf16End - ch.utf16Begin != 1 || utf16_[ch.utf16Begin] >= 0x80) return false;
    }
    return true;
}

bool isNumeric(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isLetter(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string nfc(std::string_view utf8) {
    if (allAscii(utf8)) return std::string(utf8);
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) return std::string(utf8);
    const std::u16string source = toUtf16(utf8);
    // NFC may grow a text by at most a factor of three.
    std::u16string out(source.size() * 3 + 1, u'\0');
    const int32_t length = unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(source.data()),
                                            static_cast<int32_t>(source.size()), reinterpret_cast<UChar*>(out.data()),
                                            static_cast<int32_t>(out.size()), &status);
    if (U_FAILURE(status)) return std::string(utf8);
    return toUtf8(out.data(), static_cast<std::size_t>(length));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (allAscii(a) && allAscii(b)) return false;
    return nfc(a) == nfc(b);
}

std::string trimmed(std::string_view utf8) {
    auto isTrimmed = [](UChar32 c) {
        if (c < 0) return false;
        if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) return true;
        return u_charType(c) == U_SPACE_SEPARATOR;
    };
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!isTrimmed(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (!isTrimmed(c)) break;
        end = previous;
    }
    return std::string(utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string numberText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits and the decimal exponent of the first digit.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string scientific(buffer, result.ptr);
    const std::size_t e = scientific.find('e');
    std::string digits;
    for (std::size_t i = 0; i < e; ++i)
        if (scientific[i] != '.') digits += scientific[i];
    const int exponent = std::atoi(scientific.c_str() + e + 1);
    std::string out = value < 0 ? "-" : "";
    if (exponent < -4 || std::fabs(value) >= 0x1.0p54) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char exponentText[16];
        std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + exponentText;
    }
    if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const auto wholeDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= wholeDigits) return out + digits + std::string(wholeDigits - digits.size(), '0') + ".0";
    return out + digits.substr(0, wholeDigits) + "." + digits.substr(wholeDigits);
}

}  // namespace qarn::midiscript
