#pragma once
// One point of controller data: an absolute tick (480 per quarter note) and a value 0 to 127.
// Curves, patterns and waveforms produce lists of them in ascending tick order; callers write
// them to a track as controller events.
#include <cstddef>
#include <cstdint>

namespace qarn {

struct ControllerPoint {
    uint32_t tick = 0;
    uint8_t value = 0;
    bool operator==(const ControllerPoint&) const = default;
};

// The most points one curve, pattern or waveform may produce. Arguments come from the assistant
// and outside agents; a request for more is refused (an empty list) rather than allocated.
inline constexpr size_t maxControllerPoints = size_t{1} << 20;

}  // namespace qarn
