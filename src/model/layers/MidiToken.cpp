/*
 * Compares and prints tokens. Names and symbols are equal when canonically equivalent, so a
 * composed and a decomposed spelling match, and comparing whole tokens uses the same rule through
 * the variant.
 */
#include "model/layers/MidiToken.h"

#include "model/layers/MidiScriptText.h"

namespace qarn {

bool operator==(const MidiToken::Identifier& a, const MidiToken::Identifier& b) {
    return midiscript::canonicallyEqual(a.text, b.text);
}

bool operator==(const MidiToken::Symbol& a, const MidiToken::Symbol& b) {
    return midiscript::canonicallyEqual(a.text, b.text);
}

bool MidiToken::isSymbol(const char* text) const {
    const auto* symbol = std::get_if<Symbol>(&kind);
    // A token of another kind gives a null pointer and so false. The text is compared byte by byte
    // here, unlike in isIdentifier.
    return symbol && symbol->text == text;
}

bool MidiToken::isIdentifier(const char* text) const {
    const auto* identifier = std::get_if<Identifier>(&kind);
    return identifier && midiscript::canonicallyEqual(identifier->text, text);
}

std::string MidiToken::description() const {
    std::string out;
    if (const auto* n = std::get_if<Number>(&kind)) {
        out = "number " + midiscript::numberText(n->value);
    } else if (const auto* i = std::get_if<Identifier>(&kind)) {
        out = "identifier \"" + i->text + "\"";
    } else if (const auto* s = std::get_if<Symbol>(&kind)) {
        out = "symbol \"" + s->text + "\"";
    } else {
        out = "end";
    }
    return out + " @" + std::to_string(line) + ":" + std::to_string(column) + "+" + std::to_string(offset) + "/" +
           std::to_string(length);
}

}  // namespace qarn
