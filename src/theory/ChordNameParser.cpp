#include "theory/ChordNameParser.h"

#include <map>

#include "platform/Regex.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

const std::map<std::string, std::string, std::less<>>& chordTypes() {
    static const std::map<std::string, std::string, std::less<>> table{
        {"", "maj"},    {"maj", "maj"},   {"m", "min"},   {"min", "min"},   {"7", "7"},       {"m7", "m7"},
        {"min7", "m7"}, {"maj7", "maj7"}, {"9", "9"},     {"maj9", "maj9"}, {"m9", "m9"},     {"min9", "m9"},
        {"dim", "dim"}, {"dim7", "dim7"}, {"aug", "aug"}, {"m7b5", "m7b5"}, {"sus4", "sus4"}, {"sus2", "sus2"},
        {"6", "6"},     {"m6", "m6"},     {"min6", "m6"},
    };
    return table;
}

}  // namespace

ChordName parseChordName(std::string_view name) {
    static const Regex pattern("^([A-G][#b]?)(.*)$");
    // Spaces of every width (an ideographic space typed with a chord name, say) and tabs; line
    // breaks stay and keep the name from matching.
    const std::string text = unicode::trimmedBlanks(name);
    std::optional<RegexMatch> match;
    try {
        match = pattern.search(text);
    } catch (const RegexError&) {
        match.reset();
    }
    if (!match) return {"C", "maj"};
    const auto& types = chordTypes();
    auto type = types.find(unicode::lowercased(match->group(2).value_or("")));
    return {match->group(1).value_or("C"), type != types.end() ? type->second : "maj"};
}

}  // namespace qarn
