#pragma once
// Tool calls that a model writes into its reply as text, and three small text utilities of the
// assistant: the markup stripper for display, the local token estimate and the chord-name splitter.
// Model output is outside input: nothing here throws, and every failure shows as a missing edit
// record or as text left in place. Pure functions, callable from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"
#include "theory/ChordNameParser.h"

namespace qarn {

struct AIEditParser {
    struct ParseResult {
        // Edit records: flat objects whose "action" names the tool and whose other members are
        // its arguments. Absent rather than empty, except from parseEditBlock, which gives an
        // empty list for an empty array.
        std::optional<std::vector<Json>> edits;
        // The text with the markup taken out.
        std::string displayContent;
    };

    // Reads the three forms in turn, each on the text the previous one left: the edit block
    // ("<!--EDIT-->" JSON array "<!--ENDEDIT-->"), then "<invoke ...>...</invoke>" blocks, then
    // "<tool_call>...</tool_call>" blocks. The display text never holds a code fence mark.
    static ParseResult parseCommands(std::string_view reply);
    static ParseResult parseEditBlock(std::string_view text);
    static ParseResult parseInvokeBlocks(std::string_view text);
    static ParseResult parseToolCallBlocks(std::string_view text);

    // The reply for display: blocks of the three forms removed whether or not they would parse,
    // an unclosed block cut off with everything after it. Fence marks go only with an edit block.
    static std::string stripInstructionTags(std::string_view text);

    // N + floor(3A / 10) over the whole text, N the scalars of U+0080 and above and A the ASCII
    // ones: a Chinese character is a token, ten ASCII characters are three.
    static uint64_t estimateTokens(std::string_view text);

    using ChordName = qarn::ChordName;
    static ChordName parseChordName(std::string_view name) { return qarn::parseChordName(name); }

private:
    // One written-out parameter value typed by the tool's declared parameter type.
    static Json decodeInvokeValue(std::string_view raw, std::optional<std::string_view> type);
};

}  // namespace qarn
