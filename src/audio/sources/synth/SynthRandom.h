#pragma once
#include <cstdint>

namespace qarn {

// The noise of the synthesiser: a small fast generator (xoshiro256**), seeded from the system's
// random source unless a seed is given, so that a render with a fixed seed repeats exactly.
class SynthRandom {
public:
    explicit SynthRandom(uint64_t seed);
    // Seeded from getrandom.
    static SynthRandom fromSystem();

    uint64_t next();
    // Uniform over the closed range -1...1.
    float noise();
    // Uniform over the closed range 0...1.
    double unit();

private:
    uint64_t state_[4];
};

}  // namespace qarn
