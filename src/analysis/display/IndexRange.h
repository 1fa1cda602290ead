#pragma once
#include <cstdint>

namespace qarn {

// A half-open range of sample or column indices [lower, upper).
struct IndexRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;

    bool isEmpty() const { return upper <= lower; }
    std::int64_t count() const { return isEmpty() ? 0 : upper - lower; }
    bool operator==(const IndexRange&) const = default;
};

}  // namespace qarn
