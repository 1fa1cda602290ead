#include "audio/playback/ControlMarkScheduler.h"

#include <cmath>
#include <limits>

namespace qarn {

std::uint64_t ControlMarkScheduler::strideFor(double sampleRate) {
    const double samples = std::round(sampleRate * 0.02);
    // 2^63 bounds any rate that makes sense by far, and keeps the conversion defined.
    if (!(samples >= 1 && samples < 9223372036854775808.0)) return 1;
    return static_cast<std::uint64_t>(samples);
}

std::vector<std::uint64_t> ControlMarkScheduler::marks(std::uint64_t throughBlockEnd) {
    std::vector<std::uint64_t> found;
    const std::uint64_t step = stride > 0 ? stride : 1;
    while (next < throughBlockEnd) {
        found.push_back(next);
        if (next > std::numeric_limits<std::uint64_t>::max() - step) {
            // No later mark is representable; park past every end.
            next = std::numeric_limits<std::uint64_t>::max();
            break;
        }
        next += step;
    }
    return found;
}

}  // namespace qarn
