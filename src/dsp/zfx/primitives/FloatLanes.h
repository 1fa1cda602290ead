#pragma once
#include <cstring>

namespace qarn::zfx::dsp {

// Four floats in one vector register (a GCC and clang vector extension), for the elementwise loops
// the compiler would otherwise leave scalar at -O2. Each lane computes exactly what a scalar loop
// would.
typedef float FloatLanes __attribute__((vector_size(16)));

inline FloatLanes loadLanes(const float* source) {
    FloatLanes lanes;
    std::memcpy(&lanes, source, sizeof lanes);
    return lanes;
}

inline void storeLanes(float* target, FloatLanes lanes) { std::memcpy(target, &lanes, sizeof lanes); }

}  // namespace qarn::zfx::dsp
