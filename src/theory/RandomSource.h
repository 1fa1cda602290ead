#pragma once
// Uniform random draws behind an interface, so that tests can script them. The system source
// draws from the kernel (SecureRandom) with no seed.
#include <cstdint>

namespace qarn {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Uniform over 0 to bound - 1 without modulo bias; 0 when bound is 0.
    virtual uint64_t below(uint64_t bound) = 0;
    // Uniform in [0, 1) with 53 random bits.
    virtual double unitDouble() = 0;

    // Stateless and safe from any thread.
    static RandomSource& system();
};

}  // namespace qarn
