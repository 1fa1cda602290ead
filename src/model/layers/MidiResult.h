#pragma once
// What a filter script decides for one event.
#include <cstdint>
#include <optional>

namespace qarn {

struct MidiResult {
    bool pass = false;
    std::optional<std::uint8_t> pitch;      // 0...127, when the script chose one
    std::optional<std::uint8_t> velocity;   // 1...127, when the script chose one
    std::optional<std::int64_t> transpose;  // -48...48, when the script chose one

    friend bool operator==(const MidiResult&, const MidiResult&) = default;
};

}  // namespace qarn
