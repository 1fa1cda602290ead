#pragma once
// Cuts a filter script into tokens. Positions, offsets and lengths count user-perceived
// characters (extended grapheme clusters), never bytes or UTF-16 units.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model/layers/MidiExpressionError.h"
#include "model/layers/MidiScriptText.h"
#include "model/layers/MidiToken.h"

namespace qarn {

class MidiLexer {
public:
    explicit MidiLexer(std::string_view text);

    // The strict pass: every token, ending with one end token, or the first error.
    MidiOutcome<std::vector<MidiToken>> tokenize();
    // The lenient pass for highlighting: characters the strict pass rejects make no token.
    std::vector<MidiToken> tokenizeLenient();

    static const std::unordered_set<std::string>& twoCharacterSymbols();
    static const std::unordered_set<std::string>& oneCharacterSymbols();

    // The characters of the text, for callers that map token positions (the highlighter).
    const midiscript::ScriptText& characters() const { return text_; }

private:
    template <bool Lenient> std::optional<MidiExpressionError> run(std::vector<MidiToken>& tokens);

    void skipWhitespace();
    // Takes the characters of a number; its value when they read as one.
    std::optional<double> scanNumber();
    std::string scanIdentifier();
    std::optional<std::string> scanSymbol();
    void advance();

    bool atEnd() const { return index_ >= text_.size(); }

    midiscript::ScriptText text_;
    std::size_t index_ = 0;
    std::int64_t line_ = 1;
    std::int64_t column_ = 1;
};

}  // namespace qarn
