#pragma once
// The random draws of the piano-roll edits, replaceable so that tests can script them.
#include <cstdint>
#include <functional>

namespace qarn {

struct RollRandomSource {
    // Uniform in lower...upper, both included.
    std::function<int64_t(int64_t lower, int64_t upper)> integer;
    // Uniform in 0...1, both ends included.
    std::function<double()> unit;

    // The system's random source.
    static RollRandomSource system();
};

}  // namespace qarn
