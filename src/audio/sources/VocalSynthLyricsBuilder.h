#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "model/document/MIDINote.h"

namespace qarn {

// Prepares lyrics for a vocal-synthesis track.
struct VocalSynthLyricsBuilder {
    // The text's characters in order, without white space, punctuation, "，" and "。": one
    // character per note.
    static std::vector<std::string> lyricsCharacters(std::string_view text);
    // The engine's lyrics argument: each note's lyrics in order ("a" for a note without), joined
    // with single spaces; an empty lyric stays empty.
    static std::string lyricsString(const std::vector<MIDINote>& notes);
};

}  // namespace qarn
