/*
 * Expands one 64-bit seed into four state words and steps that state once per draw. noise() and
 * unit() each use up one next(), so an added or removed call shifts every later value of a seeded
 * render.
 */
#include "audio/sources/synth/SynthRandom.h"

#include "platform/SecureRandom.h"

namespace qarn {

namespace synth_random_detail {

uint64_t splitMix(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

constexpr uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace synth_random_detail

SynthRandom::SynthRandom(uint64_t seed) {
    // splitMix advances `seed` by reference and maps different inputs to different outputs, so the
    // four words differ and cannot all be 0, a state the generator would never leave.
    for (uint64_t& word : state_) word = synth_random_detail::splitMix(seed);
}

SynthRandom SynthRandom::fromSystem() { return SynthRandom(SecureRandom::next64()); }

uint64_t SynthRandom::next() {
    using synth_random_detail::rotl;
    const uint64_t result = rotl(state_[1] * 5, 7) * 9;
    // Saved now because state_[1] changes before it is used.
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
}

float SynthRandom::noise() {
    // 24 bits over 2^24 - 1 steps, so that both ends are reached and every value is exact in a float.
    constexpr float steps = 16777215.0f;
    return static_cast<float>(next() >> 40) / steps * 2.0f - 1.0f;
}

double SynthRandom::unit() {
    constexpr double steps = 9007199254740991.0;  // 2^53 - 1
    return static_cast<double>(next() >> 11) / steps;
}

}  // namespace qarn
