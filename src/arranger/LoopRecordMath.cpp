/*
 * Finds the first free position at or after a wanted tick by jumping over occupied spans, which
 * may come in any order and may overlap.
 */
#include "arranger/LoopRecordMath.h"

namespace qarn {

double LoopRecordMath::nextFreeStart(double desiredTick, const std::vector<std::pair<double, double>>& occupied) {
    double position = desiredTick > 0 ? desiredTick : 0;
    bool moved = true;
    // Passes repeat because a jump can land in a span already checked: from 100 with [480, 960)
    // then [0, 480), the first pass stops at 480 and the second at 960.
    while (moved) {
        moved = false;
        for (const auto& [start, end] : occupied) {
            if (start <= position && position < end) {
                position = end;
                moved = true;
            }
        }
    }
    return position;
}

}  // namespace qarn
