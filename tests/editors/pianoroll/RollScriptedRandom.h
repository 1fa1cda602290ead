#pragma once
// A random source for the piano-roll tests that hands out scripted values and records the bounds
// it was asked for.
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "editors/pianoroll/RollRandomSource.h"

namespace qarn::testing {

struct ScriptedRandom {
    std::deque<int64_t> integers;
    std::deque<double> units;
    std::vector<std::pair<int64_t, int64_t>> bounds;

    // A source reading from this script; the script must outlive it.
    RollRandomSource source() {
        return RollRandomSource{
            [this](int64_t lower, int64_t upper) {
                bounds.emplace_back(lower, upper);
                const int64_t next = integers.front();
                integers.pop_front();
                return next;
            },
            [this] {
                const double next = units.front();
                units.pop_front();
                return next;
            },
        };
    }
};

}  // namespace qarn::testing
