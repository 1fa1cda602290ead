#pragma once
#include <cstddef>

namespace qarn::testing {

// Watches every allocation through operator new (plain, array, aligned and nothrow forms) that the
// constructing thread makes while the probe lives: how many, and the largest single request. A
// test shows with it that a real-time path allocates nothing, or that no size read from untrusted
// data reaches an allocation unchecked. Linking it replaces the program's operator new and delete.
class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t count() const;
    std::size_t largest() const;
};

}  // namespace qarn::testing
