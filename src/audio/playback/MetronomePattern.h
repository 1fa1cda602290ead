#pragma once
#include <cstdint>

#include "model/document/TimeSignatureSlot.h"

namespace qarn {

// One bar of clicks: how many, of which note value, and which take the accent sound.
struct MetronomePattern {
    std::int64_t beatsPerBar = 4;
    std::int64_t beatUnit = 4;  // 4 = quarter, 8 = eighth
    // Bit n set: beat n of the bar (from 0) is accented; beats 32 and later never are.
    std::uint32_t accentMask = 1;

    MetronomePattern() = default;
    // A number that is 0 or negative gives 4/4; only the first beat is accented.
    MetronomePattern(std::int64_t beatsPerBar, std::int64_t beatUnit) {
        if (beatsPerBar > 0 && beatUnit > 0) {
            this->beatsPerBar = beatsPerBar;
            this->beatUnit = beatUnit;
        }
    }
    explicit MetronomePattern(const TimeSignatureSlot& slot) : MetronomePattern(slot.beatsPerBar, slot.beatUnit) {}

    double beatTicks(double tpq) const { return tpq * 4.0 / static_cast<double>(beatUnit >= 2 ? beatUnit : 1); }
    double barTicks(double tpq) const {
        return beatTicks(tpq) * static_cast<double>(beatsPerBar >= 2 ? beatsPerBar : 1);
    }
    bool isAccent(std::int64_t beat) const { return beat >= 0 && beat < 32 && ((accentMask >> beat) & 1u) != 0; }

    bool operator==(const MetronomePattern&) const = default;
};

}  // namespace qarn
