#pragma once
#include <cstddef>

namespace qarn::testing {

// Records the largest single allocation through operator new on this thread while it lives, so a
// test can show that no size read from untrusted data reaches an allocation unchecked, and how
// many allocations there were, so a test can show that a loop allocates nothing per step.
class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t largest() const;
    std::size_t count() const;
};

}  // namespace qarn::testing
