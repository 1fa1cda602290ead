/*
 * Converts between block-local ticks and the absolute grid, and derives spans and position texts
 * from the same block start. Snapping adds the block's absolute start, works on the grid there and
 * subtracts it again, so a block that starts off the grid still snaps to the song's lines. Results
 * are clamped at 0.
 */
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "editors/pianoroll/RollDocumentModel.h"
#include "editors/pianoroll/RollTicks.h"
#include "editors/pianoroll/SnapMath.h"

namespace qarn {

using rollticks::toTick;

uint32_t RollDocumentModel::snappedTick(uint32_t tick) const {
    if (!snapEnabled) return tick;
    const double base = absoluteBlockStartTick_;
    return toTick(std::max(SnapMath::snappedRound(base + tick, double(snapTicks)) - base, 0.0));
}

uint32_t RollDocumentModel::creationSnappedTick(uint32_t tick) const {
    if (!snapEnabled) return tick;
    const double base = absoluteBlockStartTick_;
    // Flooring can land on a grid line before the block's start, which the clamp turns into 0.
    return toTick(std::max(SnapMath::snappedFloor(base + tick, double(snapTicks)) - base, 0.0));
}

int64_t RollDocumentModel::crossingSnapWorldTick(double tick, double& current) const {
    if (!snapEnabled) {
        // The carried position follows the pointer, so snapping starts from there when it is
        // turned on again.
        current = tick;
        return rollticks::toSigned(std::max(tick, 0.0));
    }
    const double base = absoluteBlockStartTick_;
    const double t = tick + base;
    double c = current + base;
    // A step of 0 would divide by zero below; the tick passes unsnapped and `current` stays as it
    // was.
    if (snapTicks == 0) return rollticks::toSigned(std::max(std::max(t, 0.0) - base, 0.0));
    const double step = snapTicks;
    const double lo = step * std::floor(t / step);
    const double hi = step * std::ceil(t / step);
    // The carried position moves only when the pointer has crossed a line. With base 100 and step
    // 240, tick 300 is 400 absolute, between 240 and 480: a `current` of 300 stays, while one of 0
    // is pulled up to 240, which is 140 in the block.
    if (c < lo) c = lo;
    else if (c > hi) c = hi;
    c = std::max(c, 0.0);
    current = c - base;
    return rollticks::toSigned(std::max(c - base, 0.0));
}

int64_t RollDocumentModel::quantPhaseTicks(uint32_t snap) const {
    const double step = std::max<uint32_t>(snap, 1);
    // fmod keeps the sign of the difference, so the phase can be negative. A difference of 1000
    // with a snap of 240 gives 40.
    return rollticks::toSigned(std::fmod(absoluteBlockStartTick_ - blockStartDocTicks(), step));
}

uint32_t RollDocumentModel::docSpanTicks() const {
    const uint64_t span = uint64_t{blockStartDocTicks()} + blockTicks + uint64_t{ticksPerBar()} * marginBars;
    return static_cast<uint32_t>(std::min<uint64_t>(span, rollticks::maxTick));
}

uint32_t RollDocumentModel::gridSpanTicks() const {
    // Starting from the block length means notes can only lengthen the grid, as when one rings
    // past the block's end.
    uint32_t reach = blockTicks;
    for (const auto& n : notes_) reach = std::max(reach, rollticks::saturatingEnd(n.startTick, n.durationTicks));
    const uint64_t span = uint64_t{blockStartDocTicks()} + reach + uint64_t{ticksPerBar()} * marginBars;
    return static_cast<uint32_t>(std::min<uint64_t>(span, rollticks::maxTick));
}

std::string RollDocumentModel::formatPosition(uint32_t tick) const {
    double t = absoluteBlockStartTick_ + tick;
    const double barLength = ticksPerBar();
    const double beatLength = beatTicks();
    // Bars and beats count from 1, ticks from 0: with bars of 1920 and beats of 480, position 2500
    // reads 2.2.100. A length of 0 gives number 1 instead of a division by zero.
    const double bar = barLength > 0 ? std::trunc(t / barLength) : 0;
    t -= bar * barLength;
    const double beat = beatLength > 0 ? std::trunc(t / beatLength) : 0;
    t -= beat * beatLength;
    const int64_t barNumber = rollticks::toSigned(bar) + 1;
    const int64_t beatNumber = rollticks::toSigned(beat) + 1;
    const int64_t ticks = rollticks::toSigned(std::trunc(t));
    char text[96];
    std::snprintf(text, sizeof text, "%" PRId64 ".%" PRId64 ".%" PRId64, barNumber, beatNumber, ticks);
    return text;
}

}  // namespace qarn
