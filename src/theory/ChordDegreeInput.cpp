/*
 * Filters typed degree text, classifies how complete it is, and turns it into a chord through
 * ChordTheory. The three stages are independent: commit does not require a Ready step.
 */
#include "theory/ChordDegreeInput.h"

#include "platform/Unicode.h"
#include "theory/ChordTheory.h"

namespace qarn::ChordDegreeInput {

bool isAllowed(char32_t codePoint) {
    return codePoint == U'#' || codePoint == U'b' || (codePoint >= U'1' && codePoint <= U'7');
}

std::string filtered(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unicode::DecodedCodePoint cp = unicode::decodeUTF8(text, i);
        if (cp.valid && isAllowed(cp.value)) out.append(text.substr(i, cp.length));
        // Invalid bytes are skipped by their decoded length too, so bad input is dropped while
        // scanning continues: "x#9b7" becomes "#b7".
        i += cp.length;
    }
    return out;
}

Step step(std::string_view text) {
    const std::string owned(text);
    if (text == "#" || text == "b") return AwaitDigit{owned};
    const auto chars = unicode::characters(text);
    if (chars.size() == 2 && (chars[0] == "#" || chars[0] == "b") && ChordTheory::degreeNumber(chars[1]))
        return Ready{owned};
    if (chars.size() == 1 && ChordTheory::degreeNumber(chars[0])) return Ready{owned};
    return Hold{owned};
}

Commit commit(std::string_view text, std::string_view key, std::string_view modeID) {
    const std::string trimmed = unicode::trimmedBlanks(text);
    if (trimmed.empty()) return Skip{};
    Chord chord = ChordTheory::chordFromDegree(trimmed, key, modeID);
    // The root "?" marks text that ChordTheory could not read; it becomes Invalid here so that no
    // such chord is committed.
    if (chord.root == "?") return Invalid{};
    return chord;
}

}  // namespace qarn::ChordDegreeInput
