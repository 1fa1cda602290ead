#pragma once
#include <cmath>

namespace qarn::zfx::dsp {

// The value, or zero where it is not finite: what a feedback path or filter state takes in. One NaN
// or infinity let into a recursion would circulate there for good and silence the effect.
inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

}  // namespace qarn::zfx::dsp
