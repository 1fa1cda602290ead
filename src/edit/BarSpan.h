#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qarn {

// A bar range "a-b": bars count from 0 and b is the first bar after the range, so "4-8" is
// start 4, length 4.
struct BarSpan {
    int64_t start = 0;
    int64_t length = 0;
    bool operator==(const BarSpan&) const = default;
};

// The text is split at every "-" (empty pieces dropped), each piece trimmed of spaces and tabs
// (not line breaks) and read as a decimal integer with an optional "+"; pieces that do not read
// are dropped. Exactly two integers 0 <= a < b give (a, b - a); anything else gives nothing.
std::optional<BarSpan> parseBarSpan(std::string_view text);

}  // namespace qarn
