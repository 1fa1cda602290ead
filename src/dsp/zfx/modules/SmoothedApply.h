#pragma once
#include <cstdint>

#include "dsp/zfx/primitives/OnePoleSmoother.h"

namespace qarn::zfx::dsp {

// Runs `apply(from, to, value)` over samples 0 ... count - 1 with the smoother advanced once per
// sample: one sample at a time while the value moves, then one call for the rest of the block once
// the smoother rests on its target, so a settled value costs a plain vectorised loop and gives the
// same samples.
template <class Apply> void zfxApplySmoothed(OnePoleSmoother& smoother, int32_t count, Apply&& apply) {
    int32_t i = 0;
    for (; i < count && !smoother.atRest(); ++i) apply(i, i + 1, smoother.step());
    if (i < count) apply(i, count, smoother.current);
}

}  // namespace qarn::zfx::dsp
