#pragma once
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "sfz/Region.h"

namespace qarn::sfz {

// Reads an expanded instrument text (see Preprocessor) into regions: headers with their
// inheritance, opcodes with every number clamped to its range, unknown opcodes and headers
// counted. Linear in the text; never throws except for memory exhaustion.
class Parser {
public:
    static constexpr std::size_t maxRegions = 100000;
    // All regions' sample names together; each region holds its own copy of an inherited name,
    // so a long name in a group shared by many regions must not multiply without bound.
    static constexpr std::size_t maxSampleNameBytes = 16u << 20;
    static constexpr std::size_t reportedNames = 8;
    // All regions' controller and velocity-curve entries together, for the same reason.
    static constexpr std::size_t maxListEntries = 1u << 21;
    static constexpr int maxPolyphony = 8192;

    static ParsedInstrument parse(std::string_view expandedText);

    // A header as `parse` reads it: "<" up to the first ">" when no line end comes before it (a
    // "<" without one starts nothing), the name trimmed. Names are matched as written.
    struct Header {
        std::size_t begin = 0;  // the "<"
        std::size_t end = 0;    // past the ">"
        std::string_view name;
    };
    // Every header of an expanded text, in order.
    static std::vector<Header> headers(std::string_view expandedText);

    // A key opcode's value: a number, or a note name ("c4" is 60, "f#3", "eb-1"), with the
    // <control> offsets added. Nothing for text that is neither.
    static std::optional<int> keyNumber(std::string_view value);
};

}  // namespace qarn::sfz
