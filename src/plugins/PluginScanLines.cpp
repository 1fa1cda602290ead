/*
 * Splits and checks the texts passed to the scanner: line breaks, skip keys and the list of VST3
 * folders.
 */
#include "plugins/PluginScanLines.h"

#include <algorithm>

#include "platform/Unicode.h"

namespace qarn {

bool isScanLineBreak(char32_t codePoint) {
    return (codePoint >= 0x0A && codePoint <= 0x0D) || codePoint == 0x85 || codePoint == 0x2028 || codePoint == 0x2029;
}

bool containsScanLineBreak(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const unicode::DecodedCodePoint decoded = unicode::decodeUTF8(text, offset);
        if (decoded.valid && isScanLineBreak(decoded.value)) return true;
        // Moves on by at least one byte, so a decode that reports length 0 cannot stall the loop.
        offset += decoded.length > 0 ? decoded.length : 1;
    }
    return false;
}

std::set<std::string> skipKeysFromText(std::string_view text) {
    std::set<std::string> keys;
    if (!unicode::isValidUTF8(text)) return keys;
    const auto addLine = [&](std::string_view line) {
        std::string key = unicode::trimmed(line);
        if (!key.empty()) keys.insert(std::move(key));
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // With "a\nb\r\nc" the keys are "a" and "b\r\nc": the second line feed follows a carriage
        // return and is passed over.
        if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
        addLine(text.substr(start, i - start));
        start = i + 1;
    }
    addLine(text.substr(start));
    return keys;
}

std::vector<std::string> vst3RootsFromOption(std::string_view value) {
    std::vector<std::string> roots;
    std::size_t start = 0;
    // A start equal to the size is still valid and ends the loop after one empty piece: "/a::/b:"
    // gives "/a" and "/b".
    while (start <= value.size()) {
        const std::size_t end = std::min(value.find(':', start), value.size());
        if (end > start) roots.emplace_back(value.substr(start, end - start));
        start = end + 1;
    }
    return roots;
}

}  // namespace qarn
