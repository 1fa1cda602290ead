/*
 * Escapes text byte by byte for URLs and reverses it. The three encoders share one loop and differ
 * just in the punctuation they keep; "%" is in none of their sets, so encoding "%41" gives "%2541"
 * and decoding restores it.
 */
#include "platform/PercentEncoding.h"

#include <cstring>

#include "platform/Numeric.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string encodeKeeping(std::string_view text, const char* alsoKept) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // strchr also finds the terminating null, so a zero byte must be excluded first to come
        // out as "%00".
        if (isUnreserved(c) || (c != 0 && std::strchr(alsoKept, c))) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

}  // namespace

std::string PercentEncoding::encodeQuery(std::string_view text) { return encodeKeeping(text, "!$&'()*+,;=:@/?"); }

std::string PercentEncoding::encodeFormValue(std::string_view text) { return encodeKeeping(text, "!$'()*,;:@/?"); }

std::string PercentEncoding::encodeUnreserved(std::string_view text) { return encodeKeeping(text, ""); }

std::optional<std::string> PercentEncoding::decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: "%4" fails, "%41" gives "A".
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexDigitValue(text[i + 1]), low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high << 4 | low));
        i += 2;
    }
    // Checked on the finished bytes, since one character may span several escapes, as "%C3%A9"
    // does.
    if (!unicode::isValidUTF8(out)) return std::nullopt;
    return out;
}

}  // namespace qarn
