#pragma once
#include <cstdint>

namespace qarn {

// Single-precision dot product in eight partial sums, so that the compiler can keep them in
// vector registers (the order of accumulation is free).
inline float floatDot(const float* a, const float* b, int64_t count) {
    float partial[8] = {};
    int64_t j = 0;
    for (; j + 8 <= count; j += 8)
        for (int k = 0; k < 8; ++k) partial[k] += a[j + k] * b[j + k];
    float sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                ((partial[4] + partial[5]) + (partial[6] + partial[7]));
    for (; j < count; ++j) sum += a[j] * b[j];
    return sum;
}

}  // namespace qarn
