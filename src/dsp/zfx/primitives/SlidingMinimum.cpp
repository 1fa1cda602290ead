#include "dsp/zfx/primitives/SlidingMinimum.h"

namespace qarn::zfx::dsp {

void SlidingMinimum::prepare(uint32_t maxWindow) {
    capacity_ = maxWindow < 1 ? 1 : maxWindow;
    // A window never holds more candidates than values: a power of two at least that large.
    uint32_t size = 1;
    while (size < capacity_) size <<= 1;
    values_.assign(size, 0.0f);
    stamps_.assign(size, 0);
    mask_ = size - 1;
    setWindow(window_);
    clear();
}

}  // namespace qarn::zfx::dsp
