#pragma once
#include <cstdint>

namespace qarn::zfx::core {

// Flushes denormal results and inputs to zero on the calling thread while it lives, and restores
// the thread's previous floating-point mode after. Filter tails decaying into denormals would
// otherwise cost a hundred times the normal arithmetic.
class DenormalScope {
public:
    DenormalScope();
    ~DenormalScope();
    DenormalScope(const DenormalScope&) = delete;
    DenormalScope& operator=(const DenormalScope&) = delete;

private:
    uint64_t saved_ = 0;
};

}  // namespace qarn::zfx::core
