#include "dsp/zfx/primitives/OnePoleSmoother.h"

#include <algorithm>
#include <cmath>

namespace qarn::zfx::dsp {

void OnePoleSmoother::setup(float rate, float seconds) {
    sampleRate = rate;
    coeff = std::min(std::exp(-1.0f / (rate * seconds)), 0.99999f);
    // A rate that is not a number would make every later value one.
    if (std::isnan(coeff)) coeff = 0.0f;
}

}  // namespace qarn::zfx::dsp
