/*
 * Saves the thread's floating-point control register, sets its flush bits and writes the saved
 * value back at destruction. The register belongs to the thread, so a scope must end on the thread
 * that began it, and nested scopes must end in reverse order.
 */
#include "dsp/zfx/core/DenormalScope.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace qarn::zfx::core {

#if defined(__x86_64__) || defined(__i386__)
// MXCSR: flush-to-zero (bit 15) and denormals-are-zero (bit 6).
DenormalScope::DenormalScope() : saved_(_mm_getcsr()) { _mm_setcsr(static_cast<unsigned>(saved_) | 0x8040u); }
DenormalScope::~DenormalScope() { _mm_setcsr(static_cast<unsigned>(saved_)); }
#elif defined(__aarch64__)
// FPCR: flush-to-zero (bit 24).
DenormalScope::DenormalScope() {
    uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    saved_ = fpcr;
    // The OR leaves the rounding mode and the other control bits as they were.
    fpcr |= (uint64_t{1} << 24);
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
}
DenormalScope::~DenormalScope() { __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_)); }
#else
// On other processors the scope leaves the floating-point mode unchanged.
DenormalScope::DenormalScope() = default;
DenormalScope::~DenormalScope() = default;
#endif

}  // namespace qarn::zfx::core
