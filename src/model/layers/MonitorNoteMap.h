#pragma once
// Remembers, per played key, the pitch a layer sounded, so that the release reaches the same
// pitch even when a script chose it. No lock: one thread at a time uses a map.
#include <array>
#include <cstdint>
#include <optional>

namespace qarn {

class MonitorNoteMap {
public:
    static constexpr std::uint8_t empty = 0xFF;

    MonitorNoteMap() { reset(); }

    // Inputs of 128 or more are ignored.
    void record(std::uint8_t input, std::uint8_t output) noexcept {
        if (input < 128) slots_[input] = output;
    }
    // The recorded pitch, clearing the slot; absent when nothing is recorded.
    std::optional<std::uint8_t> take(std::uint8_t input) noexcept {
        if (input >= 128 || slots_[input] == empty) return std::nullopt;
        const std::uint8_t output = slots_[input];
        slots_[input] = empty;
        return output;
    }
    void reset() noexcept { slots_.fill(empty); }

    const std::array<std::uint8_t, 128>& slots() const { return slots_; }

private:
    std::array<std::uint8_t, 128> slots_;
};

}  // namespace qarn
