/*
 * Reads a bar range from text in one pass, collecting up to two integers between the dashes and
 * turning them into a start and a length.
 */
#include "edit/BarSpan.h"

#include "edit/LooseJson.h"
#include "platform/Unicode.h"

namespace qarn {

std::optional<BarSpan> parseBarSpan(std::string_view text) {
    int64_t bounds[2] = {0, 0};
    size_t count = 0;
    size_t pieceStart = 0;
    // The index runs one past the last character so that the final piece, which no dash closes, is
    // read too.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '-') continue;
        const std::string_view piece = text.substr(pieceStart, i - pieceStart);
        pieceStart = i + 1;
        if (piece.empty()) continue;
        const std::string trimmed = unicode::trimmedBlanks(piece);
        if (trimmed.empty()) continue;
        auto value = loose_json::parseInteger(trimmed);
        if (!value) continue;
        // A third integer rejects the whole text, so "1-2-3" gives nothing, while "4-x-8" still
        // gives start 4, length 4.
        if (count == 2) return std::nullopt;
        bounds[count++] = *value;
    }
    if (count != 2 || bounds[0] < 0 || bounds[0] >= bounds[1]) return std::nullopt;
    return BarSpan{bounds[0], bounds[1] - bounds[0]};
}

}  // namespace qarn
