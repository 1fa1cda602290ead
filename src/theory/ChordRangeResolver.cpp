/*
 * Turns a 1-based stretch of bars or beats into ticks, bar positions and a count of beat cells.
 * The resolve function normalises the time signatures once and passes that list to both helpers,
 * which rely on it. Bar numbers convert straight to ticks, while beat numbers are walked bar by
 * bar because the beats in a bar can change along the song. No state is kept between calls.
 */
#include "theory/ChordRangeResolver.h"

#include "model/document/AppConstants.h"
#include "theory/ChordMath.h"

namespace qarn {

std::string toString(ChordRangeUnit unit) { return unit == ChordRangeUnit::bars ? "bars" : "beats"; }

std::optional<ChordRangeUnit> chordRangeUnitFromString(std::string_view text) {
    if (text == "bars") return ChordRangeUnit::bars;
    if (text == "beats") return ChordRangeUnit::beats;
    return std::nullopt;
}

namespace ChordRangeResolver {

namespace {

constexpr double rangeTPQ = AppConstants::defaultTPQ;

using ChordMath::Metre;
using ChordMath::metreAt;

}  // namespace

std::optional<ChordGenerationRange> resolve(int64_t start, int64_t end, ChordRangeUnit unit,
                                            const std::vector<TimeSignatureSlot>& timeSignatures) {
    if (start < 1 || end > maxIndex || start >= end) return std::nullopt;
    const auto effective = AppConstants::effectiveTimeSignatures(timeSignatures);
    ChordGenerationRange range;
    if (unit == ChordRangeUnit::bars) {
        // Only the start drops by one: bars 3 to 4 become positions 2 to 4, so the last bar is
        // covered in full.
        range.startBar = static_cast<double>(start - 1);
        range.endBar = static_cast<double>(end);
        range.startTick = AppConstants::barToTickOnEffective(range.startBar, effective, rangeTPQ);
        range.endTick = AppConstants::barToTickOnEffective(range.endBar, effective, rangeTPQ);
    } else {
        range.startTick = tickForGlobalBeat(start - 1, effective);
        range.endTick = tickForGlobalBeat(end, effective);
        range.startBar = AppConstants::tickToBar(range.startTick, effective, rangeTPQ);
        range.endBar = AppConstants::tickToBar(range.endTick, effective, rangeTPQ);
    }
    if (!(range.startTick < range.endTick)) return std::nullopt;
    range.cells = beatCellCount(range.startTick, range.endTick, effective);
    if (range.cells < 1) return std::nullopt;
    return range;
}

double tickForGlobalBeat(int64_t beat, const std::vector<TimeSignatureSlot>& timeSignatures) {
    if (beat < 1) return 0;
    double sum = 0;
    int64_t remaining = beat;
    for (int64_t bar = 0;; ++bar) {
        const double barStart = AppConstants::barToTickOnEffective(static_cast<double>(bar), timeSignatures, rangeTPQ);
        const Metre metre = metreAt(barStart, timeSignatures);
        const int64_t beats = metre.beatsPerBar > 1 ? metre.beatsPerBar : 1;
        const double length = metre.barLength();
        // Global beat 5 in 4/4 uses up four beats in bar 0, then the remaining 1 gives one bar
        // plus a quarter of the next. A beat on a bar line leaves nothing over and returns through
        // the check below.
        if (remaining < beats) return sum + length * static_cast<double>(remaining) / static_cast<double>(beats);
        sum += length;
        remaining -= beats;
        if (bar >= 100000 || remaining <= 0) return sum;
    }
}

int64_t beatCellCount(double from, double to, const std::vector<TimeSignatureSlot>& timeSignatures) {
    // The small margin keeps a rounding leftover at the end from counting as another cell.
    const double limit = to - 0.000001;
    if (!(from < limit)) return 0;
    double tick = from;
    int64_t count = 0;
    while (tick < limit && count < 1000000) {
        // Steps through bars and back in the same way as chordSlots, so cells here match the beat
        // boundaries there.
        const double bar = AppConstants::tickToBar(tick, timeSignatures, rangeTPQ);
        tick += metreAt(AppConstants::barToTickOnEffective(bar, timeSignatures, rangeTPQ), timeSignatures).beatLength();
        ++count;
    }
    return count;
}

}  // namespace ChordRangeResolver

}  // namespace qarn
