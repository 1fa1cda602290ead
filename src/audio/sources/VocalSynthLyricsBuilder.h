#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// Prepares lyrics for a vocal-synthesis track.
struct VocalSynthLyricsBuilder {
    // The text's characters in order, without white space, punctuation, "，" and "。": one
    // character per note.
    static std::vector<std::string> lyricsCharacters(std::string_view text);
};

}  // namespace qarn
