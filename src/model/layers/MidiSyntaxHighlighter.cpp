/*
 * Lexes the text leniently, picks a colour kind for each token and converts its character range to
 * UTF-16 units. Names are looked up in fixed word sets first and then as script variables; symbols
 * are split by the operator set. The lexer also supplies the character table for the conversion,
 * so tokens and table describe the same text.
 */
#include "model/layers/MidiSyntaxHighlighter.h"

#include <algorithm>
#include <optional>

#include "model/layers/MidiLexer.h"
#include "model/layers/MidiVariable.h"

namespace qarn {

const char* toString(MidiSyntaxKind kind) {
    switch (kind) {
        case MidiSyntaxKind::keyword: return "keyword";
        case MidiSyntaxKind::action: return "action";
        case MidiSyntaxKind::constant: return "constant";
        case MidiSyntaxKind::variable: return "variable";
        case MidiSyntaxKind::number: return "number";
        case MidiSyntaxKind::operatorSymbol: return "operatorSymbol";
        case MidiSyntaxKind::punctuation: return "punctuation";
    }
    return "";
}

const std::unordered_set<std::string>& MidiSyntaxHighlighter::keywords() {
    // Built on the first call and shared afterwards, so callers may keep the reference. The other
    // word sets work the same way.
    static const std::unordered_set<std::string> words{"if", "else", "true", "false"};
    return words;
}

const std::unordered_set<std::string>& MidiSyntaxHighlighter::actions() {
    static const std::unordered_set<std::string> words{"pass", "block"};
    return words;
}

const std::unordered_set<std::string>& MidiSyntaxHighlighter::constants() {
    static const std::unordered_set<std::string> words{"bendWheel"};
    return words;
}

const std::unordered_set<std::string>& MidiSyntaxHighlighter::operators() {
    static const std::unordered_set<std::string> symbols{"+",  "-",  "*",  "/", "%", "==", "!=", "<",  "<=", ">",
                                                         ">=", "&&", "||", "!", "=", "+=", "-=", "*=", "/=", "%="};
    return symbols;
}

std::vector<MidiSyntaxSpan> MidiSyntaxHighlighter::spans(std::string_view text) {
    std::vector<MidiSyntaxSpan> out;
    if (text.empty()) return out;
    MidiLexer lexer(text);
    const std::vector<MidiToken> tokens = lexer.tokenizeLenient();
    const midiscript::ScriptText& characters = lexer.characters();
    const auto count = static_cast<std::int64_t>(characters.size());

    for (const MidiToken& token : tokens) {
        std::optional<MidiSyntaxKind> kind;
        if (std::holds_alternative<MidiToken::Number>(token.kind)) {
            kind = MidiSyntaxKind::number;
        } else if (const auto* identifier = std::get_if<MidiToken::Identifier>(&token.kind)) {
            // The sets compare bytes, so the name is composed before the lookup. The span still
            // uses the token's own offset and length, which composing does not affect.
            const std::string name = midiscript::nfc(identifier->text);
            // The first match wins, and variables come last because they are parsed rather than
            // listed: "cc7" is in no set but parses as a variable. A name that fits nowhere leaves
            // `kind` empty.
            if (keywords().count(name)) kind = MidiSyntaxKind::keyword;
            else if (actions().count(name)) kind = MidiSyntaxKind::action;
            else if (constants().count(name)) kind = MidiSyntaxKind::constant;
            else if (MidiVariable::parse(name)) kind = MidiSyntaxKind::variable;
        } else if (const auto* symbol = std::get_if<MidiToken::Symbol>(&token.kind)) {
            // A symbol missing from operators() counts as punctuation, so a new operator must be
            // added there to get the operator colour.
            kind = operators().count(symbol->text) ? MidiSyntaxKind::operatorSymbol : MidiSyntaxKind::punctuation;
        }
        // End tokens and unknown names get no span.
        if (!kind) continue;
        // The upper bound is `count`, not `count - 1`, because utf16Offset(count) gives the whole
        // length, the right end for a token that closes the text.
        const std::int64_t start = std::clamp<std::int64_t>(token.offset, 0, count);
        const std::int64_t end = std::clamp<std::int64_t>(token.offset + token.length, 0, count);
        // If character 0 takes two UTF-16 units and the others one each, a token at offset 2 with
        // length 5 gets location 3 and length 8 - 3 = 5.
        const std::int64_t location = characters.utf16Offset(static_cast<std::size_t>(start));
        const std::int64_t length = static_cast<std::int64_t>(characters.utf16Offset(static_cast<std::size_t>(end))) -
                                    location;
        if (length <= 0) continue;
        out.push_back({{location, length}, *kind});
    }
    return out;
}

}  // namespace qarn
