#include "platform/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/Error.h"
#include "platform/Numeric.h"

namespace qarn::unicode {

namespace {

[[noreturn]] void failICU(const char* what, UErrorCode status) {
    throw Error(std::string("Unicode services unavailable (") + what + "): " + u_errorName(status));
}

bool isASCII(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// ICU counts string lengths in 32 bits.
void checkLength(std::string_view text) {
    if (text.size() > static_cast<size_t>(INT32_MAX)) throw Error("Text too long for Unicode services");
}

icu::StringPiece piece(std::string_view text) {
    checkLength(text);
    return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

// Break iterators are costly to build and not safe to share: one per thread.
icu::BreakIterator& characterBreaker() {
    thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) failICU("character breaks", status);
        return made;
    }();
    return *breaker;
}

// Runs `fn(breaker)` with the thread's character breaker over `text` (read in place, lazily).
template <class Fn> auto withCharacterBreaker(std::string_view text, Fn&& fn) {
    checkLength(text);
    UErrorCode status = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) failICU("text", status);
    icu::BreakIterator& breaker = characterBreaker();
    breaker.setText(&ut, status);
    if (U_FAILURE(status)) {
        utext_close(&ut);
        failICU("character breaks", status);
    }
    auto result = fn(breaker);
    utext_close(&ut);
    return result;
}

// Code points that always form a character of their own (grapheme break property Other): the
// common CJK ideographs, kana, CJK punctuation and full-width forms. Text made only of these and
// ASCII needs no break iterator, which is most of what a Chinese-speaking assistant streams.
bool standsAlone(char32_t c) {
    return (c >= 0x3000 && c <= 0x3029) || (c >= 0x3030 && c <= 0x303F) || (c >= 0x3041 && c <= 0x3096) ||
           (c >= 0x30A1 && c <= 0x30FA) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF01 && c <= 0xFF60);
}

// The end of the well-formed three-byte sequence at `i` of a code point that stands alone, or 0.
size_t aloneSequenceEnd(std::string_view text, size_t i) {
    if (i + 2 >= text.size()) return 0;
    const auto b0 = static_cast<unsigned char>(text[i]), b1 = static_cast<unsigned char>(text[i + 1]),
               b2 = static_cast<unsigned char>(text[i + 2]);
    if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | char32_t(b2 & 0x3F);
    return standsAlone(c) ? i + 3 : 0;
}

// ASCII mixed with code points that stand alone: every code point is a character, but CR LF.
bool isSimpleText(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
        } else if (const size_t end = aloneSequenceEnd(text, i)) {
            i = end;
        } else {
            return false;
        }
    }
    return true;
}

// Calls `fn(end)` with the byte offset where each character ends, in order, until it returns false.
template <class Fn> void forEachCharacterEnd(std::string_view text, Fn&& fn) {
    if (text.empty()) return;
    if (!isASCII(text) && isSimpleText(text)) {
        for (size_t i = 0; i < text.size();) {
            if (static_cast<unsigned char>(text[i]) >= 0x80) i += 3;
            else if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i += 2;
            else ++i;
            if (!fn(i)) return;
        }
        return;
    }
    if (isASCII(text)) {
        // Every ASCII byte is a character of its own except CR LF, which is one.
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            if (!fn(i + 1)) return;
        }
        return;
    }
    withCharacterBreaker(text, [&](icu::BreakIterator& breaker) {
        breaker.first();
        for (int32_t end = breaker.next(); end != icu::BreakIterator::DONE; end = breaker.next())
            if (!fn(static_cast<size_t>(end))) break;
        return 0;
    });
}

const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !nfc) failICU("normalisation", status);
    return *nfc;
}

icu::Locale collationLocale() {
    icu::Locale locale = icu::Locale::getDefault();
    // Under the C/POSIX locale ICU picks en_US_POSIX, whose collation orders by code point
    // ("B" before "a"): no good for names shown to people.
    if (std::strcmp(locale.getVariant(), "POSIX") == 0 || std::strlen(locale.getLanguage()) == 0)
        return icu::Locale::getRoot();
    return locale;
}

// A numeric collator of the process locale at the given strength, one per thread.
std::unique_ptr<icu::Collator> makeNumericCollator(icu::Collator::ECollationStrength strength) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(collationLocale(), status));
    if (U_FAILURE(status) || !made) failICU("collation", status);
    made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    made->setStrength(strength);
    if (U_FAILURE(status)) failICU("collation", status);
    return made;
}

icu::Collator& naturalCollator() {
    // The identical level breaks ties between texts that differ only in ways collation ignores.
    thread_local std::unique_ptr<icu::Collator> collator = makeNumericCollator(icu::Collator::IDENTICAL);
    return *collator;
}

icu::Collator& caseBlindCollator() {
    thread_local std::unique_ptr<icu::Collator> collator = makeNumericCollator(icu::Collator::SECONDARY);
    return *collator;
}

int compareWith(icu::Collator& collator, std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult result = collator.compareUTF8(piece(a), piece(b), status);
    if (U_FAILURE(status)) failICU("collation", status);
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

using CaseMapFn = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*, UErrorCode&);

std::string mapCase(std::string_view text, CaseMapFn map, char (*ascii)(char)) {
    std::string out;
    if (isASCII(text)) {
        out.resize(text.size());
        std::transform(text.begin(), text.end(), out.begin(), ascii);
        return out;
    }
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    map("", 0, piece(text), sink, nullptr, status);  // "" is the root locale
    if (U_FAILURE(status)) failICU("case mapping", status);
    return out;
}

}  // namespace

size_t characterCount(std::string_view text) {
    size_t count = 0;
    forEachCharacterEnd(text, [&](size_t) {
        ++count;
        return true;
    });
    return count;
}

std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    forEachCharacterEnd(text, [&](size_t end) {
        out.push_back(text.substr(start, end - start));
        start = end;
        return true;
    });
    return out;
}

std::string truncated(std::string_view text, size_t maxCharacters) {
    if (maxCharacters == 0) return {};
    size_t count = 0, cut = text.size();
    forEachCharacterEnd(text, [&](size_t end) {
        if (++count < maxCharacters) return true;
        cut = end;
        return false;
    });
    return std::string(text.substr(0, cut));
}

std::string_view prefixWithinBytes(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // A break depends only on the code points near it, so a head with room past the budget
    // places it as the whole text would, and searching back from the budget never walks the
    // characters before it.
    std::string_view head = text.substr(0, std::min(text.size(), maxBytes + 64));
    if (isASCII(head)) {
        bool splitsCRLF = maxBytes > 0 && head[maxBytes - 1] == '\r' && head[maxBytes] == '\n';
        return text.substr(0, splitsCRLF ? maxBytes - 1 : maxBytes);
    }
    // The code point holding the first byte past the budget; the cut is the last break at or
    // before its start (ICU moves an offset inside a code point to its start).
    size_t start = maxBytes;
    for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(head[start]) & 0xC0) == 0x80; ++back)
        --start;
    // Between two characters that no rule joins (ASCII, ideographs, CJK and full-width
    // punctuation) a break is certain, and the breaker need not be asked.
    auto plain = [](char32_t c) {
        return (c >= 0x20 && c <= 0x7E) || (c >= 0x3000 && c <= 0x3029) || (c >= 0x3400 && c <= 0x4DBF) ||
               (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF01 && c <= 0xFF5E);
    };
    if (start > 0) {
        size_t before = start - 1;
        for (int back = 0; back < 3 && before > 0 && (static_cast<unsigned char>(head[before]) & 0xC0) == 0x80; ++back)
            --before;
        DecodedCodePoint previous = decodeUTF8(head, before), next = decodeUTF8(head, start);
        if (previous.valid && next.valid && before + previous.length == start && plain(previous.value) &&
            plain(next.value))
            return text.substr(0, start);
    }
    const auto at = static_cast<int32_t>(start);
    int32_t cut = withCharacterBreaker(
        head, [&](icu::BreakIterator& breaker) { return breaker.isBoundary(at) ? at : breaker.preceding(at); });
    if (cut < 0) return text.substr(0, 0);  // DONE: no break before the budget
    return text.substr(0, std::min(static_cast<size_t>(cut), maxBytes));
}

namespace {

template <class Predicate> std::string trimmedWhile(std::string_view text, Predicate isTrimmed) {
    size_t start = text.size(), end = 0;
    for (size_t i = 0; i < text.size();) {
        DecodedCodePoint cp = decodeUTF8(text, i);
        if (!cp.valid || !isTrimmed(cp.value)) {
            start = std::min(start, i);
            end = i + cp.length;
        }
        i += cp.length;
    }
    return start < end ? std::string(text.substr(start, end - start)) : std::string();
}

}  // namespace

std::string trimmed(std::string_view text) { return trimmedWhile(text, isWhiteSpace); }

std::string trimmedBlanks(std::string_view text) { return trimmedWhile(text, isBlank); }

std::string lowercased(std::string_view text) {
    return mapCase(text, &icu::CaseMap::utf8ToLower,
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
}

std::string uppercased(std::string_view text) {
    return mapCase(text, &icu::CaseMap::utf8ToUpper,
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
}

std::string normalizedNFC(std::string_view text) {
    const icu::Normalizer2& nfc = nfcNormalizer();
    UErrorCode status = U_ZERO_ERROR;
    if (isASCII(text) || nfc.isNormalizedUTF8(piece(text), status)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    status = U_ZERO_ERROR;
    nfc.normalizeUTF8(0, piece(text), sink, nullptr, status);
    if (U_FAILURE(status)) failICU("normalisation", status);
    return out;
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isASCII(a) && isASCII(b)) return false;
    // NFC is unique per equivalence class: two different texts already in NFC differ.
    const icu::Normalizer2& nfc = nfcNormalizer();
    UErrorCode status = U_ZERO_ERROR;
    if (nfc.isNormalizedUTF8(piece(a), status) && nfc.isNormalizedUTF8(piece(b), status) && U_SUCCESS(status))
        return false;
    return normalizedNFC(a) == normalizedNFC(b);
}

int naturalCompare(std::string_view a, std::string_view b) { return compareWith(naturalCollator(), a, b); }

int naturalCompareIgnoringCase(std::string_view a, std::string_view b) {
    return compareWith(caseBlindCollator(), a, b);
}

std::string formatFixed(double value, int fractionDigits) {
    fractionDigits = std::clamp(fractionDigits, 0, 17);
    char buffer[400];  // the largest double has 309 integer digits
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, fractionDigits);
    if (error != std::errc()) return {};
    return std::string(buffer, end);
}

size_t utf16Length(std::string_view text) {
    size_t units = 0;
    for (size_t i = 0; i < text.size();) {
        DecodedCodePoint cp = decodeUTF8(text, i);
        units += cp.value > 0xFFFF ? 2 : 1;
        i += cp.length;
    }
    return units;
}

std::optional<size_t> utf16Offset(std::string_view text, size_t utf8Offset) {
    if (utf8Offset > text.size()) return std::nullopt;
    size_t units = 0, i = 0;
    while (i < utf8Offset) {
        DecodedCodePoint cp = decodeUTF8(text, i);
        units += cp.value > 0xFFFF ? 2 : 1;
        i += cp.length;
    }
    if (i != utf8Offset) return std::nullopt;
    return units;
}

std::optional<size_t> utf8Offset(std::string_view text, size_t utf16Offset) {
    size_t units = 0, i = 0;
    while (units < utf16Offset && i < text.size()) {
        DecodedCodePoint cp = decodeUTF8(text, i);
        units += cp.value > 0xFFFF ? 2 : 1;
        i += cp.length;
    }
    if (units != utf16Offset) return std::nullopt;
    return i;
}

bool isLetter(char32_t codePoint) { return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_ALPHABETIC); }

bool isNumeric(char32_t codePoint) {
    return u_getIntPropertyValue(static_cast<UChar32>(codePoint), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::optional<int64_t> wholeNumberValue(char32_t codePoint) {
    const double value = u_getNumericValue(static_cast<UChar32>(codePoint));
    if (value == U_NO_NUMERIC_VALUE || value != std::floor(value)) return std::nullopt;
    return int64FromWhole(value);
}

std::optional<int64_t> wholeNumberValue(std::string_view character) {
    const DecodedCodePoint first = decodeUTF8(character, 0);
    if (!first.valid || first.length != character.size()) return std::nullopt;
    return wholeNumberValue(first.value);
}

bool isWhiteSpace(char32_t codePoint) { return u_isUWhiteSpace(static_cast<UChar32>(codePoint)); }

bool isPunctuation(char32_t codePoint) { return u_ispunct(static_cast<UChar32>(codePoint)); }

bool isBlank(char32_t codePoint) {
    return codePoint == U'\t' || u_charType(static_cast<UChar32>(codePoint)) == U_SPACE_SEPARATOR;
}

DecodedCodePoint decodeUTF8(std::string_view text, size_t offset) {
    if (offset >= text.size()) return {0xFFFD, 0, false};
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const unsigned char first = bytes[offset];
    if (first < 0x80) return {first, 1, true};
    int64_t i = static_cast<int64_t>(offset);
    const int64_t length = static_cast<int64_t>(text.size());
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    const size_t consumed = static_cast<size_t>(i) - offset;
    if (c < 0) return {0xFFFD, consumed, false};
    return {static_cast<char32_t>(c), consumed, true};
}

bool isValidUTF8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        DecodedCodePoint cp = decodeUTF8(text, i);
        if (!cp.valid) return false;
        i += cp.length;
    }
    return true;
}

std::string wellFormedUTF8(std::string_view text) {
    if (isValidUTF8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        const DecodedCodePoint decoded = decodeUTF8(text, i);
        if (decoded.length == 0) break;
        if (decoded.valid) out.append(text.substr(i, decoded.length));
        else appendUTF8(out, 0xFFFD);
        i += decoded.length;
    }
    return out;
}

void appendUTF8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace qarn::unicode
