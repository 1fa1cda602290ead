#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn {

// A span of the song in bars (from 0, fractions allowed) that an export covers.
struct ExportRegion {
    double startBar = 0;
    double endBar = 0;

    bool isValid() const { return startBar < endBar; }
    // Bars to ticks at 480 per quarter, then ticks to seconds over the tempo map; validity is not
    // checked.
    double startSec(const std::vector<TempoSlot>& tempoSlots,
                    const std::vector<TimeSignatureSlot>& timeSignatures) const;
    double endSec(const std::vector<TempoSlot>& tempoSlots, const std::vector<TimeSignatureSlot>& timeSignatures) const;

    // Half-open range of absolute ticks at 480 per quarter.
    struct TickRange {
        std::uint32_t lower = 0;
        std::uint32_t upper = 0;
        bool operator==(const TickRange&) const = default;
    };
    // Each end in whole ticks (negative raised to 0, fractions cut off); nothing for an invalid
    // region or one whose end lies at 2^32 ticks or beyond, where tick positions end.
    std::optional<TickRange> tickRange(const std::vector<TimeSignatureSlot>& timeSignatures) const;

    bool operator==(const ExportRegion&) const = default;
};

}  // namespace qarn
