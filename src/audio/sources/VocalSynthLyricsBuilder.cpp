#include "audio/sources/VocalSynthLyricsBuilder.h"

#include "platform/Unicode.h"

namespace qarn {

std::vector<std::string> VocalSynthLyricsBuilder::lyricsCharacters(std::string_view text) {
    std::vector<std::string> result;
    for (std::string_view character : unicode::characters(text)) {
        if (character == "，" || character == "。") continue;
        // A character is classed by its first code point, as a combining mark rides on its base.
        const char32_t first = unicode::decodeUTF8(character, 0).value;
        if (unicode::isWhiteSpace(first) || unicode::isPunctuation(first)) continue;
        result.emplace_back(character);
    }
    return result;
}

}  // namespace qarn
