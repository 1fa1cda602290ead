#pragma once
// One token of a filter script. Positions count user-perceived characters.
#include <cstdint>
#include <string>
#include <variant>

namespace qarn {

struct MidiToken {
    struct Number {
        double value = 0;
        friend bool operator==(const Number& a, const Number& b) { return a.value == b.value; }
    };
    struct Identifier {
        std::string text;
        friend bool operator==(const Identifier& a, const Identifier& b);  // canonical equivalence
    };
    struct Symbol {
        std::string text;
        friend bool operator==(const Symbol& a, const Symbol& b);  // canonical equivalence
    };
    struct End {
        friend bool operator==(const End&, const End&) { return true; }
    };
    using Kind = std::variant<Number, Identifier, Symbol, End>;

    Kind kind = End{};
    std::int64_t line = 1;    // from 1
    std::int64_t column = 1;  // from 1
    std::int64_t offset = 0;  // index of the first character, from 0
    std::int64_t length = 0;  // characters covered

    bool isEnd() const { return std::holds_alternative<End>(kind); }
    bool isSymbol(const char* text) const;
    bool isIdentifier(const char* text) const;

    // "number 12.0", "identifier \"pitch\"", "symbol \"+\"" or "end", with "@line:column+offset/length".
    std::string description() const;

    friend bool operator==(const MidiToken& a, const MidiToken& b) {
        return a.kind == b.kind && a.line == b.line && a.column == b.column && a.offset == b.offset &&
               a.length == b.length;
    }
};

}  // namespace qarn
