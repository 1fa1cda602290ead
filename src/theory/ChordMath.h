#pragma once
// Arithmetic the chord tools share: bar and beat lengths of a time signature (480 ticks per
// quarter) and guarded rounding to whole numbers.
#include <cmath>
#include <cstdint>
#include <vector>

#include "model/document/TimeSignatureSlot.h"
#include "platform/Numeric.h"

namespace qarn::ChordMath {

// Nearest whole number, halves away from zero. Values beyond 64 bits lie outside what the chord
// tools support and count as 0 rather than overflow.
inline int64_t roundedWhole(double value) { return int64FromWhole(std::round(value)).value_or(0); }
// Toward zero, guarded the same way.
inline int64_t truncatedWhole(double value) { return int64FromWhole(std::trunc(value)).value_or(0); }

// beatsPerBar x 480 x 4 / beatUnit, in that order; beatsPerBar x 480 when the unit is 0 or less.
inline double barLength(int64_t beatsPerBar, int64_t beatUnit) {
    const double beats = static_cast<double>(beatsPerBar);
    return beatUnit > 0 ? beats * 480 * 4 / static_cast<double>(beatUnit) : beats * 480;
}

// The bar divided by its beats, or the whole bar when it has one beat or fewer.
inline double beatLength(int64_t beatsPerBar, int64_t beatUnit) {
    return barLength(beatsPerBar, beatUnit) / (beatsPerBar > 1 ? static_cast<double>(beatsPerBar) : 1.0);
}

struct Metre {
    int64_t beatsPerBar = 4;
    int64_t beatUnit = 4;

    double barLength() const { return ChordMath::barLength(beatsPerBar, beatUnit); }
    double beatLength() const { return ChordMath::beatLength(beatsPerBar, beatUnit); }
};

// The last change at or before the tick in a sorted list; unlike the document's own walk, a
// stretch before the first change counts as 4/4 here.
inline Metre metreAt(double tick, const std::vector<TimeSignatureSlot>& effective) {
    for (auto it = effective.rbegin(); it != effective.rend(); ++it)
        if (it->tick <= tick) return Metre{it->beatsPerBar, it->beatUnit};
    return Metre{};
}

}  // namespace qarn::ChordMath
