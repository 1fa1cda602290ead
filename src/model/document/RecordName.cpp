#include "model/document/RecordName.h"

#include "platform/Unicode.h"

namespace qarn::RecordName {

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
    // Blanks first: that pass also turns ill-formed bytes into blanks, which the second would drop.
    return unicode::trimmed(replacingCodePoints(replacingCodePoints(name, " ", isControlCharacter), "", isBidiControl));
}

std::string cleaned(std::string_view name) { return unicode::truncated(withoutControls(name), maxCharacters); }

}  // namespace qarn::RecordName
