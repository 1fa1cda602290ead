/*
 * Turns a script error into one readable line and decides when two errors are equal. The
 * description joins the position, the kind's name and, for kinds that carry a text, that text
 * after quoting. The quoting makes unprintable characters visible in two passes over the bytes,
 * since some control characters take two.
 */
#include "model/layers/MidiExpressionError.h"

#include <cstdio>

#include "model/layers/MidiScriptText.h"

namespace qarn {

const char* toString(MidiExpressionError::Kind kind) {
    switch (kind) {
        case MidiExpressionError::Kind::unexpectedCharacter: return "unexpectedCharacter";
        case MidiExpressionError::Kind::unknownVariable: return "unknownVariable";
        case MidiExpressionError::Kind::variableNotInDomain: return "variableNotInDomain";
        case MidiExpressionError::Kind::readOnlyVariable: return "readOnlyVariable";
        case MidiExpressionError::Kind::expectedToken: return "expectedToken";
        case MidiExpressionError::Kind::unexpectedToken: return "unexpectedToken";
        case MidiExpressionError::Kind::trailingInput: return "trailingInput";
        case MidiExpressionError::Kind::emptyScript: return "emptyScript";
        case MidiExpressionError::Kind::expectedExpression: return "expectedExpression";
        case MidiExpressionError::Kind::nestingTooDeep: return "nestingTooDeep";
    }
    // Reached only by a value outside the enumeration, as each listed kind returns above.
    return "";
}

namespace {

// Quotes a text: double quotes and backslashes escaped, control characters as escapes.
std::string escapedText(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%X}", c);
                    out += buffer;
                } else {
                    out += ch;
                }
        }
    }
    // The C1 controls U+0080...U+009F arrive as two bytes (C2 80...C2 9F).
    std::string result;
    result.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c == 0xC2 && i + 1 < out.size()) {
            const auto next = static_cast<unsigned char>(out[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, "\\u{%X}", next);
                result += buffer;
                ++i;
                continue;
            }
        }
        result += out[i];
    }
    return result + "\"";
}

}  // namespace

std::string MidiExpressionError::description() const {
    std::string out = "line " + std::to_string(line) + " column " + std::to_string(column) + ": " + toString(kind);
    if (carriesText(kind)) out += "(" + escapedText(text) + ")";
    return out;
}

bool operator==(const MidiExpressionError& a, const MidiExpressionError& b) {
    return a.kind == b.kind && a.line == b.line && a.column == b.column && midiscript::canonicallyEqual(a.text, b.text);
}

}  // namespace qarn
