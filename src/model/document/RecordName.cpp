#include "model/document/RecordName.h"

#include <unicode/uchar.h>

#include "platform/Unicode.h"

namespace qarn::RecordName {

namespace {

constexpr char32_t blackFlag = 0x1F3F4;
constexpr char32_t cancelTag = 0xE007F;

bool isSubdivisionTag(char32_t codePoint) {
    return (codePoint >= 0xE0030 && codePoint <= 0xE0039) || (codePoint >= 0xE0061 && codePoint <= 0xE007A);
}

// The bytes of the tags and cancel tag of a subdivision flag starting at `offset`, or 0. A
// subdivision's code is its region's (two letters or three digits) and one to four more letters or
// digits, so a longer run is none.
size_t subdivisionTagsAt(std::string_view text, size_t offset) {
    size_t tags = 0;
    for (size_t i = offset;;) {
        const unicode::DecodedCodePoint decoded = unicode::decodeUTF8(text, i);
        if (!decoded.valid) return 0;
        i += decoded.length;
        if (decoded.value == cancelTag) return tags >= 3 ? i - offset : 0;
        if (!isSubdivisionTag(decoded.value) || ++tags > 7) return 0;
    }
}

}  // namespace

bool isInvisible(char32_t codePoint) {
    if (codePoint < 0xAD) return false;
    if (isBidiControl(codePoint)) return true;
    // The joiners emoji sequences and scripts are written with, the jamo fillers a Hangul
    // syllable is built with, and the format controls that set Egyptian hieroglyphs together.
    if (codePoint == 0x200C || codePoint == 0x200D) return false;
    if (codePoint == 0x115F || codePoint == 0x1160) return false;
    if (codePoint >= 0x13430 && codePoint <= 0x1343F) return false;
    const auto c = static_cast<UChar32>(codePoint);
    if (u_charType(c) != U_FORMAT_CHAR && !u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return false;
    return !u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR) &&
           !u_hasBinaryProperty(c, UCHAR_PREPENDED_CONCATENATION_MARK);
}

std::string withoutInvisibles(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unicode::DecodedCodePoint decoded = unicode::decodeUTF8(text, i);
        if (!decoded.valid || !isInvisible(decoded.value)) out.append(text, i, decoded.length);
        i += decoded.length;
        if (decoded.valid && decoded.value == blackFlag) {
            const size_t tags = subdivisionTagsAt(text, i);
            out.append(text, i, tags);
            i += tags;
        }
    }
    return out;
}

std::string replacingCodePoints(std::string_view text, std::string_view replacement, bool (*replaced)(char32_t)) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unicode::DecodedCodePoint decoded = unicode::decodeUTF8(text, i);
        if (decoded.valid && !replaced(decoded.value)) out.append(text, i, decoded.length);
        else out += replacement;
        i += decoded.length;
    }
    return out;
}

std::string withoutControls(std::string_view name) {
    // Blanks first: that pass also turns ill-formed bytes into blanks, which the second would keep.
    return unicode::trimmed(withoutInvisibles(replacingCodePoints(name, " ", becomesBlank)));
}

std::string cleaned(std::string_view name) { return unicode::truncated(withoutControls(name), maxCharacters); }

}  // namespace qarn::RecordName
