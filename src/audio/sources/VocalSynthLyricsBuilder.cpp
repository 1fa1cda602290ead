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

std::string VocalSynthLyricsBuilder::lyricsString(const std::vector<MIDINote>& notes) {
    std::string text;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i > 0) text += ' ';
        text += notes[i].lyrics.value_or("a");
    }
    return text;
}

}  // namespace qarn
