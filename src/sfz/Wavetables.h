#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "sfz/Region.h"

namespace qarn::sfz {

// Band-limited single-cycle tables of the generators, one per octave of harmonic content: level L
// holds the harmonics 1 ... 2^L, so a voice reading at a phase step that puts harmonic 2^L below
// the Nyquist frequency picks level L and does not alias. Built once per process, at first load.
class Wavetables {
public:
    static constexpr int sizeBits = 11;
    static constexpr std::uint32_t size = 1u << sizeBits;  // plus one guard point per table
    static constexpr int levels = 11;                      // up to 1024 harmonics

    static const Wavetables& shared();

    // The table of `generator` (sine, saw, triangle or square) at `level`: size + 1 floats.
    const float* table(Generator generator, int level) const;

    // The level for a phase step (cycles per frame in 32-bit fixed point).
    static int levelFor(std::uint32_t phaseStep) {
        // Harmonic 2^L lies below Nyquist while 2^L * step < 2^31.
        int level = levels - 1;
        while (level > 0 && (std::uint64_t{phaseStep} << level) >= (std::uint64_t{1} << 31)) --level;
        return level;
    }

private:
    Wavetables();
    std::vector<float> sine_;
    std::array<std::vector<float>, 3> shapes_;  // saw, triangle, square: levels back to back
};

}  // namespace qarn::sfz
