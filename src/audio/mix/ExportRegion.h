#pragma once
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

    bool operator==(const ExportRegion&) const = default;
};

}  // namespace qarn
