#pragma once
#include <cstdint>
#include <string>

namespace qarn {

// Pan positions run from -100 (full left) through 0 to 100 (full right).
struct PanScale {
    static constexpr float maxPos = 100;
    static constexpr float unity = 0;

    // -100...100; NaN gives -100.
    static float clamped(float pan);
    // 0...1 with 0.5 at the centre.
    static float pan01(float pan);
    static float fraction(float pan) { return pan01(pan); }
    // The inverse of pan01, clamped (NaN gives -100).
    static float posFromFraction(float fraction);
    // MIDI controller 10 value: -100 -> 0, 0 -> 64, 100 -> 127.
    static std::uint8_t midi(float pan);
    // From a controller value (clamped to 0...127); within 1 of the centre is exactly 0.
    static float posFromMIDI(std::int64_t value);
    // "C", "L1"..."L100", "R1"..."R100".
    static std::string display(float pan);
};

}  // namespace qarn
