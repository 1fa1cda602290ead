#pragma once
// The stretch of a song to fill with chords, named by 1-based bar or beat numbers, as ticks, bars
// and a count of beat cells through the time-signature map. Pure; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/document/TimeSignatureSlot.h"

namespace qarn {

enum class ChordRangeUnit { bars, beats };

std::string toString(ChordRangeUnit unit);
std::optional<ChordRangeUnit> chordRangeUnitFromString(std::string_view text);
inline constexpr std::array<ChordRangeUnit, 2> allChordRangeUnits = {ChordRangeUnit::bars, ChordRangeUnit::beats};

struct ChordGenerationRange {
    double startTick = 0;
    double endTick = 0;
    double startBar = 0;  // 0-based; fractional when counted in beats
    double endBar = 0;
    int64_t cells = 1;

    ChordGenerationRange() = default;
    ChordGenerationRange(double startTick, double endTick, double startBar, double endBar, int64_t cells)
        : startTick(startTick), endTick(endTick), startBar(startBar), endBar(endBar), cells(cells) {}
    bool operator==(const ChordGenerationRange&) const = default;
};

namespace ChordRangeResolver {

inline constexpr int64_t maxIndex = 9999;

// Start and end are 1-based and inclusive; nothing unless 1 <= start < end <= maxIndex and the
// stretch holds at least one beat.
std::optional<ChordGenerationRange> resolve(int64_t start, int64_t end, ChordRangeUnit unit,
                                            const std::vector<TimeSignatureSlot>& timeSignatures);

// The two below expect signatures that effectiveTimeSignatures already returned.
// The first tick of the beat with this 0-based number, beats counted bar after bar.
double tickForGlobalBeat(int64_t beat, const std::vector<TimeSignatureSlot>& timeSignatures);
// Beats from one tick up to another, each measured in the signature where it starts; a partial
// beat counts as one.
int64_t beatCellCount(double from, double to, const std::vector<TimeSignatureSlot>& timeSignatures);

}  // namespace ChordRangeResolver

}  // namespace qarn
