#pragma once
// Colours a filter script while it is typed: any text, valid or not, becomes spans in token
// order. Ranges are in UTF-16 code units, the unit of the shell's text views. Never fails.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qarn {

enum class MidiSyntaxKind : std::uint8_t { keyword, action, constant, variable, number, operatorSymbol, punctuation };
const char* toString(MidiSyntaxKind kind);

struct MidiSyntaxSpan {
    struct Range {
        std::int64_t location = 0;
        std::int64_t length = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };

    Range range;
    MidiSyntaxKind kind = MidiSyntaxKind::keyword;

    friend bool operator==(const MidiSyntaxSpan&, const MidiSyntaxSpan&) = default;
};

class MidiSyntaxHighlighter {
public:
    static std::vector<MidiSyntaxSpan> spans(std::string_view text);

    static const std::unordered_set<std::string>& keywords();
    static const std::unordered_set<std::string>& actions();
    static const std::unordered_set<std::string>& constants();
    static const std::unordered_set<std::string>& operators();
};

}  // namespace qarn
