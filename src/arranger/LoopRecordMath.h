#pragma once
#include <utility>
#include <vector>

namespace qarn {

// Where loop-recorded material may be placed on an audio track.
struct LoopRecordMath {
    // From `desiredTick` (0 when not above 0), skips to the end of every span [start, end) that
    // holds the position until none does. Each span can push at most once, so this ends.
    static double nextFreeStart(double desiredTick, const std::vector<std::pair<double, double>>& occupied);
};

}  // namespace qarn
