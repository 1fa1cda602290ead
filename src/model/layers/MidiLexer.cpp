#include "model/layers/MidiLexer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "platform/Unicode.h"

namespace qarn {

namespace {

// The character classes of ASCII, read once from the Unicode properties themselves: script text
// is mostly ASCII, and each property costs a lookup in the character database.
enum : std::uint8_t { letterClass = 1, numericClass = 2, whiteSpaceClass = 4 };

const std::array<std::uint8_t, 128>& asciiClasses() {
    static const std::array<std::uint8_t, 128> classes = [] {
        std::array<std::uint8_t, 128> all{};
        for (char32_t c = 0; c < all.size(); ++c)
            all[c] = static_cast<std::uint8_t>((unicode::isLetter(c) ? letterClass : 0) |
                                               (unicode::isNumeric(c) ? numericClass : 0) |
                                               (unicode::isWhiteSpace(c) ? whiteSpaceClass : 0));
        return all;
    }();
    return classes;
}

bool isLetter(char32_t c) { return c < 128 ? (asciiClasses()[c] & letterClass) != 0 : unicode::isLetter(c); }
bool isNumeric(char32_t c) { return c < 128 ? (asciiClasses()[c] & numericClass) != 0 : unicode::isNumeric(c); }
bool isWhiteSpace(char32_t c) {
    return c < 128 ? (asciiClasses()[c] & whiteSpaceClass) != 0 : unicode::isWhiteSpace(c);
}

}  // namespace

MidiLexer::MidiLexer(std::string_view text) : text_(text) {}

const std::unordered_set<std::string>& MidiLexer::twoCharacterSymbols() {
    static const std::unordered_set<std::string> symbols{"==", "!=", "<=", ">=", "&&", "||",
                                                         "+=", "-=", "*=", "/=", "%="};
    return symbols;
}

const std::unordered_set<std::string>& MidiLexer::oneCharacterSymbols() {
    static const std::unordered_set<std::string> symbols{"+", "-", "*", "/", "%", "<", ">", "!",
                                                         "?", ":", "(", ")", ";", "=", "{", "}"};
    return symbols;
}

MidiOutcome<std::vector<MidiToken>> MidiLexer::tokenize() {
    std::vector<MidiToken> tokens;
    if (auto error = run<false>(tokens)) return *error;
    return tokens;
}

std::vector<MidiToken> MidiLexer::tokenizeLenient() {
    std::vector<MidiToken> tokens;
    run<true>(tokens);
    return tokens;
}

template <bool Lenient> std::optional<MidiExpressionError> MidiLexer::run(std::vector<MidiToken>& tokens) {
    for (;;) {
        skipWhitespace();
        if (atEnd()) {
            tokens.push_back({MidiToken::End{}, line_, column_, static_cast<std::int64_t>(text_.size()), 0});
            return std::nullopt;
        }
        const std::size_t start = index_;
        const std::int64_t line = line_;
        const std::int64_t column = column_;
        auto append = [&](MidiToken::Kind kind) {
            tokens.push_back({std::move(kind), line, column, static_cast<std::int64_t>(start),
                              static_cast<std::int64_t>(index_ - start)});
        };
        const char32_t first = text_[index_].first;
        if (isNumeric(first)) {
            if (auto value = scanNumber()) {
                append(MidiToken::Number{*value});
            } else if (!Lenient) {
                return MidiExpressionError{MidiExpressionError::Kind::unexpectedCharacter, text_.text(start, start + 1),
                                           line, column};
            }
            // The lenient pass leaves a number it cannot read without a token and goes on after it.
        } else if (isLetter(first) || text_.is(index_, '_')) {
            append(MidiToken::Identifier{scanIdentifier()});
        } else if (auto symbol = scanSymbol()) {
            append(MidiToken::Symbol{std::move(*symbol)});
        } else if (Lenient) {
            advance();
        } else {
            return MidiExpressionError{MidiExpressionError::Kind::unexpectedCharacter, text_.text(start, start + 1),
                                       line, column};
        }
    }
}

void MidiLexer::skipWhitespace() {
    while (!atEnd() && isWhiteSpace(text_[index_].first)) advance();
}

std::optional<double> MidiLexer::scanNumber() {
    const std::size_t start = index_;
    while (!atEnd() && isNumeric(text_[index_].first)) advance();
    if (index_ + 1 < text_.size() && text_.is(index_, '.') && isNumeric(text_[index_ + 1].first)) {
        advance();
        while (!atEnd() && isNumeric(text_[index_].first)) advance();
    }
    // Only ASCII digits with at most one point read as a number; other numerals fail.
    if (!text_.isAscii(start, index_)) return std::nullopt;
    const std::string digits = text_.text(start, index_);
    double value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (result.ptr != digits.data() + digits.size()) return std::nullopt;
    if (result.ec == std::errc::result_out_of_range) {
        // Rounded to nearest, a text beyond the largest double is infinity and one below the
        // smallest is zero.
        const bool wholePartIsZero = digits.find_first_not_of('0') == std::string::npos ||
                                     digits.find_first_not_of('0') == digits.find('.');
        return wholePartIsZero ? 0.0 : HUGE_VAL;
    }
    if (result.ec != std::errc()) return std::nullopt;
    return value;
}

std::string MidiLexer::scanIdentifier() {
    const std::size_t start = index_;
    while (!atEnd()) {
        const char32_t c = text_[index_].first;
        if (!isLetter(c) && !isNumeric(c) && !text_.is(index_, '_')) break;
        advance();
    }
    return text_.text(start, index_);
}

std::optional<std::string> MidiLexer::scanSymbol() {
    // Symbols are compared by canonical equivalence: a character that is canonically one of the
    // table's ASCII symbols counts as that symbol.
    auto lookUp = [&](std::size_t count, const std::unordered_set<std::string>& table) -> std::optional<std::string> {
        std::string candidate = text_.text(index_, index_ + count);
        if (!text_.isAscii(index_, index_ + count)) {
            candidate = midiscript::nfc(candidate);
        } else if (count == 2 && candidate[1] != '=' && candidate[1] != '&' && candidate[1] != '|') {
            return std::nullopt;  // every pair ends so; most candidates stop here without hashing
        }
        if (table.count(candidate)) return candidate;
        return std::nullopt;
    };
    if (index_ + 1 < text_.size()) {
        if (auto pair = lookUp(2, twoCharacterSymbols())) {
            advance();
            advance();
            return pair;
        }
    }
    if (auto single = lookUp(1, oneCharacterSymbols())) {
        advance();
        return single;
    }
    return std::nullopt;
}

void MidiLexer::advance() {
    // Only a lone line feed starts a line; a carriage return-line feed pair is one character that
    // moves the column like any other.
    if (text_.is(index_, '\n')) {
        ++line_;
        column_ = 1;
    } else {
        ++column_;
    }
    ++index_;
}

}  // namespace qarn
